import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import type { BackupEntry, Board, TailnetPeer } from "../../bridge/types";
import { description, invalidFields } from "../../testing/a11y";
import { installFakeBackend, type FakeBackend } from "../../testing/fakeBackend";
import { networkIssues, type RestoreSelection } from "./rules";
import { NetworkStep, type NetworkChange, type NetworkValues } from "./NetworkStep";

let backend: FakeBackend;
beforeEach(() => {
  backend = installFakeBackend({
    allow_wifi_names: null,
    test_wifi: ({ ssid, password }: Record<string, unknown>) => {
      if (password === "wrong-pass") throw "Could not join home: wrong password";
      return `Joined ${ssid}.`;
    },
  });
});
afterEach(() => {
  cleanup();
  backend.uninstall();
});

const peer = (hostName: string, extra: Partial<TailnetPeer> = {}): TailnetPeer => ({
  hostName, dnsName: "", os: "linux", online: false, ip: "", sameTailnet: true, ...extra,
});
const rock: Board = { id: "rock-5b", name: "Radxa ROCK 5B", maker: "Radxa", detail: "RK3588", builtinWifi: false, beta: false, tested: true };
const card = { fightMode: false, passwordLogin: false, encryption: null, controlServer: "", tailnetNode: true };
const backups: BackupEntry[] = [
  { id: "f2", hostname: "falcon-01", created: "2026-02-02T10:00:00Z", card },
  { id: "a1", hostname: "alpha", created: "2026-02-01T10:00:00Z", card: null },
  { id: "f1", hostname: "falcon-01", created: "2026-01-01T10:00:00Z", card },
];

interface Start {
  hostname?: string;
  ssid?: string;
  password?: string;
  noWifi?: boolean;
  board?: Board | null;
  peers?: TailnetPeer[];
  backups?: BackupEntry[];
  restore?: RestoreSelection | null;
  suggestions?: string[];
}

function show(start: Start = {}) {
  const onRestore = vi.fn();
  const initial: NetworkValues = {
    board: start.board ?? null, ssid: start.ssid ?? "home", suggestions: start.suggestions ?? [], scanning: false,
    wifiPassword: start.password ?? "", showPassword: false, hostname: start.hostname ?? "vexmora-01", noWifi: start.noWifi ?? false,
    restore: start.restore ?? null, backups: start.backups ?? [], peers: start.peers ?? [],
  };
  function Harness() {
    const [v, setV] = useState(initial);
    const onChange = (patch: NetworkChange) => {
      if ("restore" in patch) onRestore(patch.restore);
      setV((prev) => ({ ...prev, ...patch }));
    };
    const issues = networkIssues({ noWifi: v.noWifi, ssid: v.ssid, password: v.wifiPassword, hostname: v.hostname });
    return <NetworkStep values={v} onChange={onChange} issues={issues} onRescan={vi.fn()} onBack={vi.fn()} onNext={vi.fn()} />;
  }
  render(<Harness />);
  return { onRestore };
}
const type = (id: string, value: string) => fireEvent.change(document.getElementById(id)!, { target: { value } });
const help = () => screen.getByTestId("hostname-help").textContent;

