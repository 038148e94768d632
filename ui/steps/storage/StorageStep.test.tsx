import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import type { Board, DiskInfo } from "../../bridge/types";
import { derivedSettings } from "../../testing/fixtures";
import { fitsBoard, pickTarget, writeIssues, type WriteIssueInput } from "./rules";
import { cloudLinkText, StorageStep, type CloudLink, type StorageStepProps, type StorageValues } from "./StorageStep";

afterEach(cleanup);

const rock5b: Board = { id: "rock-5b", name: "Radxa ROCK 5B", maker: "Radxa", detail: "RK3588", builtinWifi: false, beta: false, tested: true };
const rpi: Board = { id: "rpi", name: "Raspberry Pi", maker: "Raspberry Pi", detail: "Pi 3, 4, 5 and Zero 2 W", builtinWifi: true, beta: false, tested: true };
const disk = (path: string, name: string, size: number, extra: Partial<DiskInfo> = {}): DiskInfo => ({
  path, name, size, size_human: `${size / 1e9} GB`, removable: true, mounted: false, mount_points: [], ...extra,
});
const sd = disk("/dev/sdb", "SD Card (SD)", 32e9, { mounted: true, mount_points: ["/media/a", "/media/b"] });
const small = disk("/dev/sdc", "Old card", 4e9);
const rk356x = { ...disk("usb:rk356x", "RK3566/RK3568 board on USB, built-in storage", 0), size_human: "—" };
const rk3588 = { ...disk("usb:rk3588", "RK3588 board on USB, built-in storage", 0), size_human: "—" };
const signedIn: CloudLink = { account: "me@example.com", on: true, sameDrone: false, usb: false };

// The step as FlasherApp hands it over: target and issues follow the same rules.
function show(o: { board?: Board | null; targets?: DiskInfo[]; chosen?: string; required?: number | null; running?: string[]; cloud?: Partial<CloudLink>; loading?: boolean } = {}) {
  const board = o.board === undefined ? rock5b : o.board;
  const targets = o.targets ?? [];
  const fitting = targets.filter((t) => fitsBoard(t, board));
  const target = pickTarget(fitting, o.chosen ?? "");
  const required = o.required === undefined ? 8e9 : o.required;
  const info = fitting.find((t) => t.path === target);
  const issueInput = {
    imageChosen: true, target, fittingCount: fitting.length, board, tooSmall: required !== null && !!info && info.size > 0 && info.size < required,
    settings: derivedSettings(), restore: [], goToStep: vi.fn(),
  } satisfies WriteIssueInput;
  const values: StorageValues = {
    board, runningBoards: o.running ?? [], targets, targetsLoading: o.loading ?? false, target, requiredBytes: required,
    summary: [
      { label: "Image", value: "Vexmora OS 0.4.0 for Radxa ROCK 5B", step: 1 },
      { label: "Remote access", value: "No key", warn: true, fromBackup: true, step: 3 },
    ],
    cloudLink: { ...signedIn, usb: target.startsWith("usb:"), ...o.cloud },
  };
  const props: StorageStepProps = {
    values, onChange: vi.fn(), issues: writeIssues(issueInput), signIn: <button type="button">Sign in with Google</button>,
    onBack: vi.fn(), onChangeStep: vi.fn(), onWrite: vi.fn(),
  };
  const view = render(<StorageStep {...props} />);
  // The same step again, with what the next poll or the user changed.
  const again = (patch: Partial<StorageValues>) => view.rerender(<StorageStep {...props} values={{ ...values, ...patch }} />);
  return Object.assign(props, { again });
}
const cards = () => screen.queryAllByRole("button", { pressed: undefined }).filter((b) => b.hasAttribute("aria-pressed"));
const row = (label: string) => screen.getAllByTestId("summary-row").find((r) => r.firstChild!.textContent === label)!;
const issues = () => {
  fireEvent.click(screen.getByRole("button", { name: /Flash SD Card|Write to/ }));
  return within(screen.getByTestId("step-problems")).getAllByRole("listitem").map((li) => li.textContent);
};

