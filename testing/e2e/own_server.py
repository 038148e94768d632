"""A release server and package repository of one's own, built by the README's example block
itself, so the text and what works cannot part."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import urllib.request

from world import IMAGE_NAME, free_port, run, wait_for
from scenarios import (check_written_card, choose_everything, expect, flash_and_wait, read,
                       settings_for)

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
MARKER = "<!-- own-image-server -->"


def readme_example():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    found = re.search(re.escape(MARKER) + r"\n```sh\n(.*?)^```$", text, re.S | re.M)
    expect(found, f"README.md has no shell block after {MARKER}")
    return found.group(1)


def build_tree(world, server):
    """Runs the README's block as a reader would, in an empty folder, on the suite's own image and
    daemon package; answers the tree it made."""
    folder = tempfile.mkdtemp(dir=world.work)
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "SERVER": server,
           "IMAGE": os.path.join(world.files, IMAGE_NAME), "DEB": world.deb}
    made = subprocess.run(["bash", "-euo", "pipefail", "-c", readme_example()], cwd=folder,
                          env=env, capture_output=True, text=True)
    expect(made.returncode == 0, f"the README's example failed:\n{made.stdout}{made.stderr}")
    tree = os.path.join(folder, "srv")
    run("chmod", "-R", "a+rX", folder)
    return tree


def own_image_server(world, shots):
    """The README's tree behind Python's static file server is the only release server and
    package repository: the card gets the image and the daemon package from it."""
    port = free_port()
    server = f"http://127.0.0.1:{port}"
    tree = build_tree(world, server)
    static = world.spawn("own-image-server", [sys.executable, "-m", "http.server", "--bind",
                                              "127.0.0.1", "--directory", tree, str(port)])
    try:
        wait_for("the static server", lambda: urllib.request.urlopen(
            f"{server}/", timeout=2).status == 200)
        disk, card = world.make_card()
        before = read(card)
        world.seed_settings(settings_for(world))
        nowhere = f"http://127.0.0.1:{free_port()}"
        world.launch("own-image-server", overrides={
            "VEXMORA_FLASHER_RELEASES_STABLE": server,
            "VEXMORA_FLASHER_RELEASES_STAGING": nowhere,
            "VEXMORA_FLASHER_RELEASES_DEVELOPMENT": nowhere,
            "VEXMORA_FLASHER_PACKAGE_REPOSITORY": f"{server}/vexmorad"})
        choose_everything(world, disk, shots)
        state, _ = flash_and_wait(world, shots)
        expect(state["written"] and state["error"] is None, f"the write failed: {state['error']}")
        check_written_card(world, card, before, encrypted=False)
        elsewhere = [r["path"] for r in world.requests_since_launch()
                     if r["path"].endswith("releases.json") or r["path"].startswith("/files/")]
        expect(not elsewhere, f"images or packages came from the suite's server: {elsewhere}")
    finally:
        if static.poll() is None:
            os.killpg(static.pid, signal.SIGTERM)
            static.wait()
    with open(os.path.join(world.work, "own-image-server.log"), errors="replace") as f:
        served = f.read()
    for path in (f"/images/{IMAGE_NAME}.sha256", f"/images/{IMAGE_NAME}",
                 "/vexmorad/dists/stable/main/binary-arm64/Packages",
                 "/vexmorad/pool/" + os.path.basename(world.deb)):
        expect(f'"GET {path} HTTP' in served, f"the own server was not asked for {path}:\n{served}")