describe("hostname", () => {
  it.each([
    ["", [], "Enter a hostname to continue."],
    ["  falcon-01 ", [], "Reachable at falcon-01.local"],
    ["Falcon-01", [], "Use lowercase letters, numbers, and hyphens only (e.g. falcon-01)."],
    ["falcon-", [], "Use lowercase letters, numbers, and hyphens only (e.g. falcon-01)."],
    ["f".repeat(63), [], `Reachable at ${"f".repeat(63)}.local`],
    ["f".repeat(64), [], "A hostname is at most 63 characters — this one has 64."],
    [`${"F".repeat(64)}`, [], "Use lowercase letters, numbers, and hyphens only (e.g. falcon-01)."],
    ["falcon-01", [peer("FALCON-01")], "falcon-01 is already on your tailnet — Tailscale will name this one falcon-01-1, so the address above won't be the one it answers on."],
    ["falcon-01", [peer("falcon-01", { sameTailnet: false })], "Reachable at falcon-01.local"],
  ])("%j with peers %j", (hostname, peers, text) => {
    show({ hostname, peers });
    expect(help()).toBe(text);
  });

  it("offers the next free name on a collision and takes it", () => {
    show({ hostname: "falcon-01", peers: [peer("falcon-01"), peer("Falcon-02"), peer("falcon-03", { sameTailnet: false })] });
    fireEvent.click(screen.getByRole("button", { name: "Use falcon-03" }));
    expect((document.getElementById("hostname") as HTMLInputElement).value).toBe("falcon-03");
    expect(help()).toBe("Reachable at falcon-03.local");
  });

  it.each([
    ["vexmora-07", true],
    ["falcon-07", false],
  ])("focusing %s selects it only when it is a proposal", (hostname, selects) => {
    show({ hostname });
    const input = document.getElementById("hostname") as HTMLInputElement;
    input.setSelectionRange(0, 0);
    fireEvent.focus(input);
    expect(input.selectionEnd === hostname.length && input.selectionStart === 0).toBe(selects);
  });

  it("a same-drone restore under the backup's own name does not collide", () => {
    show({ hostname: "falcon-01", peers: [peer("falcon-01")], backups, restore: { backup: "f2", sameDrone: true } });
    expect(help()).toBe("Reachable at falcon-01.local");
  });
});

describe("field descriptions", () => {
  it("each field's help or error line is its accessible description", () => {
    show({ ssid: "", password: "short", hostname: "f".repeat(64) });
    fireEvent.blur(document.getElementById("ssid")!);
    expect(invalidFields()).toEqual({
      ssid: "Enter the network the device joins on first boot — without it the device never comes online.",
      password: "A WiFi password is 8–63 characters — the device cannot join with this one.",
      hostname: "A hostname is at most 63 characters — this one has 64.",
    });
    type("password", "");
    type("hostname", "falcon-01");
    expect(invalidFields()).toEqual({ ssid: expect.any(String) });
    expect(description(document.getElementById("password")!)).toBe("Leave blank for an open network.");
    expect(description(document.getElementById("hostname")!)).toBe("Reachable at falcon-01.local");
  });
});