describe("target list", () => {
  it.each([
    [rock5b, true, "Scanning for storage devices…"],
    [rock5b, false, "Insert an SD card, or connect the board in flashing mode, and it'll show up here."],
    [rpi, false, "Insert an SD card and it'll show up here."],
  ])("empty list for %s (loading %s)", (board, loading, text) => {
    show({ board, loading });
    expect(screen.getByText(text)).toBeTruthy();
  });

  it("a board of the other family is shown, disabled and explained; the USB help stays", () => {
    const props = show({ targets: [sd, rk356x] });
    const [card, board] = cards();
    expect(card.getAttribute("aria-pressed")).toBe("true");
    expect(card.textContent).toBe("SD Card (SD)32 GB · /dev/sdbMounted as /media/a, /media/b");
    expect((board as HTMLButtonElement).disabled).toBe(true);
    expect(board.textContent).toContain("This is a RK3566/RK3568 board; the image is for the Radxa ROCK 5B");
    expect(screen.getByTestId("usb-help").textContent).toContain("No SD card? Write straight to the board over USB");
    expect(screen.getByText("Waiting for the Radxa ROCK 5B in flashing mode…")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe(
      "Erase SD Card (SD) · 32 GB?Everything on /dev/sdb is overwritten. This cannot be undone. You'll be asked for your password before the write starts — stay nearby.",
    );
    fireEvent.click(screen.getByRole("button", { name: "Flash SD Card" }));
    expect(props.onWrite).toHaveBeenCalledTimes(1);
  });

  it("a matching board is named after the chosen board and labels the write", () => {
    show({ targets: [rk3588], running: ["usb-1"] });
    expect(cards()[0].textContent).toBe("Radxa ROCK 5B, built-in storage—");
    expect(screen.queryByTestId("usb-help")).toBeNull();
    expect(screen.getByRole("button", { name: "Write to Radxa ROCK 5B" })).toBeTruthy();
    expect(row("Target").textContent).toBe("TargetRadxa ROCK 5B, built-in storage (USB)");
    expect(screen.getByRole("alert").textContent).toContain("Replace everything on the Radxa ROCK 5B's built-in storage?");
  });

  it("a running board changes the help's heading", () => {
    show({ targets: [sd], running: ["usb-1"] });
    expect(screen.getByTestId("usb-help").textContent).toContain("Your Radxa board is connected, but it's running its own system");
  });

  it("without a board every USB entry fits under its own name", () => {
    show({ board: null, targets: [rk356x] });
    expect(cards()[0].textContent).toBe("RK3566/RK3568 board on USB, built-in storage—");
    expect(screen.getByRole("button", { name: "Write to board" })).toBeTruthy();
    expect(row("Target").textContent).toBe("Targetboard, built-in storage (USB)");
  });

  it("cards of one name and size differ by their path; the erase warning sits beside the write button", () => {
    const twin = { ...sd, mounted: false, name: "Unknown Device" };
    show({ targets: [twin, { ...twin, path: "/dev/loop4" }], chosen: "/dev/loop4" });
    expect(cards().map((c) => c.textContent)).toEqual(["Unknown Device32 GB · /dev/sdb", "Unknown Device32 GB · /dev/loop4"]);
    const write = screen.getByRole("button", { name: "Flash SD Card" });
    const warning = screen.getByTestId("erase-warning");
    expect(warning.textContent).toContain("Everything on /dev/loop4 is overwritten.");
    // Just above the buttons, holding still there while the window has room.
    const notes = screen.getByTestId("step-footer-notes");
    expect(notes.contains(warning)).toBe(true);
    expect(notes.getAttribute("data-stuck")).toBe("true");
    expect(notes.nextElementSibling).toBeNull();
    expect(notes.parentElement!.nextElementSibling).toBe(write.closest("footer"));
  });

  it("two fitting cards ask where to write", () => {
    show({ targets: [sd, { ...sd, path: "/dev/sdd", name: "USB stick" }] });
    expect(screen.getByText("Pick where to write.")).toBeTruthy();
    expect(row("Target").textContent).toBe("TargetNothing selected yet");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(issues()).toEqual(["Pick where to write"]);
  });

  it("an only fitting card that is too small is selected, disabled and blocks the write", () => {
    show({ targets: [small] });
    const [card] = cards();
    expect(card.getAttribute("aria-pressed")).toBe("true");
    expect((card as HTMLButtonElement).disabled).toBe(true);
    expect(card.textContent).toContain("Too small for this image");
    expect(issues()).toEqual(["This card is too small for the image — insert a bigger one"]);
  });

  it("a local image is never too small", () => {
    show({ targets: [small], required: null });
    expect(screen.queryByText("Too small for this image")).toBeNull();
  });

  it.each([
    [rock5b, "Insert an SD card or connect the board in flashing mode"],
    [rpi, "Insert an SD card"],
  ])("nothing to write to with %s", (board, issue) => {
    show({ board });
    expect(issues()).toEqual([issue]);
  });
});

describe("what will be written", () => {
  it("rows link back to their step; marks and warnings show", () => {
    const props = show({ targets: [sd] });
    const remote = row("Remote access");
    expect(remote.textContent).toBe("Remote access, from backup, No keyChange");
    expect(within(remote).getByText("No key").className).toContain("text-destructive");
    fireEvent.click(screen.getByRole("button", { name: "Change Image" }));
    expect(props.onChangeStep).toHaveBeenCalledWith(1);
    expect(within(row("Target")).queryByText("Change")).toBeNull();
  });

  it.each<[Partial<CloudLink>, string]>([
    [{ account: null }, "Off · sign in to link it to your account"],
    [{ usb: true, sameDrone: true }, "Off · connect it from its device page"],
    [{ sameDrone: true }, "Keeps the link from the backup"],
    [{}, "Links to me@example.com on first start"],
    [{ on: false }, "Off"],
  ])("cloud text %j", (link, text) => expect(cloudLinkText({ ...signedIn, ...link })).toBe(text));

  it("signed out offers the sign-in; signed in a switch that follows the link", () => {
    show({ targets: [sd], cloud: { account: null } });
    expect(within(row("Vexmora Cloud")).getByRole("button", { name: "Sign in with Google" })).toBeTruthy();
    expect(screen.queryByRole("switch")).toBeNull();
    cleanup();
    const props = show({ targets: [sd] });
    const link = screen.getByRole("switch", { name: "Link to Vexmora Cloud" });
    expect(link.getAttribute("aria-checked")).toBe("true");
    fireEvent.click(link);
    expect(props.onChange).toHaveBeenCalledWith({ cloudLink: false });
  });

  it("a USB target or a same-drone restore disables the switch and shows it off", () => {
    show({ targets: [rk3588] });
    const link = screen.getByRole("switch", { name: "Link to Vexmora Cloud" }) as HTMLButtonElement;
    expect([link.disabled, link.getAttribute("aria-checked")]).toEqual([true, "false"]);
    cleanup();
    show({ targets: [sd], cloud: { sameDrone: true } });
    expect((screen.getByRole("switch") as HTMLButtonElement).disabled).toBe(true);
    expect(row("Vexmora Cloud").textContent).toContain("Keeps the link from the backup");
  });
});

describe("the write button", () => {
  // Where things sit in the window, by test id or tag: the step scrolls between 0 and 400, the
  // heading holds still above 80, and the notes with the erase warning do not hold still.
  function layout(rects: Record<string, [number, number]>) {
    const at = (e: Element) => (e.getAttribute("aria-pressed") === "true" ? "card" : (e.getAttribute("data-testid") ?? e.tagName.toLowerCase()));
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      const [top, bottom] = rects[at(this)] ?? [0, 0];
      return { top, bottom, left: 0, right: 600, width: 600, height: bottom - top, x: 0, y: top, toJSON: () => ({}) };
    });
    const scrolled: number[] = [];
    HTMLElement.prototype.scrollBy = function (options?: ScrollToOptions | number) {
      scrolled.push(typeof options === "object" ? (options.top ?? 0) : 0);
    } as HTMLElement["scrollBy"];
    return scrolled;
  }
  afterEach(() => {
    vi.restoreAllMocks();
    delete (HTMLElement.prototype as Partial<HTMLElement>).scrollBy;
  });
  const press = () => fireEvent.click(screen.getByRole("button", { name: "Flash SD Card" }));

  it.each<[string, Record<string, [number, number]>, number[]]>([
    // 200 % text: the card above the scrolled body, the warning in view; both fit in one look.
    ["the card scrolled away", { "step-scroll": [0, 400], header: [0, 80], card: [-60, 0], "erase-warning": [150, 250] }, [-148]],
    // Page zoom: the card under the heading that holds still, the warning in view.
    ["the card under the heading", { "step-scroll": [0, 400], header: [0, 80], card: [50, 110], "erase-warning": [280, 380] }, [-38]],
  ])("with %s, the first press brings them into view and only the next one writes", (_, rects, scrolls) => {
    const scrolled = layout(rects);
    const props = show({ targets: [sd] });
    screen.getByTestId("step-footer-notes").setAttribute("data-stuck", "false");
    press();
    expect(props.onWrite).not.toHaveBeenCalled();
    expect(scrolled).toEqual(scrolls);
    // Where the scroll put them.
    Object.assign(rects, { card: [80, 140], "erase-warning": [290, 390] });
    press();
    expect(props.onWrite).toHaveBeenCalledTimes(1);
  });

  // Another card plugged in or pulled out while the user looks at the chosen one or the warning.
  it.each<[string, Record<string, [number, number]>, Record<string, [number, number]>, number[]]>([
    ["a card above the chosen one", { card: [150, 210], "erase-warning": [220, 320] }, { card: [218, 278], "erase-warning": [288, 388] }, [68]],
    ["the chosen card moved up by the new list", { card: [218, 278], "erase-warning": [288, 388] }, { card: [150, 210], "erase-warning": [220, 320] }, [-68]],
    ["a card above, the chosen one scrolled away", { card: [-60, 0], "erase-warning": [150, 250] }, { card: [8, 68], "erase-warning": [218, 318] }, [68]],
    ["a card below the chosen one", { card: [150, 210], "erase-warning": [220, 320] }, { card: [150, 210], "erase-warning": [288, 388] }, []],
    ["a card while neither is in view", { card: [-300, -240], "erase-warning": [500, 600] }, { card: [-232, -172], "erase-warning": [568, 668] }, []],
  ])("%s: what the user looks at keeps its place", (_, before, after, scrolls) => {
    const rects: Record<string, [number, number]> = { "step-scroll": [0, 400], header: [0, 80], ...before };
    const scrolled = layout(rects);
    const props = show({ targets: [sd, small], chosen: sd.path, required: null });
    screen.getByTestId("step-footer-notes").setAttribute("data-stuck", "false");
    fireEvent.scroll(screen.getByTestId("step-scroll"));
    Object.assign(rects, after);
    props.again({ targets: [disk("/dev/sda", "Card reader", 16e9), sd, small] });
    expect(scrolled).toEqual(scrolls);
    expect(props.onChange).not.toHaveBeenCalled();
  });

  it("choosing another card scrolls nothing", () => {
    const rects: Record<string, [number, number]> = { "step-scroll": [0, 400], header: [0, 80], card: [150, 210], "erase-warning": [220, 320] };
    const scrolled = layout(rects);
    const props = show({ targets: [sd, small], chosen: sd.path, required: null });
    fireEvent.scroll(screen.getByTestId("step-scroll"));
    rects.card = [218, 278];
    props.again({ target: small.path, targets: [disk("/dev/sda", "Card reader", 16e9), sd, small] });
    expect(scrolled).toEqual([]);
  });

  it("card and warning too far apart for one look: each is brought into view, then it writes", () => {
    const rects: Record<string, [number, number]> = { "step-scroll": [0, 300], header: [0, 80], card: [-100, 0], "erase-warning": [500, 600] };
    const scrolled = layout(rects);
    const props = show({ targets: [sd] });
    screen.getByTestId("step-footer-notes").setAttribute("data-stuck", "false");
    press();
    expect(scrolled).toEqual([-188]);
    Object.assign(rects, { card: [80, 180], "erase-warning": [680, 780] });
    press();
    expect(scrolled).toEqual([-188, 488]);
    // The card has been seen; it need not be in view again.
    Object.assign(rects, { card: [-400, -300], "erase-warning": [180, 280] });
    expect(props.onWrite).not.toHaveBeenCalled();
    press();
    expect(props.onWrite).toHaveBeenCalledTimes(1);
  });

  it("a warning taller than the step is brought into view part by part, then it writes", () => {
    const rects: Record<string, [number, number]> = { "step-scroll": [0, 300], header: [0, 80], card: [80, 140], "erase-warning": [150, 600] };
    const scrolled = layout(rects);
    const props = show({ targets: [sd] });
    screen.getByTestId("step-footer-notes").setAttribute("data-stuck", "false");
    // Each time the next unseen part to the top, under a line of what was read.
    press();
    expect(scrolled).toEqual([196]);
    Object.assign(rects, { card: [-116, -56], "erase-warning": [-46, 404] });
    press();
    expect(scrolled).toEqual([196, 196]);
    Object.assign(rects, { card: [-312, -252], "erase-warning": [-242, 208] });
    expect(props.onWrite).not.toHaveBeenCalled();
    press();
    expect(props.onWrite).toHaveBeenCalledTimes(1);
  });
});
