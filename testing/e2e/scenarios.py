"""What a user does, each checked on the card afterwards."""

import hashlib
import os
import re
import subprocess
import tempfile
import time

from world import (BOOT_BYTES, BOOT_START, CARD_BYTES, CMDLINE, CONFIG, DAEMON_VERSION,
                   IMAGE_BYTES, MIB, Failure, wait_for)
from servers import HEADSCALE_API_KEY, MINTED_KEY

HOSTNAME = "e2e-drone"
SSID = "FieldNet"
WIFI_PASSWORD = "correct-horse-battery"


class Shots:
    """Numbered screenshots of one scenario's steps."""

    def __init__(self, world, scenario):
        self.world, self.scenario, self.n = world, scenario, 0

    def __call__(self, step):
        time.sleep(1.0)  # the screen follows the state later, the more so on a busy machine
        self.n += 1
        self.world.screenshot(f"{self.scenario}-{self.n:02d}-{step}")


def expect(cond, message):
    if not cond:
        raise Failure(message)


def ok(answer, what):
    expect(answer.get("ok") is True, f"{what}: {answer}")
    return answer


# ---- driving the page ----

def settings_for(world, **extra):
    settings = {"telemetry": False, "board": "rpi", "noWifi": False,
                "selfHosted": True, "controlServer": f"{world.base}/hs", "headscaleUser": "pilot"}
    settings.update(extra)
    return settings


def wait_state(world, what, pred, timeout=60):
    return wait_for(what, lambda: (lambda s: s if pred(s) else None)(world.state()),
                    timeout=timeout, interval=0.2)


def choose_everything(world, disk, shots, encryption=False):
    wait_state(world, "the releases", lambda s: "0.5.0" in s["versions"])
    shots("os")
    ok(world.action("set", version="0.5.0", hostname=HOSTNAME, ssid=SSID,
                    wifiPassword=WIFI_PASSWORD, noWifi=False), "set network")
    ok(world.action("goto", page="network"), "goto network")
    shots("network")
    ok(world.action("set", remoteAccess=True, authKey=HEADSCALE_API_KEY, sshMode="key-only",
                    encryption=encryption), "set access")
    ok(world.action("goto", page="access"), "goto access")
    shots("access")
    # The page lists cards only while its Storage step is shown.
    ok(world.action("goto", page="storage"), "goto storage")
    wait_state(world, "the card in the target list",
               lambda s: disk in [d["path"] for d in s["disks"]], timeout=20)
    ok(world.action("set", disk=disk), "set disk")
    shots("storage")


def flash_and_wait(world, shots, timeout=120):
    state = wait_state(world, "ready to write", lambda s: s["canFlash"], timeout=20)
    ok(world.action("flash"), "flash")
    seen = set()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        state = world.state()
        phase = (state.get("progress") or {}).get("phase") if isinstance(
            state.get("progress"), dict) else state.get("progress")
        if phase not in seen:
            seen.add(phase)
            shots(f"write-{phase}")
        if not state["writing"] and (state["written"] or state["error"]):
            time.sleep(0.5)  # the screen follows the state a frame later
            shots("write-end")
            print(f"    {state['status']}: {state['error']}", flush=True)
            return state, seen
        time.sleep(0.2)
    shots("write-timeout")
    raise Failure(f"the write did not end within {timeout} s: {state}")


# ---- reading the card ----

def read(path, offset=0, length=None):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(length if length is not None else -1)


def boot_partition(card):
    part = tempfile.NamedTemporaryFile(suffix=".fat", delete=False)
    part.write(read(card, BOOT_START, BOOT_BYTES))
    part.close()
    return part.name


def mtype(fat, name):
    r = subprocess.run(["mtype", "-i", fat, "::" + name], capture_output=True)
    return r.stdout if r.returncode == 0 else None


