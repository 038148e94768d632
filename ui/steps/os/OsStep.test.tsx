import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import type { Board, Release } from "../../bridge/types";
import { osIssues } from "./rules";
import { modelLabel, osImageTitle } from "./boards";
import { OsStep, type OsValues } from "./OsStep";

afterEach(cleanup);

const b = (id: string, name: string, maker: string, extra: Partial<Board> = {}): Board => ({
  id, name, maker, detail: "RK3588", builtinWifi: true, beta: false, tested: true, ...extra,
});
const boards: Board[] = [
  b("rpi", "Raspberry Pi", "Raspberry Pi", { detail: "Pi 3, 4, 5 and Zero 2 W" }),
  b("orangepi5", "Orange Pi 5", "Orange Pi", { beta: true }),
  b("orangepi5-plus", "Orange Pi 5 Plus", "Orange Pi", { beta: true, builtinWifi: false }),
  b("rock-5a", "Radxa ROCK 5A", "Radxa", { beta: true, tested: false }),
  b("rock-5b", "Radxa ROCK 5B", "Radxa"),
];
const rel = (version: string, prerelease = false): Release => ({
  version, prerelease, created_at: "2026-03-01T00:00:00Z",
  image: { filename: `vexmora-${version}.img.xz`, extension: "xz", size: 1_200_000_000, uncompressed_size: null, download_url: "u", checksum_url: "c" },
});

function show(overrides: Partial<OsValues> = {}) {
  const values: OsValues = {
    boards, chosenBoard: null, sourceKind: "vexmora", release: null, releases: [], releasesLoading: false, releaseError: null,
    retryReleases: null, releasesRetrying: false, localFileName: null, statusLine: null, ...overrides,
  };
  const props = { values, onChange: vi.fn(), onPickFile: vi.fn(), onNext: vi.fn() };
  const issues = (activeMaker: string | null) =>
    osIssues({ sourceKind: values.sourceKind, localImagePath: values.localFileName, boards, chosenBoard: values.chosenBoard, activeMaker, release: values.release, releasesLoading: values.releasesLoading, pickFile: props.onPickFile });
  render(<OsStep {...props} issues={issues} />);
  return props;
}
const issues = () => within(screen.getByTestId("step-problems")).getAllByRole("listitem").map((li) => li.textContent);

describe("board picker", () => {
  it("shows makers in list order with their line and Beta pill", () => {
    show();
    const makers = within(screen.getByRole("group", { name: "Board" })).getAllByRole("button");
    expect(makers.map((m) => m.textContent)).toEqual([
      "Raspberry PiPi 3, 4, 5 and Zero 2 W",
      "Orange PiBeta2 models",
      "Radxa2 models",
    ]);
    // A screen reader reads each card as words.
    const named = (name: string) => within(screen.getByRole("group", { name: "Board" })).getByRole("button", { name });
    expect(["Raspberry Pi, Pi 3, 4, 5 and Zero 2 W", "Orange Pi, beta, 2 models", "Radxa, 2 models"].map(named)).toEqual(makers);
    expect(screen.queryByRole("group", { name: "Model" })).toBeNull();
  });

  it("a maker with one board is chosen in one click; several ask for the model", () => {
    const props = show();
    fireEvent.click(screen.getByRole("button", { name: /Raspberry Pi/ }));
    expect(props.onChange).toHaveBeenCalledWith({ board: boards[0] });
    fireEvent.click(screen.getByRole("button", { name: /Radxa/ }));
    const models = within(screen.getByRole("group", { name: "Model" })).getAllByRole("button");
    expect(models.map((m) => m.getAttribute("data-board"))).toEqual(["rock-5a", "rock-5b"]);
    expect(models[0].textContent).toBe("ROCK 5ARK3588Built-in WiFi");
    expect(screen.getByRole("button", { name: "ROCK 5A, RK3588, Built-in WiFi" })).toBe(models[0]);
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    expect(issues()).toEqual(["Choose the Radxa model"]);
    fireEvent.click(models[1]);
    expect(props.onChange).toHaveBeenLastCalledWith({ board: boards[4] });
  });

  it("a board of another maker than the one looked at counts as not chosen", () => {
    show({ chosenBoard: boards[4], release: rel("0.4.0"), releases: [rel("0.4.0")] });
    expect(document.querySelector("[data-board=rock-5b]")!.getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByText("Vexmora OS for Radxa ROCK 5B (recommended)")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /Orange Pi/ }));
    expect(screen.getByText("Choose a board to see its releases")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    expect(issues()).toEqual(["Choose the Orange Pi model"]);
  });

  it.each([
    [boards[1], "Orange Pi 5"],
    [boards[2], "Orange Pi 5 Plus"],
    [boards[3], "ROCK 5A"],
    [b("bpi-m7", "Banana Pi BPI-M7", "Banana Pi"), "BPI-M7"],
  ])("model label of %s", (board, label) => expect(modelLabel(board)).toBe(label));
});

