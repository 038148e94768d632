"""The page's web process ends under the running application, as a driver fault or the
out-of-memory killer ends it: the window loads its page again, which takes the write up on the
Write step in whatever phase it was (the image's download, its unpack, the helper's write) and
shows its end; the debug interface answers at once meanwhile; a page that keeps ending is given
up for a notice that says whether a card is being written, and Return loads the page again."""

import glob
import json
import os
import signal
import time
import urllib.error
import urllib.request

from world import wait_for
from scenarios import (HOSTNAME, boot_files, check_image_on_card, check_written_card,
                       choose_everything, expect, mtype, ok, phase_of, read, settings_for,
                       settled, slow_write_under_way, wait_state)

NO_ANSWER = "The Flasher window did not answer in time."
GIVEN_UP = ("The Flasher window stopped working twice within a minute, so it was not restarted "
            "on its own.")


def web_processes(world):
    """The application's web processes: WebKitWebProcess among its descendants."""
    parent, name = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        close = stat.rindex(")")
        name[int(entry)] = stat[stat.index("(") + 1:close]
        parent[int(entry)] = int(stat[close + 2:].split()[1])
    found = []
    for pid, comm in name.items():
        if not comm.startswith("WebKitWebProces"):
            continue
        up = parent.get(pid)
        while up and up > 1:
            if up == world.app.pid:
                found.append(pid)
                break
            up = parent.get(up)
    return found


def ask_state(world):
    """GET /state with its status and how long it took. A limit below the page's 10 s answer
    time: a request held for a page that is gone fails here rather than waiting for a 504."""
    req = urllib.request.Request(f"http://127.0.0.1:{world.debug_port}/state",
                                 headers={"X-Vexmora-Flasher-Debug": "1"})
    started = time.monotonic()
    try:
        with urllib.request.urlopen(req, timeout=8) as r:
            status, body = r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        status, body = e.code, json.loads(e.read())
    return status, body, time.monotonic() - started


def end_lines(world):
    return [e for e in world.get("/events?tail=1000000")
            if isinstance(e, dict) and e.get("event") == "web_process_terminated"]


class Gone:
    """The answers of /state while the page comes back: each is the page's (200) or a refusal at
    once (503), never a request left waiting for a page that is gone."""

    def __init__(self, world):
        self.world, self.refusals = world, []

    def state(self):
        status, body, took = ask_state(self.world)
        expect(status in (200, 503) and body.get("reason") != NO_ANSWER,
               f"/state while the page comes back: {status} {body}")
        if status == 503:
            self.refusals.append(took)
            return None
        return body

    def wait(self, what, pred, timeout=30):
        return wait_for(what, lambda: (lambda s: s if s is not None and pred(s) else None)(
            self.state()), timeout=timeout, interval=0.2)


def end_page(world, at_the_end=None):
    """Ends the page's web process with a signal, as the kernel does, and waits for the event
    log's line about it; answers that line. `at_the_end` runs right after the signal."""
    ends_before = len(end_lines(world))
    pids = wait_for("the page's web process", lambda: web_processes(world) or None, timeout=30)
    expect(len(pids) == 1, f"more than one web process: {pids}")
    os.kill(pids[0], signal.SIGKILL)
    if at_the_end:
        at_the_end()
    lines = wait_for("the event log's line about the ended page",
                     lambda: (lambda l: l if len(l) > ends_before else None)(end_lines(world)))
    line = lines[-1]
    expect(line.get("reason") == "crashed", f"the reason WebKit gives is not in the line: {line}")
    wait_for("the ended process gone", lambda: pids[0] not in web_processes(world))
    return line


def page_comes_back_idle(world, shots):
    world.seed_settings(settings_for(world, hostname="e2e-drone"))
    world.launch("page-back-idle")
    wait_state(world, "the releases", lambda s: "0.5.0" in s["versions"])
    ok(world.action("goto", page="network"), "goto network")
    shots("network")
    gone = Gone(world)
    line = end_page(world)
    expect(line.get("reloaded") is True, f"the first end did not load the page again: {line}")
    # The step is page-only; the settings come back from the settings file once it is read.
    state = gone.wait("the page back with its settings",
                      lambda s: s["page"] == "os" and s["board"] == "rpi")
    expect(state["hostname"] == "e2e-drone", f"the settings did not come back: {state['hostname']}")
    shots("back")
    reason = give_up(world, gone, shots, lambda s: s["page"] == "os")
    expect(reason == f"{GIVEN_UP} No card is being written now.", f"the notice: {reason}")
    expect(not web_processes(world), "a web process was started again after giving up")
    load_again(world, gone, lambda s: s["page"] == "os")
    print(f"    /state refused in {max(gone.refusals):.2f} s at most "
          f"({len(gone.refusals)} refusals)", flush=True)


def give_up(world, gone, shots, back):
    """Ends the page again soon after it came back (`back` tells it is): given up for a notice
    rather than loaded in a loop. A machine so slow that a minute passed meanwhile loads it once
    more, and the next end is soon after. Answers the refusal's reason, the notice's text."""
    for _ in range(3):
        before = world.pixels()
        line = end_page(world)
        if line.get("reloaded") is False:
            break
        gone.wait("the page back", back)
    expect(line.get("reloaded") is False, f"a page ending again and again is loaded each time: {line}")
    settled(world, before)  # the notice in place of the page's last frame
    shots("given-up")
    status, body, took = ask_state(world)
    expect(status == 503, f"/state with the page given up: {status} {body}")
    gone.refusals.append(took)
    return body.get("reason", "")


