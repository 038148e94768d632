import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { focusField, issueSettleMs, problemsTitle, StepFrame, stuckParts, type Issue } from "./blocks";
import { Sidebar, type StepNumber } from "./Sidebar";
import { installLabel } from "./UpdateBanner";
import { setConsent } from "./consent";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "../bridge/queries";
import { installFakeBackend, type FakeBackend } from "../testing/fakeBackend";

let backend: FakeBackend | undefined;
afterEach(() => {
  cleanup();
  backend?.uninstall();
  backend = undefined;
});

describe("step frame", () => {
  it("titles the problem list by its count", () => {
    expect(problemsTitle(1)).toBe("Fix this to continue");
    expect(problemsTitle(3)).toBe("Fix these 3 things to continue");
  });

  it("blocks Next while issues exist, shows and focuses them, and hides them once fixed", () => {
    const next = vi.fn();
    const blocked = vi.fn();
    function Frame() {
      const [issues, setIssues] = useState<Issue[]>([{ message: "Enter a hostname", fix: () => setIssues([]) }]);
      return <StepFrame heading="Network" next={{ label: "Next", onClick: next, problems: issues, onBlocked: blocked }} />;
    }
    render(<Frame />);
    expect(screen.queryByTestId("step-problems")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    expect(next).not.toHaveBeenCalled();
    expect(blocked).toHaveBeenCalledTimes(1);
    const list = screen.getByTestId("step-problems");
    expect(document.activeElement).toBe(list);
    expect(screen.getByRole("alert", { name: "Fix this to continue" })).toBe(list);
    expect(screen.getByText("Fix this to continue").id).toBe("step-problems-title");
    fireEvent.click(screen.getByRole("button", { name: "Enter a hostname" }));
    expect(screen.queryByTestId("step-problems")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    expect(next).toHaveBeenCalledTimes(1);
  });

  it("the list, an alert, changes its text only once the issues have held still, not at every key", async () => {
    vi.useFakeTimers();
    let setIssues: (messages: string[]) => void = () => {};
    function Frame() {
      const [messages, set] = useState(["Enter a hostname"]);
      setIssues = set;
      // A fresh list at every render, as the steps make it.
      const issues = messages.map((message) => ({ message, fix: () => {} }));
      return <StepFrame heading="Network" next={{ label: "Next", onClick: () => {}, problems: issues }} />;
    }
    render(<Frame />);
    // What an alert reads out: its text at each change.
    const heard: string[] = [];
    let last = "";
    const listen = () => {
      const text = screen.queryByTestId("step-problems")?.textContent ?? "";
      if (text !== last && text !== "") heard.push(text);
      last = text;
    };
    const settle = async () => {
      await act(async () => vi.advanceTimersByTime(issueSettleMs));
      listen();
    };
    const type = async (messages: string[]) => {
      act(() => setIssues(messages));
      await act(async () => vi.advanceTimersByTime(200));
      listen();
    };
    // Before any blocked attempt nothing is shown.
    await type(["Shorten the hostname to 63 characters or fewer"]);
    await settle();
    expect(heard).toEqual([]);
    // A blocked attempt shows the list at once and moves the focus to it.
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    listen();
    const list = screen.getByRole("alert");
    expect(document.activeElement).toBe(list);
    // Keys that change the issues, then a pause: the list changes once, to what they settled on.
    await type(["Enter a hostname"]);
    await type(["Enter a hostname", "Enter the WiFi password"]);
    await type(["Enter the WiFi password"]);
    await settle();
    // Keys that leave the issues as they were: nothing more.
    await type(["Enter the WiFi password"]);
    await settle();
    // Fixed: the list goes at once. Broken again: it returns once the issues hold still.
    await type([]);
    expect(screen.queryByRole("alert")).toBeNull();
    await type(["Enter a"]);
    await type(["Enter a hostname"]);
    await settle();
    // Another blocked attempt: the current issues at once, and the focus.
    act(() => setIssues(["Enter a hostname", "Enter the WiFi password"]));
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    listen();
    expect(document.activeElement).toBe(screen.getByRole("alert"));
    vi.useRealTimers();
    expect(heard).toEqual([
      "Fix this to continueShorten the hostname to 63 characters or fewer",
      "Fix this to continueEnter the WiFi password",
      "Fix this to continueEnter a hostname",
      "Fix these 2 things to continueEnter a hostnameEnter the WiFi password",
    ]);
  });

  it("a refused Next brings the first invalid field and what is wrong with it into view above the list", async () => {
    // The smallest window: the list holds still above the buttons, over the field's error text.
    const rects: Record<string, [number, number]> = { "step-scroll": [0, 500], header: [0, 100], "step-footer-notes": [380, 500], name: [400, 436], "name-help": [440, 460] };
    const rect = vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      const [top, bottom] = rects[this.id || this.getAttribute("data-testid") || this.tagName.toLowerCase()] ?? [0, 0];
      return { top, bottom, left: 0, right: 600, width: 600, height: bottom - top, x: 0, y: top, toJSON: () => ({}) };
    });
    const scrollBy = vi.fn();
    HTMLElement.prototype.scrollBy = scrollBy;
    render(
      <StepFrame heading="Network" next={{ label: "Next", onClick: () => {}, problems: [{ message: "Enter a hostname" }] }}>
        <input id="name" aria-invalid="true" aria-describedby="name-help" />
        <p id="name-help">Enter a hostname to continue.</p>
      </StepFrame>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    expect(document.activeElement).toBe(screen.getByRole("alert"));
    await vi.waitFor(() => expect(scrollBy).toHaveBeenCalledTimes(1));
    // The help's bottom (460) to 8 pixels above the list's top (380).
    expect(scrollBy.mock.calls[0][0]).toMatchObject({ top: 88 });
    rect.mockRestore();
    delete (HTMLElement.prototype as Partial<HTMLElement>).scrollBy;
  });

  it.each([
    // room, heading, issue list and notice, least body: what holds still
    ["the default text at the smallest window", 548, 100, 230, 160, { header: true, extras: true }],
    ["a long issue list beside the erase warning", 548, 100, 310, 160, { header: false, extras: true }],
    ["large text with nothing above the buttons", 475, 200, 0, 320, { header: false, extras: false }],
    ["an issue list taller than the room it would leave", 548, 100, 400, 160, { header: true, extras: false }],
    ["a short window with nothing above the buttons", 250, 100, 0, 160, { header: false, extras: false }],
    ["200 % text with the issue list and the erase warning", 475, 200, 652, 320, { header: false, extras: false }],
  ])("holds still what leaves the body its room: %s", (_, room, header, extras, least, stuck) => {
    expect(stuckParts(room, header, extras, least)).toEqual(stuck);
  });

  it("at 200 % text the heading, the issue list and the warning scroll with the body; the buttons stay", () => {
    // The sizes the page measures at 200 % text in the smallest window (900 x 620).
    const sizes: Record<string, number> = { "step-scroll": 475, header: 200, "step-footer-notes": 652 };
    const sizeOf = (e: Element) => sizes[e.getAttribute("data-testid") ?? e.tagName.toLowerCase()] ?? 0;
    const heights = vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(function (this: HTMLElement) {
      return sizeOf(this);
    });
    const clients = vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
      return sizeOf(this);
    });
    document.documentElement.style.fontSize = "32px";
    const observed: ((entries: unknown[]) => void)[] = [];
    window.ResizeObserver = class {
      constructor(callback: (entries: unknown[]) => void) {
        observed.push(callback);
      }
      observe() {}
      unobserve() {}
      disconnect() {}
    } as unknown as typeof ResizeObserver;
    try {
      render(
        <StepFrame
          heading="Storage"
          back={{ onClick: () => {} }}
          next={{ label: "Flash SD Card", onClick: () => {}, problems: [{ message: "Pick where to write" }] }}
          notice={<p>Erase the card?</p>}
        >
          <p>Cards</p>
        </StepFrame>,
      );
      fireEvent.click(screen.getByRole("button", { name: "Flash SD Card" }));
      const area = screen.getByTestId("step-scroll");
      const notes = screen.getByTestId("step-footer-notes");
      expect(area.querySelector("header")!.getAttribute("data-stuck")).toBe("false");
      expect(notes.getAttribute("data-stuck")).toBe("false");
      expect(area.contains(screen.getByTestId("step-problems"))).toBe(true);
      // The buttons are outside what scrolls, and carry the line above them themselves.
      const footer = screen.getByRole("button", { name: "Flash SD Card" }).closest("footer")!;
      expect(area.contains(footer)).toBe(false);
      expect(footer.className).toContain("border-t");
      // A larger window: the heading and the notes hold still again, and the focus keeps clear of them.
      sizes["step-scroll"] = 1200;
      act(() => observed.forEach((callback) => callback([])));
      expect(area.querySelector("header")!.getAttribute("data-stuck")).toBe("true");
      expect(notes.getAttribute("data-stuck")).toBe("true");
      expect(area.style.scrollPaddingTop).toBe("200px");
      expect(area.style.scrollPaddingBottom).toBe("652px");
      expect(footer.className).not.toContain("border-t");
    } finally {
      heights.mockRestore();
      clients.mockRestore();
      document.documentElement.style.fontSize = "";
      delete (window as { ResizeObserver?: unknown }).ResizeObserver;
    }
  });

  it("focusField focuses the element on the next turn and ignores a missing one", async () => {
    vi.useFakeTimers();
    render(<input id="hostname" />);
    focusField("nowhere")();
    focusField("hostname")();
    expect(document.activeElement).not.toBe(document.getElementById("hostname"));
    await act(async () => vi.runAllTimers());
    expect(document.activeElement).toBe(document.getElementById("hostname"));
    vi.useRealTimers();
  });

  it.each([
    [false, "smooth"],
    [true, "auto"],
  ])("focusField scrolls to the field, at once under reduced motion (%s)", async (reduce, behavior) => {
    vi.useFakeTimers();
    const scrolled = vi.fn();
    Element.prototype.scrollIntoView = scrolled;
    window.matchMedia = ((query: string) => ({ matches: reduce && query === "(prefers-reduced-motion: reduce)" })) as unknown as typeof window.matchMedia;
    try {
      render(<input id="hostname" />);
      focusField("hostname")();
      await act(async () => vi.runAllTimers());
      expect(scrolled).toHaveBeenCalledWith({ behavior, block: "center" });
    } finally {
      delete (Element.prototype as Partial<Element>).scrollIntoView;
      delete (window as Partial<Window>).matchMedia;
      vi.useRealTimers();
    }
  });
});