describe("image choice", () => {
  it.each([
    [{ chosenBoard: null }, "Choose a board to see its releases"],
    [{ releasesLoading: true }, "Loading…"],
    [{ releaseError: "No releases available." }, "No releases available."],
    [{ release: rel("0.4.0-beta.2", true), releases: [rel("0.4.0-beta.2", true)] }, "0.4.0-beta.2 · beta · vexmora-0.4.0-beta.2.img.xz · 1.2 GB"],
    [{ release: rel("0.4.0-rc.1", true), releases: [rel("0.4.0-rc.1", true)] }, "0.4.0-rc.1 · pre-release · vexmora-0.4.0-rc.1.img.xz · 1.2 GB"],
    [{}, "No release"],
  ])("release line %#", (overrides, line) => {
    show({ chosenBoard: boards[4], ...overrides });
    expect(screen.getByText(line)).toBeTruthy();
  });

  it("a release list that failed can be asked for again", () => {
    const retryReleases = vi.fn();
    const text = "Failed to fetch releases: the release server at https://r.example sent nothing for 20 s; check this computer's internet connection, or try again";
    show({ chosenBoard: boards[4], releaseError: text, retryReleases });
    expect(screen.getByText(text)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(retryReleases).toHaveBeenCalledTimes(1);
    cleanup();
    show({ chosenBoard: boards[4], releaseError: text, retryReleases, releasesRetrying: true });
    expect((screen.getByRole("button", { name: "Trying again…" }) as HTMLButtonElement).disabled).toBe(true);
    cleanup();
    show({ chosenBoard: boards[4] });
    expect(screen.queryByRole("button", { name: "Try again" })).toBeNull();
  });

  it("title is recommended only for a stable release", () => {
    expect(osImageTitle(null, null)).toBe("Vexmora OS");
    expect(osImageTitle(boards[4], rel("1.0.0-rc.1", true))).toBe("Vexmora OS for Radxa ROCK 5B");
  });

  it("the version menu lists every release and picks one", () => {
    const releases = [rel("0.5.0-beta.1", true), rel("0.4.0"), rel("0.3.0")];
    const props = show({ chosenBoard: boards[4], release: releases[1], releases });
    fireEvent.click(screen.getByRole("combobox", { name: "Vexmora OS version" }));
    const options = within(screen.getByRole("listbox")).getAllByRole("option");
    expect(options.map((o) => o.firstChild!.textContent)).toEqual(["0.5.0-beta.1 (latest) · beta", "0.4.0", "0.3.0"]);
    expect(options[1].getAttribute("aria-selected")).toBe("true");
    fireEvent.click(options[2]);
    expect(props.onChange).toHaveBeenCalledWith({ version: "0.3.0" });
  });

  it("the version menu is one Tab stop that the arrow keys, Home, End and typing move through", () => {
    const releases = Array.from({ length: 60 }, (_, i) => rel(`0.${Math.floor((79 - i) / 10)}.${(79 - i) % 10}`));
    const props = show({ chosenBoard: boards[4], release: releases[0], releases });
    const menu = screen.getByRole("combobox", { name: "Vexmora OS version" });
    const active = () => document.getElementById(menu.getAttribute("aria-activedescendant") ?? "")?.firstChild?.textContent;
    const key = (k: string) => fireEvent.keyDown(menu, { key: k });
    key("ArrowDown");
    expect(menu.getAttribute("aria-expanded")).toBe("true");
    expect(active()).toBe("0.7.9 (latest)");
    key("ArrowDown");
    key("ArrowDown");
    expect(active()).toBe("0.7.7");
    key("ArrowUp");
    expect(active()).toBe("0.7.8");
    key("End");
    expect(active()).toBe("0.2.0");
    key("Home");
    expect(active()).toBe("0.7.9 (latest)");
    key("0");
    key(".");
    key("4");
    expect(active()).toBe("0.4.9");
    expect(screen.getAllByRole("option").filter((o) => o.tabIndex >= 0 || o.hasAttribute("tabindex"))).toEqual([]);
    key("Enter");
    expect(props.onChange).toHaveBeenCalledWith({ version: "0.4.9" });
    expect(screen.queryByRole("listbox")).toBeNull();
    key("ArrowDown");
    key("Escape");
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(props.onChange).toHaveBeenCalledTimes(1);
  });

  it.each([
    [boards[3], "Radxa ROCK 5A support is in beta: the image is built and checked, but hasn't been tested on real hardware yet."],
    [boards[1], "Orange Pi 5 support is in beta. It has been tested on real hardware."],
  ])("beta note for %s", (board, text) => {
    show({ chosenBoard: board });
    expect(screen.getByText(text)).toBeTruthy();
  });

  it("status line and beta note belong to the release choice only", () => {
    show({ chosenBoard: boards[3], sourceKind: "local", localFileName: "custom.img", statusLine: "Downloaded — ready to write." });
    expect(screen.queryByTestId("image-status")).toBeNull();
    expect(screen.queryByText(/support is in beta/)).toBeNull();
    expect(screen.getByRole("button", { name: /Use custom .img/ }).textContent).toContain("custom.img");
  });

  it("the custom image always opens the picker; a missing file is the step's issue", () => {
    const props = show({ sourceKind: "local" });
    fireEvent.click(screen.getByRole("button", { name: /Use custom .img/ }));
    expect(props.onPickFile).toHaveBeenCalledTimes(1);
    expect(props.onChange).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    expect(issues()).toEqual(["Choose the image file to write"]);
    fireEvent.click(screen.getByRole("button", { name: /Vexmora OS/ }));
    expect(props.onChange).toHaveBeenCalledWith({ sourceKind: "vexmora" });
  });
});
