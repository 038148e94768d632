import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "../bridge/queries";
import type { BackupEntry, LocalTailscale, TailnetPeer } from "../bridge/types";
import { installFakeBackend, type FakeBackend } from "../testing/fakeBackend";
import { renderWizard } from "../testing/renderWizard";
import { DevicesView, type DevicesViewProps } from "./DevicesView";

let backend: FakeBackend;
afterEach(() => {
  cleanup();
  backend?.uninstall();
});

const peer = (hostName: string, extra: Partial<TailnetPeer> = {}): TailnetPeer => ({
  hostName, dnsName: `${hostName}.tail.ts.net`, os: "linux", online: true, ip: "100.64.0.1", sameTailnet: true, ...extra,
});
const tailnet = (peers: TailnetPeer[], extra: Partial<LocalTailscale> = {}): LocalTailscale => ({
  installed: true, running: true, name: "laptop", tailnet: "t", magicDnsSuffix: "tail.ts.net", controlUrl: "", selfHosted: false, peers, ...extra,
});
const backup = (id: string, hostname: string, created: string): BackupEntry => ({ id, hostname, created, card: null });

function show(answers: Record<string, unknown>, props: Partial<DevicesViewProps> = {}) {
  backend = installFakeBackend({ list_backups: [], track: null, ...answers });
  const all: DevicesViewProps = {
    backgroundBackups: false,
    onFlashCard: vi.fn(),
    onRestore: vi.fn(),
    switchBackgroundBackups: vi.fn(async () => true),
    onDeclineBackgroundBackups: vi.fn(),
    ...props,
  };
  render(
    <QueryClientProvider client={createQueryClient()}>
      <DevicesView {...all} />
    </QueryClientProvider>,
  );
  return all;
}
const tracked = () => backend.callsOf("track").map((t) => [t.event, t.props]);

