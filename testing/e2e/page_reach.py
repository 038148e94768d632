"""The page over a long day and for every reader: an image cache emptied under a running window,
200 % text and page zoom in the smallest window, and the desktop's "Reduce animations"."""

import glob
import os
import time

from world import IMAGE_NAME, LEAST_WAIT, Failure, wait_for
from servers import HEADSCALE_API_KEY
from scenarios import (CARET_PIXELS, DESTRUCTIVE, HOSTNAME, MINIMUM_WINDOW, PRIMARY,
                       check_written_card, differ, expect, first_write, flash_and_wait,
                       main_button_box, ok, on_screen, patches, pixel, primary_button, read,
                       save_look, settings_for,
                       settled, shrink_to_minimum, wait_state, contrast, key_requests)


def image_requests(world):
    return [r for r in world.requests_since_launch() if r["path"].endswith("/" + IMAGE_NAME)]


def cache_cleared(world, shots):
    """A verified write; then the image cache's files removed, as a disk cleaner or a user freeing
    space does; then the same release written again in the same window: the page asks for the
    image again, the release server serves it again, and the second card is written and verified."""
    disk, card = first_write(world, shots, "cache-cleared")
    folders = glob.glob(os.path.join(world.home, ".cache", "*", "images"))
    expect(len(folders) == 1, f"no single image cache folder: {folders}")
    removed = sorted(os.listdir(folders[0]))
    expect(IMAGE_NAME in removed, f"the image is not in the cache: {removed}")
    for name in removed:
        os.unlink(os.path.join(folders[0], name))
    print(f"    removed from the image cache: {', '.join(removed)}", flush=True)
    asked = len(image_requests(world))

    disk, card = world.make_card()
    before = read(card)
    ok(world.action("goto", page="storage"), "goto storage")
    wait_state(world, "the second card in the target list",
               lambda s: disk in [d["path"] for d in s["disks"]], timeout=20)
    ok(world.action("set", disk=disk), "set the second disk")
    state, phases = flash_and_wait(world, shots)
    expect(state["written"] and state["error"] is None,
           f"the write after the cache was emptied failed: {state['error']}")
    check_written_card(world, card, before, encrypted=False)
    expect(len(image_requests(world)) > asked, "the release server was not asked for the image again")
    expect(os.path.exists(os.path.join(folders[0], IMAGE_NAME)), "the image is not back in the cache")
    print(f"    phases of the second write: {sorted(p for p in phases if p)}", flush=True)


def blocked_storage(world, disk):
    """The Storage step with the card chosen (the erase warning) and the write button pressed with
    issues left (the issue list), as the screen shows it."""
    ok(world.action("goto", page="storage"), "goto storage")
    wait_state(world, "the card in the target list",
               lambda s: disk in [d["path"] for d in s["disks"]], timeout=30)
    ok(world.action("set", disk=disk), "set disk")
    state = wait_state(world, "issues left", lambda s: s["problems"] and s["disk"] == disk)
    on_screen(world)
    before = settled(world)
    x, y = primary_button(world)
    world.click(x, y)
    expect(world.state()["page"] == "storage", "the write button with issues left the step")
    # The press scrolls the issue list into view; on a busy machine the window can hold still a
    # while before it does, so the look that counts is one with the list or the warning in it.
    try:
        wait_for("the issue list or the erase warning above the buttons",
                 lambda: pane_lines(world.pixels())[2], timeout=30, interval=0.5)
    except TimeoutError:
        world.screenshot("storage-no-issue-list")
        raise
    return settled(world, before), state


def pane_lines(image):
    """The write button's top, the line above the buttons straight above it, and the patches of
    the destructive colour (the issue list, the erase warning) above that line and at the
    window's right edge."""
    width, height, _ = image
    box = main_button_box(image)  # the write button
    if not box:
        return None, None, [], []
    x0, y0, x1, _ = box
    x = (x0 + x1) // 2
    # The line above the buttons, straight above the write button: the pane's margin is not
    # where the sidebar ends once the page is zoomed, and a Back button wrapped above the write
    # button sits at the left.
    # A few pixels up: the button's rounded, smoothed edge is neither it nor the footer.
    under = pixel(image, x, y0 - 4)
    top = y0 - 4
    while top > 0 and contrast(pixel(image, x, top), under) < 1.15:
        top -= 1
    marked = [p for p in patches(image, DESTRUCTIVE, 40) if p[4] >= 8]
    return top, y0, [p for p in marked if p[3] < top], [p for p in marked if p[2] >= width - 2]


