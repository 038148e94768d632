"""check_wifi.py NETWORK_CONFIG WPA_CONF PASSWORD: reads the Wi-Fi network of a network-config
(with PyYAML's Python reader and with libyaml) and of a wpa_supplicant.conf (quoted or hex SSID,
as wpa_supplicant reads it), checks each key against wpa_passphrase of the name it names and
prints both names as hex."""
import json
import subprocess
import sys

import yaml


def fail(message):
    print(message)
    sys.exit(1)


def passphrase_psk(ssid, password):
    out = subprocess.run([b"wpa_passphrase", ssid, password.encode()], check=True,
                         capture_output=True).stdout.decode()
    for line in out.splitlines():
        if line.strip().startswith("psk="):
            return line.strip()[4:]
    fail("wpa_passphrase gave no psk: " + out)


network_path, wpa_path, password = sys.argv[1], sys.argv[2], sys.argv[3]
text = open(network_path, encoding="utf-8").read()
docs = [yaml.load(text, Loader=yaml.SafeLoader), yaml.load(text, Loader=yaml.CSafeLoader)]
if docs[0] != docs[1]:
    fail("PyYAML and libyaml read the network-config differently")
points = docs[0]["wifis"]["wlan0"]["access-points"]
if len(points) != 1:
    fail("expected one access point")
yaml_ssid, point = next(iter(points.items()))
yaml_ssid = yaml_ssid.encode()
if passphrase_psk(yaml_ssid, password) != point["password"]:
    fail("network-config key is not the key of its own network name")

lines = open(wpa_path, "rb").read().split(b"\n")
ssid_lines = [l.strip() for l in lines if l.strip().startswith(b"ssid=")]
psk_lines = [l.strip() for l in lines if l.strip().startswith(b"psk=")]
if len(ssid_lines) != 1 or len(psk_lines) != 1:
    fail("expected one ssid and one psk line")
value = ssid_lines[0][5:]
if value.startswith(b'"'):
    end = value.rfind(b'"')  # wpa_supplicant takes the text up to the last quote
    if end <= 0 or value[end + 1:].strip():
        fail("bad quoted ssid")
    wpa_ssid = value[1:end]
else:
    wpa_ssid = bytes.fromhex(value.decode())
if passphrase_psk(wpa_ssid, password) != psk_lines[0][4:].decode():
    fail("wpa_supplicant.conf key is not the key of its own network name")
print(json.dumps({"network_config": yaml_ssid.hex(), "wpa_supplicant": wpa_ssid.hex()}))