describe("DevicesView device area", () => {
  it.each([
    ["an unanswered tailnet", () => new Promise(() => {}), "Checking Tailscale…", null],
    ["no Tailscale", tailnet([], { installed: false }), "Tailscale isn't installed on this computer, so there is no tailnet to look at.", "Get Tailscale"],
    ["Tailscale signed out", tailnet([], { running: false }), "Tailscale isn't signed in on this computer. Sign in to see your devices.", "How to sign in"],
    ["no Linux peer online", tailnet([peer("mac", { os: "macOS" }), peer("old", { online: false, os: "Linux" })]), "1 offline.", "Why isn't my device here?"],
    ["an empty tailnet", tailnet([]), "Your tailnet has no other machines yet.", "Why isn't my device here?"],
  ])("shows %s without probing", async (_name, answer, text, button) => {
    show({ local_tailscale: answer });
    expect(await screen.findByText(text)).toBeTruthy();
    if (button) screen.getByRole("button", { name: button });
    expect(backend.callsOf("probe_devices")).toEqual([]);
  });

  it("opens the Tailscale documentation from the help button and flashes from the empty panel", async () => {
    const props = show({ local_tailscale: tailnet([]), "plugin:opener|open_url": null });
    fireEvent.click(await screen.findByRole("button", { name: "Why isn't my device here?" }));
    expect(backend.callsOf("plugin:opener|open_url")[0].url).toMatch(/^https:\/\/.+\/docs\/software\/tailscale$/);
    fireEvent.click(screen.getByRole("button", { name: "Flash a card" }));
    expect(props.onFlashCard).toHaveBeenCalled();
  });

  it("probes the online Linux peers and lists those that answer, with backup age and shared mark", async () => {
    let answer: (urls: string[]) => void = () => {};
    show({
      local_tailscale: tailnet([peer("hawk"), peer("guest", { sameTailnet: false }), peer("quiet", { os: "LINUX" }), peer("win", { os: "windows" })]),
      probe_devices: () => new Promise((resolve) => (answer = resolve)),
      list_backups: [backup("b2", "HAWK", new Date(Date.now() - 3 * 3_600_000).toISOString()), backup("b1", "hawk", "2020-01-01T00:00:00Z")],
    });
    expect(await screen.findByText("Looking for Vexmora devices…")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Refresh" }).hasAttribute("disabled")).toBe(true);
    expect(backend.callsOf("probe_devices")).toEqual([
      { urls: ["http://hawk.tail.ts.net", "http://guest.tail.ts.net", "http://quiet.tail.ts.net"] },
    ]);
    answer(["http://guest.tail.ts.net", "http://hawk.tail.ts.net"]);
    const hawk = within((await screen.findByText("hawk.tail.ts.net")).closest("[data-device]") as HTMLElement);
    expect(hawk.getByText("Backed up 3 hours ago")).toBeTruthy();
    expect(hawk.queryByRole("img", { name: "Shared from another tailnet" })).toBeNull();
    const guest = within(screen.getByText("guest.tail.ts.net").closest("[data-device]") as HTMLElement);
    expect(guest.getByText("Never backed up")).toBeTruthy();
    guest.getByRole("img", { name: "Shared from another tailnet" });
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    fireEvent.click(guest.getByRole("button", { name: "Copy guest.tail.ts.net" }));
    await waitFor(() => expect(writeText).toHaveBeenCalledWith("guest.tail.ts.net"));
    expect(screen.getByText("1 online machine did not answer as an Vexmora device.")).toBeTruthy();
    // Rows keep the peers' order, not the probe's.
    expect(Array.from(document.querySelectorAll("[data-device]"), (e) => e.getAttribute("data-device"))).toEqual([
      "hawk.tail.ts.net",
      "guest.tail.ts.net",
    ]);

    const tailnetAsks = backend.callsOf("local_tailscale").length;
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    await waitFor(() => expect(backend.callsOf("probe_devices").length).toBe(2));
    expect(backend.callsOf("local_tailscale").length).toBeGreaterThan(tailnetAsks);
  });

  it("shows a failed probe as no answering device with its candidates unanswered", async () => {
    show({ local_tailscale: tailnet([peer("a"), peer("b")]), probe_devices: () => Promise.reject("boom") });
    expect(await screen.findByText("No Vexmora device is answering right now.")).toBeTruthy();
    expect(screen.getByText("2 online machines did not answer as an Vexmora device.")).toBeTruthy();
  });

  it("backs a device up, refreshes the list, and shows a failure under the row", async () => {
    let outcome: () => unknown = () => backup("b9", "hawk", new Date().toISOString());
    show({
      local_tailscale: tailnet([peer("hawk")]),
      probe_devices: ["http://hawk.tail.ts.net"],
      backup_device: () => outcome(),
      open_device_window: null,
    });
    fireEvent.click(await screen.findByRole("button", { name: "Back up settings" }));
    expect(await screen.findByRole("button", { name: "Backed up" })).toBeTruthy();
    expect(backend.callsOf("backup_device")).toEqual([{ url: "http://hawk.tail.ts.net" }]);
    await waitFor(() => expect(backend.callsOf("list_backups").length).toBe(2));

    outcome = () => Promise.reject("This drone is already being backed up — wait for it to finish");
    fireEvent.click(screen.getByRole("button", { name: "Backed up" }));
    expect(await screen.findByText("This drone is already being backed up — wait for it to finish")).toBeTruthy();
    screen.getByRole("button", { name: "Back up settings" });

    fireEvent.click(screen.getByRole("button", { name: "Open" }));
    await waitFor(() => expect(backend.callsOf("open_device_window")).toEqual([{ url: "http://hawk.tail.ts.net", title: "hawk" }]));
    expect(tracked().map(([e]) => e)).toEqual(["device_backup", "device_backup", "device_open_from_list"]);
  });
});

describe("DevicesView saved backups", () => {
  const stored = [backup("20260301-hawk", "hawk", "2026-03-01T10:00:00Z"), backup("20260201-owl", "owl", "2026-02-01T10:00:00Z")];

  it("lists stored backups; Delete then Cancel sends nothing; Delete backup deletes and refetches", async () => {
    let fail = false;
    show({
      local_tailscale: tailnet([]),
      list_backups: stored,
      delete_backup: () => (fail ? Promise.reject(undefined) : null),
    });
    const row = within((await screen.findByText("owl")).closest("[data-backup-id]") as HTMLElement);
    expect(Array.from(document.querySelectorAll("[data-backup-id]"), (e) => e.getAttribute("data-backup-id"))).toEqual([
      "20260301-hawk",
      "20260201-owl",
    ]);
    fireEvent.click(row.getByRole("button", { name: "Delete the owl backup" }));
    fireEvent.click(row.getByRole("button", { name: "Cancel" }));
    expect(backend.callsOf("delete_backup")).toEqual([]);

    fireEvent.click(row.getByRole("button", { name: "Delete the owl backup" }));
    fireEvent.click(row.getByRole("button", { name: "Delete backup" }));
    await waitFor(() => expect(backend.callsOf("delete_backup")).toEqual([{ id: "20260201-owl" }]));
    await waitFor(() => expect(backend.callsOf("list_backups").length).toBe(2));
    row.getByRole("button", { name: "Delete the owl backup" });

    fail = true;
    fireEvent.click(row.getByRole("button", { name: "Delete the owl backup" }));
    fireEvent.click(row.getByRole("button", { name: "Delete backup" }));
    expect(await row.findByText("Couldn't delete the backup.")).toBeTruthy();
  });

  it("names each backup's sender and warns of one that is not the drone01 on the tailnet now", async () => {
    const real = peer("drone01");
    const twin = peer("drone01", { dnsName: "drone01-1.tail.ts.net" });
    show({
      local_tailscale: tailnet([real, twin]),
      probe_devices: [],
      list_backups: [
        { ...backup("i1", "drone01", "2026-03-02T10:00:00Z"), source: twin.dnsName },
        { ...backup("r1", "drone01", "2026-03-01T10:00:00Z"), source: real.dnsName },
        backup("o1", "owl", "2026-01-01T00:00:00Z"),
      ],
    });
    const row = async (id: string) => {
      await screen.findByText("owl");
      return within(document.querySelector(`[data-backup-id="${id}"]`) as HTMLElement);
    };
    (await row("i1")).getByText("drone01 — sent by drone01-1.tail.ts.net, not the drone01 on your tailnet now");
    (await row("r1")).getByText("From drone01.tail.ts.net");
    (await row("o1")).getByText("From this computer");
    expect(screen.getAllByText(/not the drone01 on your tailnet now/)).toHaveLength(1);
  });

  it("says whose background backups are not being saved and why, until one of them succeeds", async () => {
    const reason = "The drone's backup of 8.0 MiB does not fit its share of the backups folder (25.6 MiB while 5 drones keep backups on this computer) — it was not saved";
    let problems = [{ source: "hawk.tail.ts.net", hostname: "hawk", reason }];
    show({
      local_tailscale: tailnet([peer("hawk")]),
      probe_devices: ["http://hawk.tail.ts.net"],
      list_backup_problems: () => problems,
      backup_device: () => ((problems = []), backup("b9", "hawk", new Date().toISOString())),
    });
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe(`One drone's backups are not being saved` + `hawk (hawk.tail.ts.net): ${reason}`);

    fireEvent.click(await screen.findByRole("button", { name: "Back up settings" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    expect(backend.callsOf("list_backup_problems").length).toBe(2);
  });

  it("restores a stored backup through the wizard", async () => {
    const props = show({ local_tailscale: tailnet([]), list_backups: stored });
    const row = within((await screen.findByText("hawk")).closest("[data-backup-id]") as HTMLElement);
    fireEvent.click(row.getByRole("button", { name: "Restore onto a card" }));
    expect(props.onRestore).toHaveBeenCalledWith("20260301-hawk");
    await waitFor(() => expect(tracked()).toEqual([["backup_restore_from_list", {}]]));
  });

  it("says so when nothing is stored, and then offers no prompt", async () => {
    show({ local_tailscale: tailnet([]) }, { backgroundBackups: null });
    expect(await screen.findByText("No backups yet. Back up a device above to keep its settings.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Turn on" })).toBeNull();
  });

  it.each([
    ["Turn on", true],
    ["Not now", false],
  ])("the background-backups prompt answers %s", async (button, on) => {
    const props = show({ local_tailscale: tailnet([]), list_backups: stored }, { backgroundBackups: null });
    expect(await screen.findByText(/Keep backing up your drones in the background\? .* lives in the system tray\./)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: button }));
    if (on) {
      await waitFor(() => expect(props.switchBackgroundBackups).toHaveBeenCalledWith(true));
      expect(tracked()).toEqual([["background_backups", { on: true }]]);
    } else {
      expect(props.onDeclineBackgroundBackups).toHaveBeenCalled();
      expect(tracked()).toEqual([]);
    }
  });

  it("shows the switch's failure and keeps the switch usable", async () => {
    const switchBackgroundBackups = vi.fn(() => Promise.reject("could not register the login item"));
    show({ local_tailscale: tailnet([]) }, { backgroundBackups: false, switchBackgroundBackups });
    const toggle = await screen.findByRole("switch", { name: "Keep backing up drones in the background" });
    fireEvent.click(toggle);
    expect(await screen.findByText("could not register the login item")).toBeTruthy();
    expect(toggle.getAttribute("aria-checked")).toBe("false");
    expect(toggle.hasAttribute("disabled")).toBe(false);
    expect(tracked()).toEqual([["background_backups", { on: true }]]);
  });
});

describe("DevicesView inside the wizard", () => {
  it("turning the switch on without a tray stores true and explains what closing does", async () => {
    ({ backend } = renderWizard(
      { backgroundBackups: false },
      { local_tailscale: tailnet([]), list_boards: [], set_background_backups: false },
    ));
    fireEvent.click(await screen.findByRole("button", { name: "Devices" }));
    fireEvent.click(await screen.findByRole("switch", { name: "Keep backing up drones in the background" }));
    expect(await screen.findByText("No system tray here, so closing the window minimizes it instead.")).toBeTruthy();
    expect(backend.callsOf("set_background_backups")).toEqual([{ on: true }]);
    expect(backend.callsOf("update_settings")).toContainEqual({ patch: { backgroundBackups: true } });
    expect(screen.getByRole("switch", { name: "Keep backing up drones in the background" }).getAttribute("aria-checked")).toBe("true");
  });
});
