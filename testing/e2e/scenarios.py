"""What a user does, each checked on the card afterwards."""

import contextlib
import hashlib
import itertools
import json
import os
import re
import subprocess
import tempfile
import time

from world import (BOOT_BYTES, BOOT_START, CARD_BYTES, CMDLINE, CONFIG, DAEMON_VERSION,
                   IMAGE_BYTES, LEAST_WAIT, MIB, Failure, busy_factor, wait_for)
from servers import HEADSCALE_API_KEY, MINTED_KEY

HOSTNAME = "e2e-drone"
SSID = "FieldNet"
WIFI_PASSWORD = "correct-horse-battery"


class Shots:
    """Numbered screenshots of one scenario's steps, each of a painted frame of what the page
    shows (see painted_frame)."""

    def __init__(self, world, scenario):
        self.world, self.scenario, self.n = world, scenario, 0

    def __call__(self, step):
        image = painted_frame(self.world)
        self.n += 1
        save_look(self.world, image, f"{self.scenario}-{self.n:02d}-{step}")


def blank(image, least=20):
    """Whether a look at the window is one colour throughout but for a few specks, as an unpainted
    window is: fewer than `least` of a sample of every 7th pixel differ from the commonest colour
    (a few lines of text on a plain message are some hundred)."""
    width, height, px = image
    counts = {}
    samples = 0
    for i in range(0, width * height * 3, 3 * 7):
        colour = px[i:i + 3]
        counts[colour] = counts.get(colour, 0) + 1
        samples += 1
    return samples - max(counts.values(), default=0) < least


def painted_frame(world):
    """The window once it shows a painted frame: not blank, and holding still (two looks a
    while apart that differ in no more than a caret). A screen that keeps moving (a spinner, a
    progress bar) is being painted too: after three seconds its last look counts."""
    image = wait_for("a painted frame", lambda: (lambda i: None if blank(i) else i)(world.pixels()),
                     timeout=60, interval=0.1)
    # A few looks at most: a running write's screen must not be held up waiting for stillness.
    deadline = time.monotonic() + 3 * STILL_SECONDS
    while time.monotonic() < deadline:
        time.sleep(STILL_SECONDS / 2)
        now = world.pixels()
        if blank(now):
            continue
        if not differ(now, image, CARET_PIXELS):
            return now
        image = now
    return image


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


def wait_state(world, what, pred, timeout=60, probe=False):
    return wait_for(what, lambda: (lambda s: s if pred(s) else None)(world.state()),
                    timeout=timeout, interval=0.2, probe=probe)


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


def flash_and_wait(world, shots, timeout=120, on_phase=None):
    state = wait_state(world, "ready to write", lambda s: s["canFlash"], timeout=20)
    ok(world.action("flash"), "flash")
    seen = set()
    deadline = time.monotonic() + max(timeout, LEAST_WAIT)
    while time.monotonic() < deadline:
        state = world.state()
        phase = (state.get("progress") or {}).get("phase") if isinstance(
            state.get("progress"), dict) else state.get("progress")
        if phase not in seen:
            seen.add(phase)
            shots(f"write-{phase}")
            if on_phase:
                on_phase(phase)
        if not state["writing"] and (state["written"] or state["error"]):
            shots("write-end")
            print(f"    {state['status']}: {state['error']}", flush=True)
            return state, seen
        time.sleep(0.2)
    shots("write-timeout")
    raise Failure(f"the write did not end within {timeout} s: {state}")


# ---- the screen, as the user sees it ----

DESTRUCTIVE = (255, 100, 103)  # what the page marks invalid


def patches(image, colour, tolerance):
    """Connected patches of one colour in a screenshot: (x0, y0, x1, y1, pixels)."""
    width, height, px = image
    r0, g0, b0 = colour
    hits = set()
    for y in range(height):
        row = y * width * 3
        for x in range(width):
            i = row + 3 * x
            if (abs(px[i + 2] - b0) <= tolerance and abs(px[i] - r0) <= tolerance
                    and abs(px[i + 1] - g0) <= tolerance):
                hits.add((x, y))
    found = []
    while hits:
        todo = [hits.pop()]
        x0 = x1 = todo[0][0]
        y0 = y1 = todo[0][1]
        count = 0
        while todo:
            x, y = todo.pop()
            count += 1
            x0, x1, y0, y1 = min(x0, x), max(x1, x), min(y0, y), max(y1, y)
            for n in ((x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)):
                if n in hits:
                    hits.remove(n)
                    todo.append(n)
        found.append((x0, y0, x1, y1, count))
    return found


PRIMARY = (0, 107, 211)  # the page's main buttons (Next, Flash SD Card)


def main_button_box(image):
    """The step's main button in a screenshot, (x0, y0, x1, y1), or None: the lowest solid patch
    of the accent colour that is button-sized (a focus ring is hollow, a switch is small)."""
    buttons = [p for p in patches(image, PRIMARY, 40)
               if p[2] - p[0] >= 50 and p[3] - p[1] >= 24
               and p[4] >= 0.5 * (p[2] - p[0] + 1) * (p[3] - p[1] + 1)]
    return max(buttons, key=lambda p: p[3])[:4] if buttons else None


def primary_button(world):
    """The step's main button, found on the screen (main_button_box), whole in the window."""
    image = world.pixels()
    width, height, _ = image
    box = main_button_box(image)
    expect(box, f"no main button on the {width}x{height} window")
    x0, y0, x1, y1 = box
    expect(x0 > 0 and y0 > 0 and x1 < width - 1 and y1 < height - 1,
           f"the main button is cut off by the {width}x{height} window: {(x0, y0, x1, y1)}")
    return (x0 + x1) // 2, (y0 + y1) // 2


def press_primary(world, page, then):
    # The screen follows the page a little later, the more so on a busy machine.
    try:
        x, y = wait_for(f"the main button of {page} on the screen",
                        lambda: primary_button(world), timeout=20, interval=0.5)
    except TimeoutError:
        world.screenshot(f"no-main-button-{page}")
        raise
    world.click(x, y)
    return wait_state(world, f"{then} after the main button of {page}", lambda s: s["page"] == then
                      or (then == "write" and (s["writing"] or s["written"])), timeout=10)


def to_step(world, page, then):
    """The main button from one step to the next, and the next step on the screen: keys sent
    before the page has drawn it and moved the focus there would start from the old step."""
    before = world.pixels()
    press_primary(world, page, then)
    settled(world, before)


