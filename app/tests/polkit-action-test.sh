#!/bin/sh
# polkit itself reads the action that `cmake --install` puts in place: a system bus and a
# polkitd of their own, in a private mount namespace where the staged install's actions folder
# stands in for the system's. Usage: polkit-action-test.sh BUILD_DIR INSTALLED_EXECUTABLE.
set -eu
build="$1"
executable="$2"
polkitd=/usr/lib/polkit-1/polkitd
[ "$(id -u)" = 0 ] || { echo "needs root: a mount namespace of its own"; exit 77; }
[ -x "$polkitd" ] || { echo "skipped: no $polkitd"; exit 77; }
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build" >/dev/null
actions="$(find "$stage" -path '*/share/polkit-1/actions' -type d)"
unshare -m --propagation private sh -eu -c '
  mount -t tmpfs tmpfs /run/dbus
  mount --bind "$1" /usr/share/polkit-1/actions
  bus="$(dbus-daemon --system --fork --nopidfile --print-pid)"
  "$3" --no-debug >/dev/null 2>&1 &
  authority=$!
  trap "kill $authority $bus 2>/dev/null || true" EXIT
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    pkaction --action-id com.vexmora.flasher.write-card --verbose >"$2/out" 2>&1 && break
    sleep 0.5
  done
' sh "$actions" "$stage" "$polkitd"
cat "$stage/out"
grep -q "org.freedesktop.policykit.exec.path -> $executable\$" "$stage/out"
grep -q "org.freedesktop.policykit.exec.argv1 -> --flash-helper\$" "$stage/out"
grep -q "implicit active: *auth_admin_keep" "$stage/out"
grep -q "message: *Vexmora Flasher is about to write an SD card" "$stage/out"
