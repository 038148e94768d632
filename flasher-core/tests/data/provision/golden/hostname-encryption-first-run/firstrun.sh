#!/bin/bash

set +e

CURRENT_HOSTNAME=$(cat /etc/hostname | tr -d " \t\n\r")
if [ -f /usr/lib/raspberrypi-sys-mods/imager_custom ]; then
   /usr/lib/raspberrypi-sys-mods/imager_custom set_hostname scout
else
   echo scout >/etc/hostname
   sed -i "s/127.0.1.1.*$CURRENT_HOSTNAME/127.0.1.1\tscout/g" /etc/hosts
fi

rm -f /boot/firstrun.sh
sed -i 's| systemd.run=.*||g' /boot/cmdline.txt 2>/dev/null || true
exit 0