def after_input(world, what, pred):
    """The state once it shows what the last keys did, or None once a settled window says they
    did nothing. A busy page may still be taking them when the short probe ends, and more keys
    then would land elsewhere: once the window holds still it has drawn all it took, and the
    state is asked again, as what it stores may follow a little later."""
    for look in range(2):
        if look:
            settled(world)
        try:
            return wait_state(world, what, pred, timeout=1.5, probe=True)
        except TimeoutError:
            pass
    return None


def tab_and_type(world, text, reached, what, limit=12):
    """Moves through the page's controls with Tab, in the page's own order (not where they sit
    on the screen), and types the text into the first one that takes it. Tab selects a text
    field's content, so typing replaces it; typed into a button, the text does nothing."""
    for _ in range(limit):
        # Keys go to whichever window has the keyboard: one that took it meanwhile (a window
        # manager's or toolkit's, on a busy machine late) would swallow every attempt.
        world.xdotool("windowactivate", "--sync", world.window)
        world.keys("Tab")
        world.xdotool("type", "--delay", "30", text)
        state = after_input(world, what, reached)
        if state:
            return state
    world.screenshot("no-control-took-" + re.sub(r"[^a-z]+", "-", what.lower()).strip("-"))
    raise Failure(f"no control within {limit} Tab presses took {what}")


def stored_settings(world):
    with open(os.path.join(world.home, ".config", "com.vexmora.flasher", "settings.json")) as f:
        return json.load(f)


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


def check_image_on_card(world, card, before):
    """The image's body and table, the last MiB zeroed, and nothing else touched."""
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


@contextlib.contextmanager
def boot_files(card):
    """The card's boot partition, checked by fsck.fat -n, for mtype to read."""
    fat = boot_partition(card)
    try:
        fsck = subprocess.run(["fsck.fat", "-n", fat], capture_output=True, text=True)
        expect(fsck.returncode == 0, f"fsck.fat -n: {fsck.stdout}{fsck.stderr}")
        expect(mtype(fat, "config.txt") == CONFIG, "config.txt changed")
        yield fat
    finally:
        os.unlink(fat)


def check_written_card(world, card, before, encrypted):
    check_image_on_card(world, card, before)
    with boot_files(card) as fat:
        # cloud-init needs no kernel command-line addition: the page writes that format.
        expect(mtype(fat, "cmdline.txt") == CMDLINE, f"cmdline.txt: {mtype(fat, 'cmdline.txt')!r}")
        expect(mtype(fat, "firstrun.sh") is None, "a cloud-init card got firstrun.sh")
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
    # A card slow enough that the write phase outlasts a poll of the page on a busy machine.
    world.slow_card(disk, 8_000_000)
    before = read(card)
    world.seed_settings(settings_for(world, board="radxa-zero3w"))
    world.launch("download-then-write")
    choose_everything(world, disk, shots)
    try:
        # The download waits past its first MiB until it has been seen.
        state, phases = flash_and_wait(world, shots, on_phase=lambda phase: phase == "downloading"
                                       and world.release_slow_downloads(True))
    finally:
        world.release_slow_downloads(False)
    expect(state["written"], f"the write failed: {state['error']}")
    expect("downloading" in phases and "flashing" in phases, f"phases seen: {phases}")
    check_written_card(world, card, before, encrypted=False)


def first_write(world, shots, name):
    """A verified write of the release from a window launched as `name`, for what a second write
    from the same window must do: the card's path and file."""
    disk, card = world.make_card()
    before = read(card)
    world.seed_settings(settings_for(world))
    world.launch(name)
    choose_everything(world, disk, shots)
    state, _ = flash_and_wait(world, shots)
    expect(state["written"], f"the first write failed: {state['error']}")
    check_image_on_card(world, card, before)
    return disk, card


def republished_release(world, shots):
    """A release rebuilt under the same name and size: the next write fetches and unpacks it
    afresh instead of writing the copy the earlier release left in the cache."""
    disk, card = first_write(world, shots, "republished-before")
    earlier = world.image
    world.republish_image()
    expect(world.image[BOOT_START + BOOT_BYTES:] != earlier[BOOT_START + BOOT_BYTES:],
           "the rebuilt image is the same")
    disk, card = world.make_card()
    before = read(card)
    world.launch("republished-after", keep_cache=True)
    choose_everything(world, disk, shots)
    state, _ = flash_and_wait(world, shots)
    expect(state["written"], f"the second write failed: {state['error']}")
    check_written_card(world, card, before, encrypted=False)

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


# The client gives up a body that brings less than 512 bytes in its 20 s read gap; the release
# list has a deadline of 60 s, the checksum of 30 s. A page without a channel asks all three.
READ_GAP = 20
RELEASE_LIST_DEADLINE = 60


def trickles_closed(world, suffix):
    return [r for r in world.requests_since_launch()
            if r.get("event") == "trickle-closed" and r["path"].endswith(suffix)]


def release_server_trickles(world, shots):
    """A release server that answers and then sends a byte every 2 s: the app gives up on each
    channel at its read gap instead of waiting for ever, the Operating system step says so (see
    its screenshot), and its retry loads the releases once the server is well again."""
    world.marker("trickle-releases", True)
    try:
        world.seed_settings(settings_for(world))
        started = time.monotonic()
        world.launch("release-server-trickles")
        closed = wait_for("the app to give up on all three channels",
                          lambda: (lambda c: c if len(c) >= 3 else None)(
                              trickles_closed(world, "/releases.json")),
                          timeout=3 * RELEASE_LIST_DEADLINE)
        took = time.monotonic() - started
        state = world.state()
        shots("os-given-up")
        print(f"    given up after {took:.0f} s: {[r['after'] for r in closed]}", flush=True)
        # Each ended by the app at its read gap (the server sees it at its next piece), none by
        # the server.
        for r in closed[:3]:
            expect(READ_GAP - 2 <= r["after"] <= RELEASE_LIST_DEADLINE + 10,
                   f"a trickle ended after {r['after']} s: {r}")
        expect(state["versions"] == [], f"versions from a trickle: {state['versions']}")
        expect("Pick the operating system to write" in state["problems"],
               f"problems without releases: {state['problems']}")
    finally:
        world.marker("trickle-releases", False)
    wait_state(world, "the releases on the step's retry", lambda s: "0.5.0" in s["versions"],
               timeout=2 * RELEASE_LIST_DEADLINE)
    shots("os-retried")