def load_again(world, gone, back):
    """"Load the page again" has the focus: Return alone brings the page back."""
    world.xdotool("windowactivate", "--sync", world.window)  # the window, not a widget in it
    world.keys("Return")
    return gone.wait("the page loaded again from the notice", back)


def page_comes_back_writing(world, shots):
    # Slow enough that the page can end and come back while the card is written.
    card, before = slow_write_under_way(world, shots, "page-back-writing", "writing")
    gone = Gone(world)
    line = end_page(world)
    expect(line.get("reloaded") is True, f"the page was not loaded again: {line}")
    state = gone.wait("the page back on the running write",
                      lambda s: s["page"] == "write" and (s["writing"] or s["written"] or s["error"]))
    shots("back-writing")
    expect(state["writing"] or state["written"], f"the running write is not shown: {state}")
    state = gone.wait("the write's end", lambda s: not s["writing"] and (s["written"] or s["error"]))
    shots("write-end")
    expect(state["written"] and state["error"] is None, f"the write's end: {state}")
    expect(state["status"] == "Card written", f"status: {state['status']}")
    check_written_card(world, card, before, encrypted=False)
    print(f"    /state refused in {max(gone.refusals or [0]):.2f} s at most "
          f"({len(gone.refusals)} refusals)", flush=True)


def page_comes_back(world, shots):
    page_comes_back_idle(world, shots)
    page_comes_back_writing(world, shots)




def write_under_way(world, shots, name, remote=True):
    """A write of the release that must still be downloaded, held by its server past the first
    MiB: the card's path and what it held before. Without `remote`, no tailnet key is minted
    between the download and the flash job."""
    disk, card = world.make_card()
    before = read(card)
    world.seed_settings(settings_for(world, board="radxa-zero3w"))
    world.launch(name)
    choose_everything(world, disk, shots)
    if not remote:
        ok(world.action("set", remoteAccess=False), "set access")
    wait_state(world, "ready", lambda s: s["canFlash"], timeout=20)
    ok(world.action("flash"), "flash")
    wait_state(world, "the write's download",
               lambda s: phase_of(s) == "downloading" and s["progress"]["progress"], timeout=60)
    shots("downloading")
    return card, before


def on_write_step(state):
    return state["page"] == "write" and (state["writing"] or state["written"] or state["error"])


def written_to_the_end(world, gone, shots, card, before, remote=True):
    state = gone.wait("the write's end", lambda s: not s["writing"] and (s["written"] or s["error"]),
                      timeout=180)
    shots("write-end")
    expect(state["written"] and state["error"] is None, f"the write's end: {state}")
    expect(state["status"] == "Card written", f"status: {state['status']}")
    if remote:
        check_written_card(world, card, before, encrypted=False)
        return
    check_image_on_card(world, card, before)
    with boot_files(card) as fat:
        user_data = (mtype(fat, "user-data") or b"").decode()
        expect(f"hostname: {HOSTNAME}\n" in user_data, f"user-data: {user_data!r}")


def page_back_downloading(world, shots):
    """Ended during the write's download, and once more there: the write goes on from the page
    that comes back, on the Write step, and the card is written."""
    card, before = write_under_way(world, shots, "page-back-downloading")
    try:
        gone = Gone(world)
        line = end_page(world)
        expect(line.get("reloaded") is True, f"the page was not loaded again: {line}")
        state = gone.wait("the page back on the write's download",
                          lambda s: on_write_step(s) and s["writing"])
        shots("back-downloading")
        expect(phase_of(state) == "downloading" and state["status"] == "Writing in progress",
               f"the write is not shown in its download: {state}")
        reason = give_up(world, gone, shots, lambda s: on_write_step(s) and s["writing"])
        expect(reason.startswith(f"{GIVEN_UP} The card for {HOSTNAME} is not being written yet: "
                                 "its image is downloading") and
               reason.endswith("The write goes on once you load the page again."),
               f"the notice during the download: {reason}")
        state = load_again(world, gone, lambda s: on_write_step(s) and s["writing"])
        expect(phase_of(state) == "downloading", f"the write after the notice: {state}")
        world.release_slow_downloads(True)
        written_to_the_end(world, gone, shots, card, before)
    finally:
        world.release_slow_downloads(False)


def page_back_unpacking(world, shots):
    """Ended while the downloaded image is unpacked (the application held to a twentieth of a
    core, so that the unpack lasts): the write goes on to the card."""
    card, before = write_under_way(world, shots, "page-back-unpacking", remote=False)
    images = os.path.join(world.home, ".cache", "com.vexmora.flasher", "images")
    gone = Gone(world)
    try:
        with world.slow_process(world.app.pid, share=0.05) as slowed:
            expect(slowed, "this kernel has no CPU controller to slow the unpack with")
            world.release_slow_downloads(True)
            partial = wait_for("the image's unpack",
                               lambda: glob.glob(os.path.join(images, "*.img.partial")) or None,
                               timeout=180, interval=0.05)[0]
            during = []
            line = end_page(world, lambda: during.append(os.path.exists(partial)))
        expect(during == [True], "the unpack ended before the page did")
        expect(line.get("reloaded") is True, f"the page was not loaded again: {line}")
    finally:
        world.release_slow_downloads(False)
    gone.wait("the page back on the write", on_write_step, timeout=60)
    shots("back-unpacking")
    written_to_the_end(world, gone, shots, card, before, remote=False)
