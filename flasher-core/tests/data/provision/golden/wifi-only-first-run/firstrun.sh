#!/bin/bash

set +e

cat >/etc/wpa_supplicant/wpa_supplicant.conf <<'WPAEOF'
ctrl_interface=DIR=/var/run/wpa_supplicant GROUP=netdev
update_config=1
country=DE
network={
   ssid="Hangar"
   psk=ca78a25f8aa739b6190a7793141cf979c2aca9aa60bfc9742d3508b6538ee23e
}
WPAEOF
rfkill unblock wifi
for f in /var/lib/systemd/rfkill/*:wlan ; do echo 0 >"$f" 2>/dev/null || true ; done

rm -f /boot/firstrun.sh
sed -i 's| systemd.run=.*||g' /boot/cmdline.txt 2>/dev/null || true
exit 0