def checksum_trickles_cancel(world, shots):
    """A checksum that comes a hundred bytes a second and never ends: Cancel stops the write and
    the request for it at once, long before the checksum's own deadline would."""
    disk, card = world.make_card()
    before = read(card)
    world.seed_settings(settings_for(world))
    world.launch("checksum-trickles-cancel")
    try:
        world.marker("trickle-checksums", True)
        checksum_cancelled(world, shots, disk)
    finally:
        world.marker("trickle-checksums", False)
    check_untouched(card, before, "cancel while the checksum trickles")


def checksum_cancelled(world, shots, disk):
    # Straight to the write, without the other steps' screenshots: the checksum's request starts
    # with the version, and Cancel must come well within its 30 s.
    wait_state(world, "the releases", lambda s: "0.5.0" in s["versions"])
    ok(world.action("set", version="0.5.0", hostname=HOSTNAME, noWifi=True, remoteAccess=False),
       "set")
    ok(world.action("goto", page="storage"), "goto storage")
    wait_state(world, "the card in the target list",
               lambda s: disk in [d["path"] for d in s["disks"]], timeout=20)
    ok(world.action("set", disk=disk), "set disk")
    wait_state(world, "ready", lambda s: s["canFlash"], timeout=20)
    ok(world.action("flash"), "flash")
    wait_state(world, "the write under way", lambda s: s["writing"], timeout=20)
    asked = wait_for("the checksum request", lambda: [
        r for r in world.requests_since_launch() if r["path"].endswith(".sha256")], timeout=30)
    cancelled = time.time()
    ok(world.action("cancel"), "cancel")
    state = wait_state(world, "the write to stop", lambda s: not s["writing"], timeout=10)
    shots("cancelled")
    expect(state["status"] == "Write stopped", f"status after cancel: {state['status']}")
    closed = wait_for("the checksum request to end", lambda: trickles_closed(world, ".sha256"),
                      timeout=30)
    ended = closed[0]["at"] - cancelled
    print(f"    the checksum request ended {ended:.1f} s after Cancel, {closed[0]['after']} s "
          f"after it began ({len(asked)} asked)", flush=True)
    expect(ended > -1, f"the checksum request ended before Cancel, after {closed[0]['after']} s: "
           "this machine took longer than the checksum's deadline to reach Cancel")
    expect(ended < 10, f"the checksum request went on {ended:.1f} s after Cancel")


def cancel_during_download(world, shots):
    disk, card = world.make_card()
    before = read(card)
    world.seed_settings(settings_for(world, board="radxa-zero3w"))
    world.launch("cancel-during-download")
    choose_everything(world, disk, shots)
    wait_state(world, "ready", lambda s: s["canFlash"], timeout=20)
    ok(world.action("flash"), "flash")
    wait_state(world, "the download's progress",
               lambda s: phase_of(s) == "downloading" and s["progress"]["progress"], timeout=60)
    shots("downloading")
    ok(world.action("cancel"), "cancel")
    state = wait_state(world, "the write to stop", lambda s: not s["writing"], timeout=30)
    shots("cancelled")
    expect(state["status"] == "Write stopped", f"status after cancel: {state['status']}")
    time.sleep(2)  # nothing may reach the card after Cancel
    check_untouched(card, before, "cancel during the download")


SLOW_CARD = 2_000_000  # bytes a second: the image takes 24 s to go on
HELD_CARD = 64_000  # a card that takes in a trickle while a test looks and presses


def slow_write_under_way(world, shots, name, shot, held=False):
    """A write of a slow card, launched as `name`, once the helper reports bytes going onto the
    card (not only the job's start): the card's path and what it held before. `held`: from those
    bytes on, the card takes only a trickle, until the caller sets its speed again."""
    disk, card = world.make_card()
    expect(world.slow_card(disk, SLOW_CARD), "this kernel has no blkio throttle for a slow card")
    before = read(card)
    world.seed_settings(settings_for(world))
    world.launch(name)
    choose_everything(world, disk, shots)
    wait_state(world, "ready", lambda s: s["canFlash"], timeout=20)
    ok(world.action("flash"), "flash")

    def on_the_card(s):
        p = s["progress"].get("progress") if phase_of(s) == "flashing" else None
        return bool(p) and p.get("phase") == "writing" and p.get("bytes_processed", 0) > 0
    wait_state(world, "the write on the card", on_the_card, timeout=60)
    if held:
        world.slow_card(disk, HELD_CARD)
    shots(shot)
    return card, before


def cancel_during_write(world, shots):
    """Cancel while the helper writes a slow card: the write stops, and what it left does not boot."""
    # Held while the screenshot and the Cancel are made: on a starved machine they took longer
    # than the whole image at the slow card's speed, and the end was on the card before Cancel.
    card, _ = slow_write_under_way(world, shots, "cancel-during-write", "flashing", held=True)
    ok(world.action("cancel"), "cancel")
    # Fast enough that the transfers already in flight land within the wait below.
    world.slow_card(world.slowed, SLOW_CARD)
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
    # The first MiB goes on last: a write that broke off leaves no bootable table behind.
    expect(read(card, 0, BOOT_START) != world.image[:BOOT_START],
           "a failed write left the image's first MiB on the card")


def phase_of(state):
    p = state.get("progress")
    return p.get("phase") if isinstance(p, dict) else p


def key_requests(world):
    """How many tailnet keys the application has asked the control server for since its launch."""
    return sum(r["path"] == "/hs/api/v1/preauthkey" for r in world.requests_since_launch())


def cancel_during_key_steps(world, shots):
    """Cancel while the one-time tailnet key is being minted: the card is never written."""
    disk, card = world.make_card()
    before = read(card)
    world.seed_settings(settings_for(world))
    world.hold_minting(True)
    try:
        world.launch("cancel-during-key-steps")
        choose_everything(world, disk, shots)
        wait_state(world, "ready", lambda s: s["canFlash"], timeout=20)
        ok(world.action("flash"), "flash")
        wait_for("the key request", lambda: key_requests(world) > 0, timeout=60)
        shots("minting")
        # The page has taken the Cancel once it answers; the key is still held.
        ok(world.action("cancel"), "cancel")
    finally:
        world.hold_minting(False)
    # The key arrives after Cancel, and the write ends on it: nothing may follow.
    state = wait_state(world, "the write to stop", lambda s: not s["writing"], timeout=30)
    shots("cancelled")
    expect(state["status"] == "Write stopped", f"status after cancel: {state['status']}")
    time.sleep(3)  # nothing may reach the card after the stop
    shots("after-key")
    state = world.state()
    expect(not state["written"], "the card was written after Cancel")
    check_untouched(card, before, "cancel during the key steps")