def check_written_card(world, card, before, encrypted):
    after = read(card)
    expect(len(after) == CARD_BYTES, "the card changed size")
    expect(after[:BOOT_START] == world.image[:BOOT_START], "the first MiB differs from the image")
    data = BOOT_START + BOOT_BYTES
    expect(after[data:IMAGE_BYTES] == world.image[data:], "the data partition differs from the image")
    table = subprocess.run(["sfdisk", "--dump", card], capture_output=True, check=True).stdout
    strip = lambda t: [line.split(b":", 1)[-1] for line in t.splitlines() if b"start=" in line]
    expect(strip(table) == strip(world.image_table), f"partition table differs:\n{table.decode()}")
    expect(after[CARD_BYTES - MIB:] == bytes(MIB), "the card's last MiB is not zeroed")
    expect(after[IMAGE_BYTES:CARD_BYTES - MIB] == before[IMAGE_BYTES:CARD_BYTES - MIB],
           "bytes between the image and the last MiB were touched")

    fat = boot_partition(card)
    try:
        fsck = subprocess.run(["fsck.fat", "-n", fat], capture_output=True, text=True)
        expect(fsck.returncode == 0, f"fsck.fat -n: {fsck.stdout}{fsck.stderr}")
        expect(mtype(fat, "config.txt") == CONFIG, "config.txt changed")
        # cloud-init needs no kernel command-line addition: the page writes that format.
        expect(mtype(fat, "cmdline.txt") == CMDLINE, f"cmdline.txt: {mtype(fat, 'cmdline.txt')!r}")
        user_data = (mtype(fat, "user-data") or b"").decode()
        expect(user_data.startswith("#cloud-config\n"), f"user-data: {user_data!r}")
        for needle in (HOSTNAME, world.ssh_public_key, MINTED_KEY, f"{world.base}/hs"):
            expect(needle in user_data, f"user-data lacks {needle!r}:\n{user_data}")
        expect(HEADSCALE_API_KEY not in user_data, "the API key itself went onto the card")
        network = (mtype(fat, "network-config") or b"").decode()
        expect(SSID in network and "regulatory-domain:" in network, f"network-config: {network!r}")
        expect(mtype(fat, "meta-data") is not None, "meta-data is missing")
        expect(mtype(fat, "vexmora-update/vexmorad.deb") == world.deb_bytes,
               "vexmorad.deb is not the repository's package")
        digest = hashlib.sha256(world.deb_bytes).hexdigest()
        expect(mtype(fat, "vexmora-update/vexmorad.deb.sha256") == f"{digest}\n".encode(),
               "vexmorad.deb.sha256 is wrong")
        seed = mtype(fat, "vexmora-encrypt")
        if encrypted:
            expect(seed is not None and world.tang_url.encode() in seed,
                   f"vexmora-encrypt lacks the Tang server: {seed!r}")
        else:
            expect(seed is None, "an unencrypted card got an encryption seed")
    finally:
        os.unlink(fat)


def check_untouched(card, before, what):
    expect(read(card) == before, f"{what}: the card was changed")


# ---- scenarios ----

def full_write(world, shots):
    """Wi-Fi, SSH key, a tailnet key minted from a Headscale API key, Tang encryption."""
    disk, card = world.make_card()
    before = read(card)
    world.seed_settings(settings_for(world, tangUrls=[world.tang_url], tangThreshold=1))
    world.launch("full-write")
    choose_everything(world, disk, shots, encryption=True)
    confirm_recovery_key(world, shots)
    state, phases = flash_and_wait(world, shots)
    expect(state["written"] and state["error"] is None, f"the write failed: {state['error']}")
    expect(state["status"] == "Card written", f"status: {state['status']}")
    check_written_card(world, card, before, encrypted=True)
    minted = [r for r in world.requests_since_launch() if r["path"] == "/hs/api/v1/preauthkey"]
    expect(len(minted) == 1, f"expected one key minted, saw {len(minted)}")


def confirm_recovery_key(world, shots):
    """The recovery key has no debug action: the user confirms it on the Access step."""
    ok(world.action("goto", page="access"), "goto access")
    state = world.state()
    expect(any("Save the recovery key" in p for p in state["problems"]),
           f"no recovery key to confirm: {state['problems']}")
    # At the bottom of the step, at the window's 1000x680, the button sits here.
    world.xdotool("mousemove", "--window", world.window, "600", "400")
    for _ in range(30):
        world.xdotool("click", "5")
    shots("access-bottom")
    world.click(597, 360)
    wait_state(world, "the recovery key confirmed",
               lambda s: not any("Save the recovery key" in p for p in s["problems"]), timeout=5)
    shots("recovery-key-saved")
    ok(world.action("goto", page="storage"), "goto storage")


def download_then_write(world, shots):
    """A release fetched at a trickle: progress is shown, then the card is written."""
    disk, card = world.make_card()
    before = read(card)
    world.seed_settings(settings_for(world, board="radxa-zero3w"))
    world.launch("download-then-write")
    choose_everything(world, disk, shots)
    state, phases = flash_and_wait(world, shots)
    expect(state["written"], f"the write failed: {state['error']}")
    expect("downloading" in phases and "flashing" in phases, f"phases seen: {phases}")
    check_written_card(world, card, before, encrypted=False)


