# shellcheck shell=bash
# The loop switch for shell scripts run as root (the benchmarks), shared with the test binaries by
# the protocol of testing/vexmora_test/loop_switch.hpp: a shared lock on <locks>.users while held,
# joining and leaving under an exclusive lock on <locks>.lock, and the last holder to leave
# removes the switch if holders made it. Sourced.
#
# loop_switch_hold [FILE [LOCKS]]: holds the switch until loop_switch_release or the shell's end.
# The lock stays with the shell's descriptor, which the commands it starts inherit.
loop_switch_made="made by the Vexmora Flasher tests; removed when the last of them ends"
loop_switch_hold() {
  loop_switch_file="${1:-${VEXMORA_LOOP_SWITCH_FILE:-/etc/vexmora-flasher/allow-loop-devices}}"
  loop_switch_locks="${2:-/run/vexmora-loop-switch}"
  local mutex
  exec {mutex}>>"$loop_switch_locks.lock"
  flock -x "$mutex"
  exec {loop_switch_users}>>"$loop_switch_locks.users"
  flock -s "$loop_switch_users"
  if [ ! -e "$loop_switch_file" ]; then
    install -d -m 755 "$(dirname "$loop_switch_file")"
    printf '%s\n' "$loop_switch_made" >"$loop_switch_file.new"
    chmod 644 "$loop_switch_file.new"
    mv "$loop_switch_file.new" "$loop_switch_file"
  fi
  exec {mutex}>&-
}
loop_switch_release() {
  [ -n "${loop_switch_users:-}" ] || return 0
  local mutex
  exec {mutex}>>"$loop_switch_locks.lock"
  flock -x "$mutex"
  if flock -xn "$loop_switch_users" &&
    [ "$(cat "$loop_switch_file" 2>/dev/null)" = "$loop_switch_made" ]; then
    rm -f "$loop_switch_file"
    rmdir "$(dirname "$loop_switch_file")" 2>/dev/null || true
  fi
  exec {loop_switch_users}>&- {mutex}>&-
  loop_switch_users=""
}