def wizard_by_hand(world, shots, smallest=False):
    """The user's own keys and clicks through the five steps; the debug interface only watches.
    Fields are reached with Tab in the page's order and the main button is found on the screen,
    so nothing depends on where the layout puts them."""
    disk, card = world.make_card()
    before = read(card)
    world.seed_settings(settings_for(world, controlServer=""))
    world.launch("wizard-by-hand-smallest" if smallest else "wizard-by-hand")
    world.xdotool("windowactivate", "--sync", world.window)
    if smallest:
        shrink_to_minimum(world)
    wait_state(world, "the release", lambda s: s["version"] == "0.5.0")
    shots("os")
    to_step(world, "os", "network")
    shots("network")
    tab_and_type(world, SSID, lambda s: s["ssid"] == SSID, "the Wi-Fi name")
    world.keys("Escape")  # closes the network list the SSID field opens
    # The whole text, not its first keys: the page may still be taking the rest.
    tab_and_type(world, WIFI_PASSWORD,
                 lambda s: stored_settings(world).get("wifiPassword") == WIFI_PASSWORD,
                 "the Wi-Fi password")
    tab_and_type(world, HOSTNAME, lambda s: s["hostname"] == HOSTNAME, "the hostname")
    shots("network-typed")
    to_step(world, "network", "access")
    server = f"{world.base}/hs"
    tab_and_type(world, server, lambda s: stored_settings(world).get("controlServer") == server,
                 "the control server")
    tab_and_type(world, HEADSCALE_API_KEY,
                 lambda s: stored_settings(world).get("authKey") == HEADSCALE_API_KEY, "the API key")
    wait_state(world, "nothing left to fix on Access",
               lambda s: not [p for p in s["problems"] if "Headscale" in p], timeout=10)
    shots("access-typed")
    to_step(world, "access", "storage")
    wait_state(world, "the card", lambda s: disk in [d["path"] for d in s["disks"]], timeout=20)
    settled(world)  # the list drawn: the first Tab from the heading reaches its first card
    shots("storage")
    choose_card_by_hand(world, disk)
    shots("storage-chosen")
    press_primary(world, "storage", "write")
    state = wait_state(world, "the end of the write", lambda s: not s["writing"], timeout=120)
    shots("write-end")
    expect(state["written"], f"the write failed: {state['error']}")
    check_written_card(world, card, before, encrypted=False)


def choose_card_by_hand(world, disk, attempts=4):
    """Tab from the step's heading to our card and Enter. The offered cards are the step's first
    controls, in the order the state lists them, and only those the image fits take the focus.
    A Tab count read off a list that changed since (a card plugged in or pulled out) lands on
    another card, or one gone takes the focus with it, so the step is shown anew (its heading
    takes the focus) and the count read again. No Enter is pressed past the cards: on the main
    button it would start the write."""
    for attempt in range(attempts):
        if attempt:
            heading_of(world, "storage", "access")()
            settled(world)
        state = world.state()
        fitting = [d["path"] for d in state["disks"] if d["size"] >= IMAGE_BYTES]
        if disk not in fitting:
            continue
        was = state["disk"]
        world.keys(*["Tab"] * (fitting.index(disk) + 1))
        if was == disk:
            return  # chosen already; the focus is on it
        world.keys("Return")
        state = after_input(world, "a card chosen",
                            lambda s: s["disk"] != was or s["page"] != "storage") or world.state()
        expect(state["page"] == "storage" and not state["writing"],
               f"Enter left the Storage step: {state['page']}")
        if state["disk"] == disk:
            return
        print(f"    Enter chose {state['disk']!r}, not {disk}: the list changed", flush=True)
    raise Failure(f"the card was not chosen in {attempts} tries: {world.state()['disk']!r}")


MINIMUM_WINDOW = (900, 620)


def shrink_to_minimum(world):
    """The window refuses to shrink below its minimum size and takes exactly that size."""
    world.resize(600, 400)
    time.sleep(1)
    width, height = world.geometry()
    expect(width >= MINIMUM_WINDOW[0] and height >= MINIMUM_WINDOW[1],
           f"the window shrank below its minimum to {width}x{height}")
    world.resize(*MINIMUM_WINDOW)
    wait_for("the smallest window", lambda: world.geometry() == MINIMUM_WINDOW, timeout=10)


def wizard_by_hand_smallest(world, shots):
    wizard_by_hand(world, shots, smallest=True)


# ---- screens that need a peer of their own ----

def headscale_users(world, shots):
    """The Access step asks the stand-in Headscale for its users; the only one is chosen for the
    user, shown in the select, and nothing on the step is marked invalid."""
    world.seed_settings(settings_for(world, headscaleUser="", authKey=HEADSCALE_API_KEY,
                                     remoteAccess=True))
    world.launch("headscale-users")
    wait_state(world, "the releases", lambda s: "0.5.0" in s["versions"])
    ok(world.action("goto", page="access"), "goto access")
    wait_for("the user list asked for", lambda: any(
        r["path"] == "/hs/api/v1/user" for r in world.requests_since_launch()), timeout=20)
    wait_for("the only user chosen", lambda: stored_settings(world).get("headscaleUser") == "pilot",
             timeout=20)
    # The choice is stored before the page has drawn what follows from it, the later the busier
    # the machine.
    wait_state(world, "the Access step to stop asking for a Headscale user",
               lambda s: s["page"] == "access" and not [
                   p for p in s["problems"] if "Headscale user" in p], timeout=20)
    image = settled(world)  # the screen follows the state later, the more so on a busy machine
    shots("access-headscale-user")
    # An unchosen or unlisted user marks the select invalid, in the destructive colour.
    marked = [p for p in patches(image, DESTRUCTIVE, 30) if p[4] >= 20]
    expect(not marked, f"something on the Access step is marked invalid: {marked[:5]}")


SAVED_NETWORKS = ("FieldNet", "Hangar-5G")