def authorisation_declined(world, shots):
    disk, card = world.make_card()
    before = read(card)
    world.set_authorisation(False)
    try:
        world.seed_settings(settings_for(world))
        world.launch("authorisation-declined")
        choose_everything(world, disk, shots)
        state, _ = flash_and_wait(world, shots, timeout=60)
    finally:
        world.set_authorisation(True)
    expect(not state["written"], "a declined write was reported as written")
    expect(state["status"] == "Write failed", f"status: {state['status']}")
    # pkexec tells a refusal apart from a failed write: the message must say which it was.
    error = state["error"] or ""
    expect(re.search(r"authori[sz]", error, re.I) and "write error" not in error,
           f"no clear message for a declined authorisation: {error!r}")
    check_untouched(card, before, "authorisation declined")


def release_server_down(world, shots):
    world.seed_settings(settings_for(world))
    world.launch("release-server-down", releases_up=False)
    state = wait_state(world, "the releases to fail", lambda s: s["problems"], timeout=30)
    shots("os")
    expect(state["versions"] == [], f"versions without a server: {state['versions']}")
    expect(not state["canFlash"], "writing allowed without a release")
    answer = world.action("flash")
    expect(answer.get("ok") is False and answer.get("reason") == "Not ready to write",
           f"flash without a release: {answer}")


def cancel_during_download(world, shots):
    disk, card = world.make_card()
    before = read(card)
    world.seed_settings(settings_for(world, board="radxa-zero3w"))
    world.launch("cancel-during-download")
    choose_everything(world, disk, shots)
    wait_state(world, "ready", lambda s: s["canFlash"], timeout=20)
    ok(world.action("flash"), "flash")
    wait_state(world, "the download's progress",
               lambda s: phase_of(s) == "downloading" and s["progress"]["progress"], timeout=20)
    shots("downloading")
    ok(world.action("cancel"), "cancel")
    state = wait_state(world, "the write to stop", lambda s: not s["writing"], timeout=30)
    shots("cancelled")
    expect(state["status"] == "Write stopped", f"status after cancel: {state['status']}")
    time.sleep(2)  # nothing may reach the card after Cancel
    check_untouched(card, before, "cancel during the download")


def cancel_during_write(world, shots):
    """Cancel while the helper writes a slow card: the write stops, and what it left does not boot."""
    disk, card = world.make_card()
    world.slow_card(disk, 8_000_000)
    world.seed_settings(settings_for(world))
    world.launch("cancel-during-write")
    choose_everything(world, disk, shots)
    wait_state(world, "ready", lambda s: s["canFlash"], timeout=20)
    ok(world.action("flash"), "flash")

    def on_the_card(s):
        p = s["progress"].get("progress") if phase_of(s) == "flashing" else None
        return bool(p) and p.get("phase") == "writing" and p.get("bytes_processed", 0) > 0
    # The helper's own report: bytes are going onto the card, not only the job's start.
    wait_state(world, "the write", on_the_card, timeout=60)
    shots("flashing")
    ok(world.action("cancel"), "cancel")
    state = wait_state(world, "the write to stop", lambda s: not s["writing"], timeout=30)
    shots("cancelled")
    expect(not state["written"], "the card was written to the end after Cancel")
    expect(state["status"] == "Write stopped", f"status after cancel: {state['status']}")
    expect(state["error"] == "Flash cancelled", f"error after cancel: {state['error']!r}")
    stopped = read(card)
    # The first MiB goes on last: a stopped write leaves no bootable table behind.
    expect(stopped[:BOOT_START] != world.image[:BOOT_START],
           "a stopped write left the image's first MiB on the card")
    expect(stopped[IMAGE_BYTES - MIB:IMAGE_BYTES] != world.image[IMAGE_BYTES - MIB:],
           "the image's end reached the card after Cancel")
    time.sleep(3)
    expect(read(card) == stopped, "the card changed after the write had stopped")


def target_fails_mid_write(world, shots):
    folder = world.small_tmpfs(24)
    disk, card = world.make_card(folder=folder)
    world.seed_settings(settings_for(world))
    world.launch("target-fails")
    choose_everything(world, disk, shots)
    started = time.monotonic()
    state, _ = flash_and_wait(world, shots, timeout=90)
    expect(not state["written"], "a write onto a failing card was reported as written")
    expect(state["status"] == "Write failed", f"status: {state['status']}")
    expect(state["error"] and "write to device" in state["error"],
           f"the failure does not name the write: {state['error']!r}")
    expect(time.monotonic() - started < 90, "the failure took too long")