def pane_figures(world, image, what):
    """The button in the window, the line above the buttons, and the destructive text (the issue
    list and the erase warning) in the scrolling area above it; nothing destructive at the
    window's right edge."""
    primary_button(world)  # whole in the window
    top, button, above, at_edge = pane_lines(image)
    expect(above, f"{what}: no issue list or erase warning above the buttons")
    expect(not at_edge, f"{what}: destructive text at the right edge")
    return top, button


def frames(image, colour, tolerance, least_width):
    """The boxes drawn in one colour on the screen, (x0, y0, x1, y1, top, bottom): a hollow patch
    of the colour at least `least_width` wide, and whether its top and its bottom row are each mostly
    that colour. A box cut by the window's edge, or covered in part by what holds still over it,
    has lost one of them."""
    width, _, px = image

    def near(x, y):
        i = (y * width + x) * 3
        return all(abs(px[i + k] - colour[k]) <= tolerance for k in range(3))
    found = []
    for x0, y0, x1, y1, count in patches(image, colour, tolerance):
        if x1 - x0 < least_width or y1 - y0 < 8:
            continue
        # Rounded corners: the rows are looked at between them.
        xs = range(x0 + 12, x1 - 12)
        top, bottom = (sum(near(x, y) for x in xs) >= 0.6 * len(xs) for y in (y0, y1))
        # A frame, not a filled patch (a button).
        if count < 0.5 * (x1 - x0 + 1) * (y1 - y0 + 1):
            found.append((x0, y0, x1, y1, top, bottom))
    return found


