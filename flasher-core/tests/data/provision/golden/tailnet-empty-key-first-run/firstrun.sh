#!/bin/bash

set +e

rm -f /boot/firstrun.sh
sed -i 's| systemd.run=.*||g' /boot/cmdline.txt 2>/dev/null || true
exit 0
