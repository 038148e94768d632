#!/bin/bash
# sandbox.sh ROOT SHELL SCRIPT: runs SCRIPT (a path inside ROOT) with SHELL in a chroot at ROOT
# whose PATH holds only stub programs. Each stub records its argv (NUL-separated) and, for
# chpasswd, its stdin under ROOT/log/<time>-<pid>/, then runs the real program where one is
# needed for the script to work (file tools); service tools are never run.
set -euo pipefail
root=$1 shell=$2 script=$3

mkdir -p "$root"/{real,stub,log,dev,tmp,boot,root,home/pi,etc/ssh,etc/wpa_supplicant} \
  "$root"/var/{log,lib/systemd/rfkill} "$root"/usr/lib "$root"/bin
real_tools=(cat tr sed grep cut install chown chmod mkdir rm)
copy_with_libs() {
  local bin=$1 dest=$2 lib
  cp "$bin" "$dest"
  for lib in $(ldd "$bin" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$lib")"
    [ -e "$root$lib" ] || cp "$lib" "$root$lib"
  done
}
copy_with_libs /bin/bash "$root/bin/bash"
copy_with_libs /bin/dash "$root/bin/sh"
for tool in "${real_tools[@]}"; do copy_with_libs "$(command -v "$tool")" "$root/real/$tool"; done
[ -e "$root/dev/null" ] || mknod -m 666 "$root/dev/null" c 1 3

cat >"$root/stub/.stub" <<'STUB'
#!/bin/bash
name=${0##*/}
dir=/log/${EPOCHREALTIME/./}-$$
/real/mkdir -p "$dir"
printf '%s\0' "$name" "$@" >"$dir/argv"
case $name in
  chpasswd) /real/cat >"$dir/stdin" ;;
  getent)
    while IFS=: read -r user pw uid gid gecos home shell; do
      if [ "$2" = "$user" ] || [ "$2" = "$uid" ]; then
        echo "$user:$pw:$uid:$gid:$gecos:$home:$shell"
        exit 0
      fi
    done </etc/passwd
    exit 2 ;;
  systemctl | rfkill) ;;
  *) exec "/real/$name" "$@" ;;
esac
STUB
chmod 755 "$root/stub/.stub"
for tool in "${real_tools[@]}" chpasswd getent systemctl rfkill; do
  ln -sf .stub "$root/stub/$tool"
done

echo 'root:x:0:0:root:/root:/bin/bash' >"$root/etc/passwd"
echo 'pi:x:1000:1000::/home/pi:/bin/bash' >>"$root/etc/passwd"
printf 'root:x:0:\npi:x:1000:\n' >"$root/etc/group"
echo raspberrypi >"$root/etc/hostname"
printf '127.0.0.1\tlocalhost\n127.0.1.1\traspberrypi\n' >"$root/etc/hosts"
printf '#PasswordAuthentication yes\n' >"$root/etc/ssh/sshd_config"
printf 'console=tty1 root=/dev/mmcblk0p2 systemd.run=/boot/firstrun.sh systemd.run_success_action=reboot systemd.unit=kernel-command-line.target\n' >"$root/boot/cmdline.txt"

exec env -i PATH=/stub HOME=/root /usr/sbin/chroot "$root" "$shell" "$script"
