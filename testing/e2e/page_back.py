"""The page's web process ends under the running application, as a driver fault or the
out-of-memory killer ends it: the window loads its page again, which shows the write still
running and its end; the debug interface answers at once meanwhile; a page that keeps ending is
given up for a plain message."""

import json
import os
import signal
import time
import urllib.error
import urllib.request

from world import wait_for
from scenarios import (check_written_card, expect, ok, settings_for, settled,
                       slow_write_under_way, wait_state)

NO_ANSWER = "The Flasher window did not answer in time."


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

    def wait(self, what, pred):
        return wait_for(what, lambda: (lambda s: s if s is not None and pred(s) else None)(
            self.state()), interval=0.2)


def end_page(world):
    """Ends the page's web process with a signal, as the kernel does, and waits for the event
    log's line about it; answers that line."""
    ends_before = len(end_lines(world))
    pids = wait_for("the page's web process", lambda: web_processes(world) or None, timeout=30)
    expect(len(pids) == 1, f"more than one web process: {pids}")
    os.kill(pids[0], signal.SIGKILL)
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
    # Ended again soon after: given up for a message rather than loaded in a loop. A machine so
    # slow that a minute passed meanwhile loads it once more, and the next end is soon after.
    for _ in range(3):
        before = world.pixels()
        line = end_page(world)
        if line.get("reloaded") is False:
            break
        gone.wait("the page back", lambda s: s["page"] == "os")
    expect(line.get("reloaded") is False, f"a page ending again and again is loaded each time: {line}")
    settled(world, before)  # the message in place of the page's last frame
    shots("given-up")
    status, body, took = ask_state(world)
    expect(status == 503 and "not loaded again" in body.get("reason", ""),
           f"/state with the page given up: {status} {body}")
    gone.refusals.append(took)
    expect(not web_processes(world), "a web process was started again after giving up")
    print(f"    /state refused in {max(gone.refusals):.2f} s at most "
          f"({len(gone.refusals)} refusals)", flush=True)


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