# The erase warning's border: the destructive colour at half strength over the page.
WARNING_BORDER = tuple((a + b) // 2 for a, b in zip(DESTRUCTIVE, (13, 14, 17)))


def what_shows(image):
    """Whether a look holds the whole chosen card, the erase warning's top and its bottom."""
    card = any(top and bottom for *_, top, bottom in frames(image, PRIMARY, 40, 200))
    text = [p for p in patches(image, DESTRUCTIVE, 40) if p[4] >= 8]
    warning = [(top, bottom) for x0, y0, x1, y1, top, bottom in frames(image, WARNING_BORDER, 30, 200)
               if any(x0 < p[0] and p[2] < x1 and y0 < p[1] and p[3] < y1 for p in text)]
    return card, any(t for t, _ in warning), any(b for _, b in warning)


KEPT_PLACE_PIXELS = 2


def chosen_card_rows(image):
    """The rows of the chosen card's frame when it is whole on the screen."""
    return [(y0, y1) for _, y0, _, y1, top, bottom in frames(image, PRIMARY, 40, 200) if top and bottom]


def card_keeps_place(world, spare, what):
    """Another card plugged in, one the list shows above the chosen card, while the chosen card is
    whole on the screen: the chosen card keeps its place there."""
    before = chosen_card_rows(settled(world))
    expect(before, f"{what}: the chosen card is no longer whole on the screen")
    world.plug(spare, True)
    wait_state(world, "the other card in the target list",
               lambda s: spare in [d["path"] for d in s["disks"]], timeout=30)
    image = settled(world)
    save_look(world, image, f"large-text-{what.replace(' ', '-')}-card-plugged-in")
    after = chosen_card_rows(image)
    # A row's height at 200 % text is no whole number of pixels, and the scroll position the
    # step keeps is: Debian 13's WebKitGTK 2.54 lands a pixel off. A card pushed down moves by a
    # row (144 px).
    kept = len(after) == len(before) and all(
        abs(a0 - b0) <= KEPT_PLACE_PIXELS and abs(a1 - b1) <= KEPT_PLACE_PIXELS
        for (a0, a1), (b0, b1) in zip(after, before))
    expect(kept, f"{what}: a card plugged in above moved the chosen card from rows"
                 f" {before} to {after}")
    print(f"    {what}: a card plugged in above the chosen one left it at rows {after}", flush=True)


def write_when_seen(world, disk, what, card_shown=None):
    """Presses the write button of a ready Storage step until the write starts, looking at the
    window until it holds still before each press: the write must not start before the whole
    chosen card, the erase warning's top and its bottom have been on the screen (a warning
    taller than the step is seen in parts). `card_shown` runs before the first press with the
    whole chosen card on the screen. Cancels the write again."""
    seen, presses = [False, False, False], []
    for press in range(1, 7):
        looks = []
        settled(world, looks=looks)
        if card_shown and chosen_card_rows(looks[-1]):
            card_shown()
            card_shown = None
            settled(world, looks=looks)
        seen = [any(s) for s in zip(seen, *map(what_shows, looks))]
        presses.append(tuple(seen))
        save_look(world, looks[-1], f"large-text-{what.replace(' ', '-')}-press-{press}")
        x, y = primary_button(world)
        world.click(x, y)
        try:
            wait_state(world, "the write under way",
                       lambda s: s["writing"] or s["written"] or s["error"], timeout=3, probe=True)
            break
        except TimeoutError:
            continue
    else:
        raise Failure(f"{what}: six presses of the write button did not start the write: {presses}")
    print(f"    {what}: the write started at press {press}; seen before each press (the whole card,"
          f" the erase warning's top, its bottom): {presses}", flush=True)
    expect(card_shown is None, f"{what}: the write started before the chosen card was whole on the"
                               " screen at rest")
    # The page's presses scroll at once, so every place it rests at between two presses is in
    # the looks.
    for part, was_seen in zip(("the whole chosen card", "the erase warning's top",
                               "the erase warning's bottom"), seen):
        expect(was_seen, f"{what}: the write started before {part} was on the screen: {presses}")
    answer = world.action("cancel")
    expect(answer.get("ok") or answer.get("reason") == "Nothing is being written", f"cancel: {answer}")
    wait_state(world, "the write stopped", lambda s: not s["writing"], timeout=60)
    return press


DESKTOP_TEXT_200 = {"GDK_DPI_SCALE": "2"}  # GTK's font scale, as a desktop's large text sets it


def large_text(world, shots):
    """The desktop's text at 200 % (GTK's font scale, which WebKitGTK turns into a zoom of the
    whole page: the page follows it), in the default window (1280 x 800: 640 x 400 CSS px) and in
    the smallest (900 x 620): the write starts only once the chosen card and the erase warning have
    both been whole on the screen; with issues left, the issue list and the warning sit in the
    step's scrolling area above the buttons, the write button is whole in the window and nothing
    reaches the right edge."""
    # The list shows the cards in the order of their device numbers: the one made first, pulled
    # out until it is plugged in, comes above the one written.
    spare, _ = world.make_card()
    disk, _ = world.make_card()
    spare, disk = sorted((spare, disk), key=lambda d: int(d.removeprefix("/dev/loop")))
    world.plug(spare, False)
    ready = settings_for(world, remoteAccess=True, authKey=HEADSCALE_API_KEY, sshMode="disabled",
                         hostname=HOSTNAME)
    heights = {}
    for name, overrides in (("text-100", None), ("text-200", DESKTOP_TEXT_200)):
        world.seed_settings(ready)
        world.launch(name, overrides=overrides)
        world.xdotool("windowactivate", "--sync", world.window)
        world.xdotool("mousemove", "--window", world.window, "20", "20")
        wait_state(world, "the releases", lambda s: "0.5.0" in s["versions"])
        on_screen(world)
        x0, y0, x1, y1 = main_button_box(settled(world))
        heights[name] = y1 - y0 + 1
    ratio = heights["text-200"] / heights["text-100"]
    print(f"    the main button is {heights['text-100']} px high at the desktop's usual text and"
          f" {heights['text-200']} px at 200 % ({ratio:.2f} times)", flush=True)
    expect(1.7 <= ratio <= 2.3, f"the page does not follow the desktop's text size: {heights}")

    ok(world.action("goto", page="storage"), "goto storage")
    wait_state(world, "the card in the target list",
               lambda s: disk in [d["path"] for d in s["disks"]], timeout=30)
    ok(world.action("set", disk=disk), "set disk")
    wait_state(world, "ready to write", lambda s: s["canFlash"], timeout=20)
    shots("storage-text-200-1280x800")
    write_when_seen(world, disk, "1280x800 at 200 % text",
                    card_shown=lambda: card_keeps_place(world, spare, "1280x800 at 200 % text"))

    # Fight mode without a key: two issues block the write.
    world.seed_settings(settings_for(world, fightMode=True, authKey=""))
    world.launch("text-200-smallest", overrides=DESKTOP_TEXT_200)
    world.xdotool("windowactivate", "--sync", world.window)
    shrink_to_minimum(world)
    wait_state(world, "the releases", lambda s: "0.5.0" in s["versions"])
    image, _ = blocked_storage(world, disk)
    shots("storage-text-200-900x620-blocked")
    top, button = pane_figures(world, image, "200 % text at 900x620")
    print(f"    200 % text at {MINIMUM_WINDOW[0]}x{MINIMUM_WINDOW[1]}: the step scrolls in {top} px"
          f" above the buttons (button at {button} px), with the issue list or the erase warning"
          f" in it", flush=True)
    ok(world.action("set", fightMode=False, authKey=HEADSCALE_API_KEY, sshMode="disabled",
                    hostname=HOSTNAME), "set what the write needs")
    wait_state(world, "ready to write", lambda s: s["canFlash"], timeout=20)
    shots("storage-text-200-900x620")
    write_when_seen(world, disk, "900x620 at 200 % text")


GTK_SETTINGS = "[Settings]\ngtk-enable-animations=false\n"


def moves_once_shown(world, shown, most=8):
    """Looks at the window, from the first that has moved on from `shown` (the window at rest
    before) until two in a row are alike, at most `most` of them: whether each changed from the
    one before. A turning spinner changes every look; a new screen's first frames may change a
    few."""
    deadline = time.monotonic() + LEAST_WAIT
    last = world.pixels()
    while not differ(last, shown, CARET_PIXELS):
        if time.monotonic() > deadline:
            raise Failure("the window kept its screen after the write began")
        last = world.pixels()
    moves = []
    while len(moves) < most - 1 and (not moves or moves[-1]):
        now = world.pixels()
        moves.append(differ(now, last, 0))
        last = now
    return moves


def spins(world):
    """Waits until two looks in a row differ (the spinner turning), or the write has ended."""
    last = [world.pixels()]

    def turned():
        now = world.pixels()
        moved = differ(now, last[0], 20)
        last[0] = now
        return moved or not world.state()["writing"]
    wait_for("the spinner to turn", turned, timeout=30, interval=0.2)


def reduced_motion(world, shots):
    """The running write's "Starting…" screen, held while its tailnet key is minted: its spinner
    turns, and holds still once the desktop asks for reduced motion (GTK's
    gtk-enable-animations, which WebKit hands the page as prefers-reduced-motion)."""
    disk, card = world.make_card()
    before = read(card)
    image = world.user_file(os.path.join(world.home, "own.img"), world.image, 0o644)
    gtk = os.path.join(world.home, ".config", "gtk-3.0")
    ini = os.path.join(gtk, "settings.ini")
    try:
        for reduce in (False, True):
            if reduce:
                os.makedirs(gtk, exist_ok=True)
                world.user_file(ini, GTK_SETTINGS.encode(), 0o644)
                os.chown(gtk, world.user.pw_uid, world.user.pw_gid)
            world.seed_settings(settings_for(world, useLocalImage=True, localImagePath=image,
                                             remoteAccess=True, authKey=HEADSCALE_API_KEY,
                                             sshMode="disabled", hostname=HOSTNAME))
            world.hold_minting(True)
            name = "reduced-motion" if reduce else "full-motion"
            try:
                world.launch(name)
                ok(world.action("goto", page="storage"), "goto storage")
                wait_state(world, "the card in the target list",
                           lambda s: disk in [d["path"] for d in s["disks"]], timeout=30)
                ok(world.action("set", disk=disk), "set disk")
                wait_state(world, "ready", lambda s: s["canFlash"], timeout=20)
                asked = key_requests(world)
                shown = settled(world)
                ok(world.action("flash"), "flash")
                wait_for("the key request", lambda: key_requests(world) > asked, timeout=60)
                requested = time.monotonic()
                for attempt in range(3):
                    # The looks come first: the held request's own limit runs from when it came,
                    # and on a starved machine every look and screenshot takes seconds.
                    if reduce:
                        moves = moves_once_shown(world, shown)
                    else:
                        spins(world)
                    if world.state()["writing"]:
                        if reduce:
                            expect(not all(moves),
                                   f"the Starting screen moves under reduced motion (looks {moves})")
                        shots(f"starting-{name}")
                        if world.action("cancel").get("ok") is True:
                            state = wait_state(world, "the write to stop",
                                               lambda s: not s["writing"], timeout=30)
                            if state["status"] == "Write stopped":
                                break
                    # The held key request met its own limit on a starved machine before the
                    # looks or the Cancel came: the write ended on its own, and what the looks
                    # saw was its end. Only looks taken while the key is awaited count, and only
                    # a write that the Cancel stopped.
                    now = world.state()
                    why = (f"{now['status']!r}, {now['error']!r}, "
                           f"{time.monotonic() - requested:.0f} s after the key request")
                    if attempt == 2:
                        raise Failure(f"the write ended before its looks and its Cancel, three"
                                      f" times; the last: {why}")
                    print(f"    the write ended before its looks and its Cancel ({why}): again",
                          flush=True)
                    wait_state(world, "the write's end", lambda s: not s["writing"], timeout=30)
                    shown = settled(world)
                    asked = key_requests(world)
                    ok(world.action("flash"), "flash again")
                    wait_for("the key request again", lambda: key_requests(world) > asked,
                             timeout=60)
                    requested = time.monotonic()
            finally:
                world.hold_minting(False)
            print(f"    {name}: the spinner {'holds still' if reduce else 'turns'}", flush=True)
    finally:
        if os.path.exists(ini):
            os.unlink(ini)
        os.unlink(image)
    expect(read(card) == before, "a cancelled write changed the card")