describe("WiFi", () => {
  it("sends allow_wifi_names once and tests the network with the typed values", async () => {
    show({ ssid: " home ", password: "wrong-pass" });
    const testButton = screen.getByRole("button", { name: "Test from this computer" });
    await act(async () => fireEvent.click(testButton));
    expect(backend.callsOf("allow_wifi_names")).toEqual([{}]);
    expect(backend.callsOf("test_wifi")).toEqual([{ ssid: "home", password: "wrong-pass" }]);
    const result = () => document.getElementById("wifi-test-result")!.textContent;
    expect(result()).toBe("Could not join home: wrong password");
    type("password", "right-pass");
    expect(result()).toMatch(/^Optional: joins this network/);
    await act(async () => fireEvent.click(testButton));
    expect(result()).toBe("Joined home.");
    type("password", "wrong-pass");
    expect(result()).toMatch(/^Optional: joins this network/);
    type("password", "right-pass");
    expect(result()).toBe("Joined home.");
  });

  // Disabled, the pressed button would drop the keyboard focus onto the document.
  it("a running test reads Testing…, keeps the focus on its button and takes no second press", async () => {
    let finish: (v: unknown) => void = () => {};
    backend.on("test_wifi", () => new Promise((resolve) => (finish = resolve)));
    show({ password: "right-pass" });
    const button = screen.getByRole("button", { name: "Test from this computer" }) as HTMLButtonElement;
    button.focus();
    fireEvent.click(button);
    expect(button.textContent).toBe("Testing…");
    expect([button.disabled, button.getAttribute("aria-disabled"), document.activeElement]).toEqual([false, "true", button]);
    fireEvent.click(button);
    expect(backend.callsOf("test_wifi")).toHaveLength(1);
    type("password", "other-pass");
    expect(button.textContent).toBe("Test from this computer");
    expect(button.getAttribute("aria-disabled")).toBe("true");
    await act(async () => finish("Joined home."));
    expect([button.getAttribute("aria-disabled"), document.activeElement]).toEqual([null, button]);
  });

  it("Rescan stays a focusable button while it scans and takes no press then", () => {
    const onRescan = vi.fn();
    render(
      <NetworkStep
        values={{ board: null, ssid: "home", suggestions: [], scanning: true, wifiPassword: "", showPassword: false, hostname: "vexmora-01", noWifi: false, restore: null, backups: [], peers: [] }}
        onChange={vi.fn()} issues={[]} onRescan={onRescan} onBack={vi.fn()} onNext={vi.fn()}
      />,
    );
    const button = screen.getByRole("button", { name: "Scanning…" }) as HTMLButtonElement;
    expect([button.disabled, button.getAttribute("aria-disabled")]).toEqual([false, "true"]);
    fireEvent.click(button);
    expect(onRescan).not.toHaveBeenCalled();
  });

  it("a short password is marked and blocks the test; show/hide toggles its dots", () => {
    show({ password: "1234567" });
    expect(screen.getByText("A WiFi password is 8–63 characters — the device cannot join with this one.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Test from this computer" }) as HTMLButtonElement).disabled).toBe(true);
    expect(document.getElementById("password")!.getAttribute("type")).toBe("password");
    fireEvent.click(screen.getByRole("button", { name: "Show password" }));
    expect(document.getElementById("password")!.getAttribute("type")).toBe("text");
    expect(screen.getByRole("button", { name: "Hide password" })).toBeTruthy();
  });

  it("a missing SSID shows its error only once the field was touched", () => {
    show({ ssid: "" });
    const line = "Enter the network the device joins on first boot — without it the device never comes online.";
    expect(screen.getByText(line).className).not.toContain("destructive");
    fireEvent.blur(document.getElementById("ssid")!);
    expect(screen.getByText(line).className).toContain("destructive");
  });

  it("filters suggestions; an exact suggestion lists them all", () => {
    show({ ssid: "", suggestions: ["HomeNet", "Office", "home-5g"] });
    const input = document.getElementById("ssid")!;
    fireEvent.focus(input);
    const options = () => within(screen.getByRole("listbox")).queryAllByRole("option").map((o) => o.textContent);
    expect(options()).toEqual(["HomeNet", "Office", "home-5g"]);
    type("ssid", " HOME");
    expect(options()).toEqual(["HomeNet", "home-5g"]);
    type("ssid", "Office");
    expect(options()).toEqual(["HomeNet", "Office", "home-5g"]);
    type("ssid", "cafe");
    expect(screen.getByText("No matching network — it'll be saved as typed.")).toBeTruthy();
    type("ssid", "home");
    fireEvent.click(screen.getByRole("option", { name: "home-5g" }));
    expect((input as HTMLInputElement).value).toBe("home-5g");
  });

  it("Ethernet or cellular only replaces the WiFi fields and can be undone", () => {
    show({ board: rock });
    expect(screen.getByText("Radxa ROCK 5B has no built-in WiFi. It joins this network only with a USB WiFi adapter plugged in.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "This device uses Ethernet or cellular only" }));
    expect(screen.getByText("No WiFi will be written to the card")).toBeTruthy();
    expect(screen.getByText(/^Radxa ROCK 5B has no built-in WiFi, so it gets its network/)).toBeTruthy();
    expect(screen.getByText(/Its network comes from Ethernet or a modem/)).toBeTruthy();
    expect(document.getElementById("ssid")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Set up WiFi instead" }));
    expect((document.getElementById("ssid") as HTMLInputElement).value).toBe("home");
  });
});

describe("restore section", () => {
  it("cannot be switched on without backups", () => {
    show();
    expect((screen.getByRole("switch", { name: "Restore settings" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("Back up a drone from Devices first, then its settings can go onto this card.")).toBeTruthy();
  });

  it("walks from the switch to a drone, an earlier backup and same or new drone", () => {
    const { onRestore } = show({ backups, peers: [peer("falcon-01", { online: true, sameTailnet: false })] });
    fireEvent.click(screen.getByRole("switch", { name: "Restore settings" }));
    expect(onRestore).toHaveBeenLastCalledWith({ backup: null, sameDrone: null });
    const drones = screen.getAllByRole("radio");
    expect(drones.map((r) => r.closest("label")!.textContent!.replace(/Backed up.*/, ""))).toEqual([
      "alphafrom this computer",
      "falcon-01from this computer",
    ]);
    expect(drones[0].id).toBe("restore-drone");

    fireEvent.click(drones[0]);
    expect(onRestore).toHaveBeenLastCalledWith({ backup: "a1", sameDrone: null });
    expect(screen.getByText("This backup doesn't record fight mode, encryption or remote access — check Access yourself.")).toBeTruthy();
    expect(screen.queryByText(/Earlier backups/)).toBeNull();

    fireEvent.click(screen.getAllByRole("radio")[1]);
    expect(onRestore).toHaveBeenLastCalledWith({ backup: "f2", sameDrone: null });
    expect(screen.getByText(/^Uses falcon-01's newest backup, from /)).toBeTruthy();
    expect(screen.getByText("falcon-01 is online right now. Only choose this if you're replacing its card.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /Same drone/ }));
    expect(onRestore).toHaveBeenLastCalledWith({ backup: "f2", sameDrone: true });

    const disclosure = screen.getByRole("button", { name: "Earlier backups (1)" });
    expect(disclosure.getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(disclosure);
    const list = within(screen.getByRole("radiogroup", { name: "Backup of this drone" })).getAllByRole("radio");
    expect(list[0].closest("label")!.textContent).toContain(" (newest)");
    fireEvent.click(list[1]);
    expect(onRestore).toHaveBeenLastCalledWith({ backup: "f1", sameDrone: true });
    expect(screen.getByText(/^Uses an earlier backup of falcon-01, from /)).toBeTruthy();
    // An earlier backup keeps the list open.
    fireEvent.click(screen.getByRole("button", { name: "Earlier backups (1)" }));
    expect(screen.getByRole("radiogroup", { name: "Backup of this drone" })).toBeTruthy();

    fireEvent.click(screen.getByRole("switch", { name: "Restore settings" }));
    expect(onRestore).toHaveBeenLastCalledWith(null);
  });

  // Another node that calls itself drone01 sent a backup naming drone01, dated ahead of the real one's.
  const real = "drone01.tail.ts.net.";
  const impostor = "drone01-1.tail.ts.net.";
  const sent: BackupEntry[] = [
    { id: "i1", hostname: "drone01", created: "2026-02-03T09:00:00Z", card, source: impostor },
    { id: "r2", hostname: "drone01", created: "2026-02-02T10:00:00Z", card, source: real },
    { id: "r1", hostname: "drone01", created: "2026-02-01T10:00:00Z", card, source: real },
  ];
  const rows = () => screen.getAllByRole("radio").map((r) => r.closest("label")!.textContent!.replace(/Backed up.*/, ""));

  it.each([
    ["both nodes on the tailnet", [peer("drone01", { dnsName: real, online: true }), peer("drone01", { dnsName: impostor, online: true })],
      ["drone01from drone01.tail.ts.net", "drone01 — sent by drone01-1.tail.ts.net, not the drone01 on your tailnet now"]],
    ["only the later node on it", [peer("drone01", { dnsName: impostor, online: true })],
      ["drone01 — sent by drone01-1.tail.ts.net, not the drone01 on your tailnet now", "drone01 — sent by drone01.tail.ts.net, which is not on your tailnet now"]],
    ["neither node on it", [],
      ["drone01 — sent by drone01-1.tail.ts.net, which is not on your tailnet now", "drone01 — sent by drone01.tail.ts.net, which is not on your tailnet now"]],
  ])("offers each sender's backups as a drone of its own, with %s", (_name, peers, expected) => {
    const { onRestore } = show({ backups: sent, peers, restore: { backup: null, sameDrone: null } });
    expect(rows()).toEqual(expected);
    fireEvent.click(screen.getAllByRole("radio")[expected[0].includes("drone01-1") ? 1 : 0]);
    // The newest of that sender, not the newest backup naming drone01.
    expect(onRestore).toHaveBeenLastCalledWith({ backup: "r2", sameDrone: null });
  });

  it("keeps a sender's newest and earlier backups apart from another's of the same name", () => {
    show({ backups: sent, peers: [peer("drone01", { dnsName: real })], restore: { backup: "r1", sameDrone: null } });
    expect(screen.getByText(/^Uses an earlier backup of drone01, from /)).toBeTruthy();
    const list = within(screen.getByRole("radiogroup", { name: "Backup of this drone" })).getAllByRole("radio");
    expect(list.map((r) => (r as HTMLInputElement).checked)).toEqual([false, true]);
    expect(screen.getByRole("button", { name: "Earlier backups (1)" })).toBeTruthy();
  });
});
