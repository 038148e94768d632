"""check_seed.py KIND FILE: reads a cloud-init seed file (user-data or network-config) with
PyYAML and cloud-init's own readers, checks its structure and prints it as JSON."""
import json
import logging
import re
import sys

import yaml
from cloudinit import util
from cloudinit.net.network_state import parse_net_config_data


class Warnings(logging.Handler):
    """cloud-init's warnings while it reads the file, kept off stdout (which holds the JSON)."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


warnings = Warnings()
logging.getLogger("cloudinit").addHandler(warnings)
logging.getLogger("cloudinit").propagate = False
# Said of every wifis section by the reader behind the renderers other than netplan (cloud-init
# 25.1 on); the images render with netplan, which takes the section as written.
RENDERER_NOTE = "Wifi configuration is only available to distros with netplan rendering support."

kind, path = sys.argv[1], sys.argv[2]
text = open(path, encoding="utf-8").read()
doc = yaml.safe_load(text)


def fail(message):
    print(message)
    sys.exit(1)


if kind == "user-data":
    if not text.startswith("#cloud-config\n"):
        fail("user-data does not start with #cloud-config")
    if util.load_yaml(text) != doc or not isinstance(doc, dict):
        fail("cloud-init reads the user-data differently")
elif kind == "network-config":
    if set(doc) != {"version", "wifis"} or doc["version"] != 2:
        fail("unexpected top level")
    wlan = doc["wifis"]["wlan0"]
    if wlan["dhcp4"] is not True or wlan["optional"] is not True:
        fail("wlan0 flags")
    if not isinstance(wlan["regulatory-domain"], str):
        fail("regulatory-domain is not a string")
    points = wlan["access-points"]
    if len(points) != 1:
        fail("expected one access point")
    for ssid, point in points.items():
        if not isinstance(ssid, str):
            fail("SSID is not a string")
        if point != {} and (set(point) != {"password"}
                            or not re.fullmatch("[0-9a-f]{64}", point["password"])):
            fail("access point must be {} or a 64-digit PSK")
    parse_net_config_data(doc, skip_broken=False)
else:
    fail("unknown kind " + kind)
others = [m for m in warnings.messages if m != RENDERER_NOTE]
if others:
    fail("cloud-init warns: " + "; ".join(others))
print(json.dumps(doc))