def wifi_suggestions(world, shots):
    """The SSID field lists the networks this computer's NetworkManager has saved: typing filters
    the list, and each network is picked from it with the mouse."""
    if not getattr(world, "network_manager", False):
        world.start_network_manager(SAVED_NETWORKS)
        world.network_manager = True
    world.seed_settings(settings_for(world))
    world.launch("wifi-suggestions")
    # The screen follows the page later, and a half-drawn step can hold still for a few looks:
    # the Network step is the settled look that differs from the settled first step.
    first = settled(world)
    ok(world.action("goto", page="network"), "goto network")
    world.xdotool("windowactivate", "--sync", world.window)
    before = settled(world, first)
    # Focus opens the list and typing filters it; where it shows is read off the screen: what
    # changes when Escape closes it. The list is read off the first settled look that shows it.
    tab_and_type(world, "Hang", lambda s: s["ssid"] == "Hang", "the Wi-Fi name")
    filtered = settled(world, before)
    shots("suggestions-filtered")
    world.keys("Escape")
    top, x = wait_for("the list closed on the screen",
                      lambda: first_change(world.pixels(), filtered), timeout=10)
    world.keys("ctrl+a", "BackSpace")  # every saved network, and the list opens again
    wait_state(world, "the field emptied", lambda s: s["ssid"] == "")
    shots("suggestions-open")
    world.click(x, top + 16)
    wait_state(world, "the first saved network picked", lambda s: s["ssid"] == SAVED_NETWORKS[0],
               timeout=5)
    before = world.pixels()
    world.keys("ctrl+a")
    world.xdotool("type", "--delay", "30", "hang")  # any case
    wait_state(world, "the filter typed", lambda s: s["ssid"] == "hang", timeout=10)
    settled(world, before)  # the one match is on the screen where the list starts
    world.click(x, top + 16)
    wait_state(world, "the one match picked", lambda s: s["ssid"] == "Hangar-5G", timeout=5)