describe("sidebar", () => {
  function renderSidebar(step: StepNumber, writing: boolean, onSelectStep = vi.fn(), onToggleFleet = vi.fn()) {
    backend = installFakeBackend({ "plugin:app|version": "0.3.10" });
    render(
      <QueryClientProvider client={createQueryClient()}>
        <Sidebar
          step={step}
          maxStep={step}
          writing={writing}
          fleet={null}
          onSelectStep={onSelectStep}
          onToggleFleet={onToggleFleet}
          diagnostics={false}
          onSetDiagnostics={() => {}}
          status="Configure your device"
        />
      </QueryClientProvider>,
    );
  }

  it("offers only earlier steps, and nothing while writing", async () => {
    const select = vi.fn();
    renderSidebar(4, false, select);
    const enabled = (name: string) => !(screen.getByRole("button", { name: new RegExp(name) }) as HTMLButtonElement).disabled;
    expect(["Operating system", "Network", "Access", "Storage", "Write"].map(enabled)).toEqual([true, true, true, false, false]);
    // Steps done read as words; the step numbers and check marks are not read.
    const steps = within(screen.getByRole("navigation", { name: "Setup steps" }));
    const named = (name: string) => steps.getByRole("button", { name });
    expect(["Operating system, done", "Network, done", "Access, done", "Storage", "Write"].map(named)).toEqual(steps.getAllByRole("button"));
    fireEvent.click(screen.getByRole("button", { name: /Network/ }));
    expect(select).toHaveBeenCalledWith(2);
    expect(await screen.findByText("v0.3.10")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Diagnostics off" })).toBeTruthy();
    cleanup();
    renderSidebar(4, true);
    expect(["Operating system", "Devices", "Cloud cards"].map(enabled)).toEqual([false, false, false]);
  });
});

describe("update banner and consent", () => {
  it("shows a percentage only once a length is known", () => {
    expect(installLabel(0, null)).toBe("Downloading…");
    expect(installLabel(10, 0)).toBe("Downloading…");
    expect(installLabel(0, 200)).toBe("Downloading 0%");
    expect(installLabel(101, 200)).toBe("Downloading 51%");
    expect(installLabel(500, 200)).toBe("Downloading 100%");
  });

  it("sends telemetry_enabled only after a stored yes", async () => {
    backend = installFakeBackend();
    const sent = () => backend!.callsOf("track");
    await setConsent(async () => true, true);
    await setConsent(async () => false, true);
    await setConsent(async () => true, false);
    await new Promise((r) => setTimeout(r, 0));
    expect(sent()).toEqual([{ event: "telemetry_enabled", props: {} }]);
  });
});