def phase_of(state):
    p = state.get("progress")
    return p.get("phase") if isinstance(p, dict) else p


def cancel_during_key_steps(world, shots):
    """Cancel while the one-time tailnet key is being minted: the card is never written."""
    disk, card = world.make_card()
    before = read(card)
    world.seed_settings(settings_for(world))
    world.slow_minting(True)
    try:
        world.launch("cancel-during-key-steps")
        choose_everything(world, disk, shots)
        wait_state(world, "ready", lambda s: s["canFlash"], timeout=20)
        ok(world.action("flash"), "flash")
        wait_for("the key request", lambda: any(
            r["path"] == "/hs/api/v1/preauthkey" for r in world.requests_since_launch()), timeout=60)
        shots("minting")
        ok(world.action("cancel"), "cancel")
        state = wait_state(world, "the write to stop", lambda s: not s["writing"], timeout=30)
        shots("cancelled")
        expect(state["status"] == "Write stopped", f"status after cancel: {state['status']}")
        time.sleep(world.MINT_DELAY + 3)  # the key arrives after Cancel: nothing may follow it
        shots("after-key")
    finally:
        world.slow_minting(False)
    state = world.state()
    expect(not state["written"], "the card was written after Cancel")
    check_untouched(card, before, "cancel during the key steps")


def wizard_by_hand(world, shots):
    """The user's own clicks and keys through the five steps; the debug interface only watches."""
    disk, card = world.make_card()
    before = read(card)
    world.seed_settings(settings_for(world))
    world.launch("wizard-by-hand")
    wait_state(world, "the release", lambda s: s["version"] == "0.5.0")
    shots("os")
    world.click(928, 644)  # Next
    wait_state(world, "the Network step", lambda s: s["page"] == "network", timeout=10)
    time.sleep(1)
    shots("network")
    for (x, y), text in (((500, 244), SSID), ((560, 344), WIFI_PASSWORD), ((588, 570), HOSTNAME)):
        world.click(x, y)
        time.sleep(0.3)
        world.xdotool("key", "ctrl+a", "BackSpace")
        world.type_text(text)
        world.xdotool("key", "Escape")  # closes the network list the SSID field opens
    state = wait_state(world, "the typed network", lambda s: s["hostname"] == HOSTNAME, timeout=10)
    expect(state["ssid"] == SSID and state["wifiPasswordSet"], f"typed Wi-Fi: {state}")
    shots("network-typed")
    world.click(928, 644)
    wait_state(world, "the Access step", lambda s: s["page"] == "access", timeout=10)
    time.sleep(1)
    world.click(588, 344)  # API key or pre-auth key
    world.type_text(HEADSCALE_API_KEY)
    wait_state(world, "the typed key", lambda s: s["authKeySet"], timeout=10)
    shots("access-typed")
    world.click(928, 644)
    wait_state(world, "the Storage step", lambda s: s["page"] == "storage", timeout=10)
    wait_state(world, "the card", lambda s: disk in [d["path"] for d in s["disks"]], timeout=20)
    time.sleep(1)
    shots("storage")
    # One row per offered card, in the order the page lists them.
    row = [d["path"] for d in world.state()["disks"]].index(disk)
    world.click(588, 136 + 72 * row)
    wait_state(world, "the chosen card", lambda s: s["disk"] == disk, timeout=10)
    world.click(897, 644)  # Flash SD Card
    wait_state(world, "the write", lambda s: s["writing"] or s["written"], timeout=10)
    state = wait_state(world, "the end of the write", lambda s: not s["writing"], timeout=120)
    time.sleep(1)
    shots("write-end")
    expect(state["written"], f"the write failed: {state['error']}")
    check_written_card(world, card, before, encrypted=False)


ALL = {
    "release-server-down": release_server_down,
    "authorisation-declined": authorisation_declined,
    "download-then-write": download_then_write,
    "full-write": full_write,
    "cancel-during-download": cancel_during_download,
    "cancel-during-write": cancel_during_write,
    "target-fails-mid-write": target_fails_mid_write,
    "cancel-during-key-steps": cancel_during_key_steps,
    "wizard-by-hand": wizard_by_hand,
}