def first_change(a, b):
    """Where two screenshots start to differ in a block: the first run of 20 rows in a row that
    differ across a wide stretch (a caret or a focus ring does not count), with the middle of
    that stretch."""
    width, height, pa = a
    pb = b[2]
    run = []
    for y in range(height):
        row = y * width * 3
        xs = []
        if pa[row:row + width * 3] != pb[row:row + width * 3]:
            xs = [x for x in range(width)
                  if pa[row + 3 * x:row + 3 * x + 3] != pb[row + 3 * x:row + 3 * x + 3]]
        if len(xs) < 100:
            run = []
            continue
        run.append((y, (xs[0] + xs[-1]) // 2))
        if len(run) == 20:
            return run[0]
    raise Failure("the two screens do not differ")


# ---- the page's own looks: what is in view, and how well it reads ----

BACKGROUND = (13, 14, 17)  # the page behind the steps
SIDEBAR_WIDTH = 221  # with its border line
CARET_PIXELS = 40  # a blinking text caret changes no more than this
SCROLL_BAR = 14  # the width of the scroll bars GTK lays over the pane's right edge


def luminance(rgb):
    def linear(c):
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (linear(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = sorted((luminance(a), luminance(b)))
    return (lb + 0.05) / (la + 0.05)


def pixel(image, x, y):
    width, _, px = image
    i = (y * width + x) * 3
    return tuple(px[i:i + 3])


def changed_pixels(a, b):
    """The pixels two looks at the window differ in, one by one."""
    width, height, pa = a
    pb = b[2]
    if (width, height) != b[:2]:
        raise Failure(f"the window changed size: {a[:2]} to {b[:2]}")
    stride = width * 3
    for y in range(height):
        row = y * stride
        if pa[row:row + stride] == pb[row:row + stride]:
            continue
        for x in range(width):
            i = row + 3 * x
            if pa[i:i + 3] != pb[i:i + 3]:
                yield x, y


def changed(a, b):
    """The pixels two looks at the window differ in."""
    return set(changed_pixels(a, b))


def differ(a, b, most):
    """Whether two looks differ in more than `most` pixels. It stops counting there: a
    whole-window change costs seconds to list."""
    return next(itertools.islice(changed_pixels(a, b), most, None), None) is not None


# How long the window must hold still, times the machine's load: a page starved of the CPU
# between two of a row of keys holds still for a while too.
STILL_SECONDS = 1.0


def settled(world, before=None, timeout=20, looks=None):
    """The window once it differs from `before` (when given) and then holds still: three looks
    in a row, STILL_SECONDS apart at least, that differ in no more than a caret. An event like
    any other: on a busy machine one look can take seconds, so the limit is never below the
    suite's least wait. What the window showed on its way there goes into `looks` when given (a
    list), looks alike in a row once, as the latest of them."""
    deadline = time.monotonic() + max(timeout, LEAST_WAIT)
    last, still, since = world.pixels(), 0, time.monotonic()
    if looks is not None:
        looks.append(last)
    while time.monotonic() < deadline:
        looked = time.monotonic()
        now = world.pixels()
        moved = before is None or differ(now, before, CARET_PIXELS)
        alike = not differ(now, last, CARET_PIXELS)
        if looks is not None:
            if alike:
                looks[-1] = now
            else:
                looks.append(now)
        if moved and alike:
            # Three looks alike: pictures decoded after the first paint have arrived.
            still += 1
            if still >= 2 and time.monotonic() - since >= STILL_SECONDS * busy_factor():
                return now
        else:
            still, since = 0, looked
        last = now
    raise Failure("the window did not settle after the last input")


def save_look(world, image, name):
    """A look at the window kept beside the screenshots, for a failure to be seen."""
    width, height, px = image
    path = os.path.join(world.artifacts, f"{name}.png")
    subprocess.run(["convert", "ppm:-", path], input=b"P6 %d %d 255\n" % (width, height) + px,
                   check=False, capture_output=True)


def mode(colours):
    counts = {}
    for c in colours:
        counts[c] = counts.get(c, 0) + 1
    return max(counts, key=counts.get)


def on_screen(world):
    """Waits until the page is painted: the step's main button is on the screen."""
    wait_for("the page on the screen", lambda: primary_button(world), timeout=30, interval=0.5)


def focus_ring(world, kind, reset, keys, shot, near=None, attempts=1):
    """Brings the focus to a control with keys, from the focus on the step's heading that
    `reset` brings, and measures its ring: the pixels that change when a press on an empty spot
    takes the focus away (nothing scrolls then), within `near` (a box) when given. The ring's
    colour against what those pixels show without it must reach 3:1. A screen that changes by
    itself meanwhile (a card plugged in elsewhere) spoils a measurement: `attempts` allows for it."""
    for attempt in range(1, attempts + 1):
        try:
            return measure_ring(world, kind, reset, keys, shot, near)
        except Failure:
            if attempt == attempts:
                raise
            print(f"    measuring again ({attempt} of {attempts} spoilt)", flush=True)


def measure_ring(world, kind, reset, keys, shot, near):
    reset()
    on_screen(world)
    start = settled(world)
    world.keys(*keys)
    focused = settled(world, start)
    world.screenshot(f"{shot}-focus-{kind.replace(' ', '-')}")
    world.click(SIDEBAR_WIDTH + 12, 6)  # the pane's top margin: no control, no hover
    blurred = settled(world, focused)
    # The pane's overlay scroll bar fades in and out on its own at the window's right edge.
    x0, y0, x1, y1 = near or (0, 0, focused[0] - SCROLL_BAR, focused[1])
    ring = {(x, y) for x, y in changed(focused, blurred) if x0 <= x < x1 and y0 <= y < y1}
    expect(len(ring) >= 60, f"no focus ring on the {kind}: {len(ring)} pixels changed")
    colour = mode(pixel(focused, x, y) for x, y in ring)
    under = mode(pixel(blurred, x, y) for x, y in ring)
    ratio = contrast(colour, under)
    print(f"    focus ring on the {kind}: {colour} on {under}: {ratio:.2f}:1", flush=True)
    if ratio < 3:
        for name, look in (("focused", focused), ("blurred", blurred)):
            save_look(world, look, f"{shot}-focus-{kind.replace(' ', '-')}-{name}")
    expect(ratio >= 3, f"the focus ring on the {kind} is {ratio:.2f}:1 against what is under it")
    return ratio


def heading_of(world, page, away):
    """Shows the page anew, so that its heading takes the focus."""
    def reset():
        ok(world.action("goto", page=away), f"goto {away}")
        wait_state(world, away, lambda s: s["page"] == away, timeout=10)
        ok(world.action("goto", page=page), f"goto {page}")
        wait_state(world, page, lambda s: s["page"] == page, timeout=10)
    return reset


def main_button_contrast(world):
    """The main button's label against its fill: the brightest pixel inside the button is the
    core of a letter, the commonest its fill."""
    image = world.pixels()
    x, y = primary_button(world)
    box = next(p for p in patches(image, PRIMARY, 40) if p[0] <= x <= p[2] and p[1] <= y <= p[3])
    inside = [pixel(image, px, py) for px in range(box[0], box[2] + 1) for py in range(box[1], box[3] + 1)]
    fill = mode(inside)
    label = max(inside, key=luminance)
    ratio = contrast(label, fill)
    print(f"    main button label {label} on {fill}: {ratio:.2f}:1", flush=True)
    expect(ratio >= 4.5, f"the main button's label is {ratio:.2f}:1 against its fill")
    return ratio


def version_list(world, shots):
    """Sixty releases: the version menu is one Tab stop, opens as a list of bounded height that
    leaves the Next button in view, answers the arrow keys, Home and End, and Next is two Tab
    presses after it. The focus rings of a board card, the menu, Next and the sidebar, and
    Next's label, measured on the screen."""
    versions = [f"0.{9 - i // 10}.{9 - i % 10}" for i in range(60)]
    folder = os.path.join(world.files, "orangepi5")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "releases.json"), "w") as f:
        json.dump({"releases": [{
            "version": v, "prerelease": False, "created_at": "2026-11-02T10:00:00Z",
            "image": {"filename": f"vexmora-orangepi5-v{v}.img.xz", "extension": "img.xz",
                      "size": world.packed_size, "uncompressed_size": IMAGE_BYTES,
                      "download_url": f"{world.base}/files/none.img.xz",
                      "checksum_url": f"{world.base}/files/none.img.xz.sha256"}} for v in versions],
            "min_card_bytes": IMAGE_BYTES}, f)
    os.chmod(folder, 0o755)
    world.seed_settings(settings_for(world, board="orangepi5"))
    world.launch("version-list")
    world.xdotool("windowactivate", "--sync", world.window)
    world.xdotool("mousemove", "--window", world.window, "20", "20")  # no hover on a control
    wait_state(world, "the sixty releases", lambda s: s["versions"] == versions)
    # From the step's heading: four makers, Orange Pi's six models, the release card, then the menu.
    os_heading = heading_of(world, "os", "network")
    rings = {kind: focus_ring(world, kind, os_heading, ["Tab"] * n, "version-list")
             for kind, n in (("board card", 1), ("version menu", 12), ("main button", 14))}
    label = main_button_contrast(world)
    os_heading()
    on_screen(world)
    world.keys(*["Tab"] * 12)
    closed = settled(world)
    world.keys("Down")
    settled(world, closed)
    shots("version-list-open")
    primary_button(world)  # still inside the window with the list open
    world.keys("End", "Up", "Return")
    wait_state(world, "the release before the last picked", lambda s: s["version"] == versions[-2],
               timeout=10)
    world.keys("Tab", "Tab", "Return")
    wait_state(world, "Next reached in two Tab presses", lambda s: s["page"] == "network", timeout=10)
    # From the Network step's heading backwards: Diagnostics, the fleet entries, the first step.
    # Their rings are looked for in the sidebar only: on a busy machine the page can take the
    # focus into the Wi-Fi field after the keys, and what the pane then changes is no sidebar ring.
    network_heading = heading_of(world, "network", "access")
    for kind, n in (("sidebar button", 1), ("sidebar fleet entry", 2), ("sidebar step", 4)):
        rings[kind] = focus_ring(world, kind, network_heading, ["shift+Tab"] * n, "version-list",
                                 near=(0, 0, SIDEBAR_WIDTH, 1 << 16), attempts=2)
    return rings, label


def access_focus(world, shots):
    """The focus rings of the Access step's switch, the Tailscale/Headscale switcher in both of
    its states, and a text field."""
    world.seed_settings(settings_for(world, controlServer="", authKey="", remoteAccess=True))
    world.launch("access-focus")
    world.xdotool("windowactivate", "--sync", world.window)
    world.xdotool("mousemove", "--window", world.window, "20", "20")
    wait_state(world, "the releases", lambda s: "0.5.0" in s["versions"])
    access_heading = heading_of(world, "access", "network")
    return {kind: focus_ring(world, kind, access_heading, ["Tab"] * n, "access-focus")
            for kind, n in (("switch", 1), ("switcher option", 2), ("chosen switcher option", 3),
                            ("text field", 4))}


def footer_top(image, button_y0):
    """The footer's top line above the main button, found in the pane's left margin."""
    x = SIDEBAR_WIDTH + 10
    y = button_y0 - 1
    under = pixel(image, x, y)
    while y > 0 and contrast(pixel(image, x, y), under) < 1.15:
        y -= 1
    return y


def warning_beside_button(world, what):
    """The erase warning is inside the window with the write button: destructive text between
    the footer's top line and the button. Returns that band."""
    image = world.pixels()
    width, height, _ = image
    x, y = primary_button(world)
    y0 = y
    while y0 > 0 and contrast(pixel(image, x, y0 - 1), pixel(image, x, y)) < 1.3:
        y0 -= 1
    top = footer_top(image, y0)
    marked = [p for p in patches((width, height, image[2]), DESTRUCTIVE, 40)
              if p[1] >= top and p[3] < y0 and p[4] >= 8]
    expect(marked, f"{what}: no erase warning between the footer's top ({top}) and the button ({y0})")
    expect(top > 0, f"{what}: the footer reaches the top of the window")
    return top, y0


def storage_targets(world, shots):
    """Two loop cards of one size: each row shows its own device; with one chosen, the warning
    that names it stays beside the write button at the default and the smallest window, also
    with the step scrolled to its end; choosing the other card changes what the warning says."""
    first, _ = world.make_card()
    second, _ = world.make_card()
    world.seed_settings(settings_for(world))
    world.launch("storage-targets")
    world.xdotool("windowactivate", "--sync", world.window)
    world.xdotool("mousemove", "--window", world.window, "20", "20")
    wait_state(world, "the releases", lambda s: "0.5.0" in s["versions"])
    ok(world.action("goto", page="storage"), "goto storage")
    wait_state(world, "both cards listed",
               lambda s: {first, second} <= {d["path"] for d in s["disks"]}, timeout=30)
    on_screen(world)
    image = settled(world)
    shots("storage-two-cards")
    rows = card_rows(image)
    expect(len(rows) >= 2, f"fewer than two card rows on the screen: {rows}")
    crops = [crop(image, r) for r in rows]
    same = [(a, b) for a in range(len(rows)) for b in range(a + 1, len(rows)) if crops[a] == crops[b]]
    expect(not same, f"card rows that look the same: {[(rows[a], rows[b]) for a, b in same]}")
    print(f"    {len(rows)} card rows on the screen, all different", flush=True)
    # The list is polled: only the first row's surroundings count, and a list that changed
    # meanwhile is measured again.
    x0, y0, x1, y1 = rows[0]
    rings = {"target card": focus_ring(world, "target card", heading_of(world, "storage", "access"),
                                       ["Tab"], "storage-targets", near=(x0, y0 - 8, x1, y1 + 8),
                                       attempts=3)}
    for size in (None, MINIMUM_WINDOW):
        if size:
            shrink_to_minimum(world)
        label = f"{world.geometry()[0]}x{world.geometry()[1]}"
        before = settled(world)
        ok(world.action("set", disk=first), "set disk")
        image = settled(world, before)
        top, y0 = warning_beside_button(world, f"{label}, first card")
        shots(f"storage-warning-{label}")
        ok(world.action("set", disk=second), "set the other disk")
        other = settled(world, image)
        band = [(x, y) for x, y in changed(image, other) if top <= y < y0]
        expect(band, f"{label}: the warning reads the same for the other card")
        world.xdotool("mousemove", "--window", world.window, "500", "300")
        for _ in range(30):
            world.xdotool("click", "5")
        world.xdotool("mousemove", "--window", world.window, "20", "20")
        settled(world)
        warning_beside_button(world, f"{label}, scrolled to the end")
        shots(f"storage-warning-{label}-scrolled")
    return rings


def card_rows(image):
    """The target cards at the top of the Storage step: bands of rows between rows of plain
    page."""
    width, height, _ = image
    x0, x1 = SIDEBAR_WIDTH + 2, width - SCROLL_BAR
    px = image[2]
    page = bytes(BACKGROUND) * (x1 - x0)
    plain = [px[(y * width + x0) * 3:(y * width + x1) * 3] == page for y in range(height)]
    bands, start = [], None
    for y, p in enumerate(plain + [True]):
        if not p and start is None:
            start = y
        elif p and start is not None:
            bands.append((start, y))
            start = None
    # The list: the first band of a card's height, and those that follow it a card gap (8 px)
    # later, also of a card's height. A card too small for the image has a line more.
    cards = []
    for a, b in bands:
        if not 50 <= b - a <= 90:
            if cards:
                break
            continue
        if cards and a - cards[-1][3] != 8:
            break
        cards.append((x0, a, x1, b))
    return cards


def crop(image, box):
    width, _, px = image
    x0, y0, x1, y1 = box
    return b"".join(px[(y * width + x0) * 3:(y * width + x1) * 3] for y in range(y0, y1))


def report(figures, label=None):
    shown = ", ".join(f"{k} {v:.2f}:1" for k, v in figures.items())
    if label is not None:
        shown = f"main button label {label:.2f}:1; focus rings {shown}"
    print(f"    measured: {shown}", flush=True)


# The page's looks in three scenarios, so that the suites can measure them side by side.
def page_looks_versions(world, shots):
    rings, label = version_list(world, shots)
    report(rings, label)


def page_looks_access(world, shots):
    report(access_focus(world, shots))


def page_looks_storage(world, shots):
    report(storage_targets(world, shots))

# ---- the first-run format, which only the helper's provisioning file can ask for ----

FIRST_RUN_ADDITION = (b" systemd.run=/boot/firstrun.sh systemd.run_success_action=reboot"
                      b" systemd.unit=kernel-command-line.target")
COUNTRY = "GB"

GOLDEN_FIRST_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "flasher-core", "tests", "data", "provision", "golden",
                                "hostname-key-first-run", "firstrun.sh")


def key_install_lines():
    """The key-install block, which holds no setting: taken from the engine's reviewed golden
    script rather than written out a second time."""
    with open(GOLDEN_FIRST_RUN) as f:
        text = f.read()
    start = text.index("key=/root/.vexmora-authorized-key\n")
    last = text.index("systemctl try-restart ssh ", start)
    return text[start:text.index("\n", last) + 1]


def first_run_settings(world):
    return {"hostname": HOSTNAME,
            "wifi": {"ssid": SSID, "password": WIFI_PASSWORD, "country": COUNTRY},
            "tailscale": {"controlServer": f"{world.base}/hs", "authKey": MINTED_KEY},
            "access": {"ssh": "key-only", "authorizedKey": world.ssh_public_key},
            "init_format": "first-run"}


def expected_first_run_script(world):
    psk = hashlib.pbkdf2_hmac("sha1", WIFI_PASSWORD.encode(), SSID.encode(), 4096, 32).hex()
    return (r"""#!/bin/bash

set +e

CURRENT_HOSTNAME=$(cat /etc/hostname | tr -d " \t\n\r")
if [ -f /usr/lib/raspberrypi-sys-mods/imager_custom ]; then
   /usr/lib/raspberrypi-sys-mods/imager_custom set_hostname {host}
else
   echo {host} >/etc/hostname
   sed -i "s/127.0.1.1.*$CURRENT_HOSTNAME/127.0.1.1\t{host}/g" /etc/hosts
fi

cat >/etc/wpa_supplicant/wpa_supplicant.conf <<'WPAEOF'
ctrl_interface=DIR=/var/run/wpa_supplicant GROUP=netdev
update_config=1
country={country}
network={{
   ssid="{ssid}"
   psk={psk}
}}
WPAEOF
rfkill unblock wifi
for f in /var/lib/systemd/rfkill/*:wlan ; do echo 0 >"$f" 2>/dev/null || true ; done

mkdir -p /var/lib/vexmorad
cat >/var/lib/vexmorad/tailscale.json <<'VEXMORATSEOF'
{{"loginServer":"{server}"}}
VEXMORATSEOF
cat >/var/lib/vexmorad/tailscale.authkey <<'VEXMORAKEYEOF'
{key}
VEXMORAKEYEOF
chmod 600 /var/lib/vexmorad/tailscale.authkey

printf '%s\n' '{ssh_key}' >/root/.vexmora-authorized-key
chmod 600 /root/.vexmora-authorized-key
""".format(host=HOSTNAME, country=COUNTRY, ssid=SSID, psk=psk, server=f"{world.base}/hs",
           key=MINTED_KEY, ssh_key=world.ssh_public_key)
            + key_install_lines() + r"""systemctl enable ssh

rm -f /boot/firstrun.sh
sed -i 's| systemd.run=.*||g' /boot/cmdline.txt 2>/dev/null || true
exit 0
""")


def first_run_format(world, shots):
    """The helper asked for the first-run format, twice onto one card: each write starts from
    the image's own command line and adds the first-run arguments to it once."""
    disk, card = world.make_card()
    before = read(card)
    image = world.user_file(os.path.join(world.home, "first-run.img"), world.image, 0o644)
    script = expected_first_run_script(world)
    for attempt in (1, 2):
        code, lines, output, provision_left = world.run_helper(disk, image, first_run_settings(world))
        expect(code == 0 and lines and lines[-1] == {"stage": "done"},
               f"write {attempt}: the helper ended with {code}: {lines[-3:]}\n{output}")
        expect(not provision_left, "the helper left the provisioning file behind")
        check_image_on_card(world, card, before)
        with boot_files(card) as fat:
            cmdline = mtype(fat, "cmdline.txt")
            expect(cmdline == CMDLINE.rstrip(b"\r\n") + FIRST_RUN_ADDITION,
                   f"write {attempt}: cmdline.txt: {cmdline!r}")
            written = (mtype(fat, "firstrun.sh") or b"").decode()
            expect(written == script, f"write {attempt}: firstrun.sh differs:\n{written}")
            syntax = subprocess.run(["bash", "-n"], input=written, capture_output=True, text=True)
            expect(syntax.returncode == 0, f"firstrun.sh does not parse: {syntax.stderr}")
            for name in ("user-data", "network-config", "meta-data", "vexmora-encrypt"):
                expect(mtype(fat, name) is None, f"a first-run card got {name}")
    os.unlink(image)


def settings_cut_off(world, shots):
    """settings.json cut off mid-write: the session that starts from the defaults keeps the old
    file and hands the page its notice at once, on the first-start question, before anything
    could be written."""
    folder = os.path.join(world.home, ".config", "com.vexmora.flasher")
    whole = json.dumps(settings_for(world, hostname="scout-07", tangUrls=[world.tang_url],
                                    tangThreshold=1), indent=2)
    cut = whole[:len(whole) * 2 // 3]
    world.seed_settings({})
    with open(os.path.join(folder, "settings.json"), "w") as f:
        f.write(cut)
    logged = len(world.events())
    world.launch("settings-cut-off")

    def told():
        kept = [n for n in os.listdir(folder) if n.startswith("settings.json.unreadable-")]
        # The notice file is only ever left by a change; none may be waiting for a later start.
        waiting = os.path.exists(os.path.join(folder, "settings.json.notice"))
        return kept if kept and not waiting else None
    kept = wait_for("the unreadable settings kept and told", told, timeout=30)
    expect(len(kept) == 1, f"kept copies: {kept}")
    expect(read(os.path.join(folder, kept[0])) == cut.encode(), "the kept copy is not the file")
    expect(any(e.get("event") == "settings_unreadable" for e in world.events()[logged:]),
           "no settings_unreadable event")
    state = wait_state(world, "the first-start question", lambda s: s["page"] == "consent",
                       timeout=20)
    expect(not state["writing"] and not state["written"], f"a write under way: {state}")
    shots("notice")


from own_server import own_image_server  # noqa: E402  (it builds on the helpers above)
from page_back import page_back_downloading, page_back_unpacking, page_comes_back  # noqa: E402
from page_reach import cache_cleared, large_text, reduced_motion  # noqa: E402
from authorisation import (account_not_allowed, no_agent, no_polkitd,  # noqa: E402
                           password_not_accepted, prompt_closed)

ALL = {
    "release-server-down": release_server_down,
    "authorisation-declined": account_not_allowed,
    "password-not-accepted": password_not_accepted,
    "prompt-closed": prompt_closed,
    "no-authentication-agent": no_agent,
    "no-polkitd": no_polkitd,
    "settings-cut-off": settings_cut_off,
    "release-server-trickles": release_server_trickles,
    "checksum-trickles-cancel": checksum_trickles_cancel,
    "download-then-write": download_then_write,
    "full-write": full_write,
    "cancel-during-download": cancel_during_download,
    "cancel-during-write": cancel_during_write,
    "target-fails-mid-write": target_fails_mid_write,
    "cancel-during-key-steps": cancel_during_key_steps,
    "wizard-by-hand": wizard_by_hand,
    "wizard-by-hand-smallest": wizard_by_hand_smallest,
    "first-run-format": first_run_format,
    "republished-release": republished_release,
    "headscale-users": headscale_users,
    "wifi-suggestions": wifi_suggestions,
    "own-image-server": own_image_server,
    "page-comes-back": page_comes_back,
    "page-back-downloading": page_back_downloading,
    "page-back-unpacking": page_back_unpacking,
    "page-looks-versions": page_looks_versions,
    "page-looks-access": page_looks_access,
    "page-looks-storage": page_looks_storage,
    "cache-cleared": cache_cleared,
    "page-looks-large-text": large_text,
    "page-looks-reduced-motion": reduced_motion,
}
