#!/bin/bash

set +e

cat >/etc/wpa_supplicant/wpa_supplicant.conf <<'WPAEOF'
ctrl_interface=DIR=/var/run/wpa_supplicant GROUP=netdev
update_config=1
country=GB
network={
   ssid="Field Net"
   psk=3306228c2226aa61871268992fba5aaef67bdbde2d73b3ab189a11091c74dba7
}
WPAEOF
rfkill unblock wifi
for f in /var/lib/systemd/rfkill/*:wlan ; do echo 0 >"$f" 2>/dev/null || true ; done

printf 'pi:%s\n' '$6$vexmoragolden$9X.FvlGPc.ghrL0MssN6iyk4caV/T1oHKH/CjzmddhlKPslXr.10xH1fYnHqfTDGrUC/NkZcuKNGRvCcuKSaB/' | chpasswd -e
sed -i 's/^#\?PasswordAuthentication.*/PasswordAuthentication yes/' /etc/ssh/sshd_config
systemctl enable ssh

rm -f /boot/firstrun.sh
sed -i 's| systemd.run=.*||g' /boot/cmdline.txt 2>/dev/null || true
exit 0
