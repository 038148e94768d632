#!/bin/bash

set +e

systemctl disable --now ssh.socket ssh.service 2>/dev/null || true

rm -f /boot/firstrun.sh
sed -i 's| systemd.run=.*||g' /boot/cmdline.txt 2>/dev/null || true
exit 0
