import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "../../bridge/queries";
import type { Board, LocalTailscale, TailnetPeer } from "../../bridge/types";
import { installFakeBackend, type FakeBackend } from "../../testing/fakeBackend";
import { DeviceFinder, type DeviceFinderProps } from "./DeviceFinder";
import { HOTSPOT_PASSWORD } from "./search";

let backend: FakeBackend;
beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  backend?.uninstall();
  vi.useRealTimers();
});

const client = (p: Partial<LocalTailscale> = {}): LocalTailscale => ({
  installed: true, running: true, name: "laptop", tailnet: "", magicDnsSuffix: "tail1.ts.net", controlUrl: "", selfHosted: false, peers: [], ...p,
});
const peer = (hostName: string, online: boolean): TailnetPeer => ({ hostName, dnsName: `${hostName}.tail1.ts.net.`, os: "linux", online, ip: "100.64.0.7", sameTailnet: true });
const rock: Board = { id: "rock-5b", name: "Radxa ROCK 5B", maker: "Radxa", detail: "", builtinWifi: false, beta: false, tested: true };

const base: DeviceFinderProps = {
  hostname: "vexmora-03", usb: false, noWifi: false, remoteEnrolled: false, fightMode: false, restore: null, cloud: null, board: null,
};

function show(props: Partial<DeviceFinderProps>, answers: Record<string, unknown>) {
  backend = installFakeBackend({ track: null, "plugin:opener|open_url": null, local_tailscale: client(), ...answers });
  return render(
    <QueryClientProvider client={createQueryClient()}>
      <DeviceFinder {...base} {...props} />
    </QueryClientProvider>,
  );
}

const pass = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const tracked = () => backend.callsOf("track").map((c) => [c.event, c.props]);
const opened = () => backend.callsOf("plugin:opener|open_url").map((c) => c.url);
const press = (name: string) => act(async () => void fireEvent.click(screen.getByRole("button", { name })));

describe("device finder", () => {
  it("offers the hotspot after five empty cycles and finds the device on it once joined", async () => {
    let hotspotUp = false;
    let joins = 0;
    const { container } = show({}, {
      probe_device: ({ url }: Record<string, unknown>) => (hotspotUp && url === "http://10.42.0.1" ? "10.42.0.1" : null),
      join_wifi: () => {
        if (++joins === 1) throw "Secrets were required, but not provided";
        hotspotUp = true;
        return null;
      },
    });
    await pass(0);
    expect(backend.callsOf("probe_device").map((c) => c.url)).toEqual(["http://vexmora-03.local", "http://10.42.0.1"]);
    expect(container.textContent).toContain("The first start takes a few minutes and it restarts once — don't unplug it. Keep this computer on the same network.");
    await pass(3 * 3000);
    expect(screen.queryByRole("button", { name: "Join its hotspot" })).toBeNull();
    await pass(3000);
    expect(container.textContent).toContain(`If it couldn't find your WiFi it starts a hotspot named vexmora-03 (password ${HOTSPOT_PASSWORD}) — joining it moves this computer off your network.`);

    await press("Join its hotspot");
    expect(screen.getByText("Secrets were required, but not provided")).toBeTruthy();
    await press("Join its hotspot");
    expect(backend.callsOf("join_wifi")[1]).toEqual({ ssid: "vexmora-03", password: HOTSPOT_PASSWORD });
    expect(screen.queryByText("Secrets were required, but not provided")).toBeNull();

    await pass(3000);
    expect(screen.getByText("vexmora-03 is online")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Copy 10.42.0.1" })).toBeTruthy();
    expect(container.textContent).toContain("You're on its hotspot, so it has no internet yet.");
    expect(screen.queryByText("Connect to Tailscale")).toBeNull();
    const probes = backend.callsOf("probe_device").length;
    await pass(30_000);
    expect(backend.callsOf("probe_device").length).toBe(probes);

    await press("Continue setup");
    expect(opened()).toEqual(["http://10.42.0.1/fly/#device=%2Fsetup"]);
    expect(tracked()).toEqual([
      ["hotspot_join_attempt", {}],
      ["hotspot_join_failed", { error: "Secrets were required, but not provided" }],
      ["hotspot_join_attempt", {}],
      ["device_found", { via: "hotspot" }],
      ["setup_continue_click", { via: "hotspot" }],
    ]);
  });

  it("takes the .local answer over the hotspot and shows a device already on the tailnet", async () => {
    const writes: string[] = [];
    Object.defineProperty(navigator, "clipboard", { value: { writeText: async (t: string) => void writes.push(t) }, configurable: true });
    const { container } = show({ cloud: { error: "could not reach Vexmora Cloud: timed out" } }, {
      probe_device: ({ url }: Record<string, unknown>) => (url === "http://10.42.0.1" ? "10.42.0.1" : "192.168.1.20"),
      tailscale_status: { connected: true, name: "vexmora-03.tail1.ts.net" },
    });
    await pass(0);
    expect(tracked()).toEqual([["device_found", { via: "lan" }]]);
    expect(container.textContent).toContain("Also answers as vexmora-03.local.");
    expect(backend.callsOf("tailscale_status")).toEqual([{ url: "http://192.168.1.20" }]);
    expect(container.textContent).toContain("On your tailnet as vexmora-03.tail1.ts.net");
    expect(container.textContent).toContain("Linking it while writing failed: could not reach Vexmora Cloud: timed out. Do it from the device page.");
    expect(screen.getAllByRole("listitem", { current: "step" }).map((li) => li.querySelector("p")?.textContent)).toEqual([
      "Connect it to your Vexmora account",
      "Finish setting up vexmora-03",
    ]);

    await press("Copy 192.168.1.20");
    expect(writes).toEqual(["192.168.1.20"]);
    expect(screen.getByTestId("copied")).toBeTruthy();
    await pass(2000);
    expect(screen.queryByTestId("copied")).toBeNull();

    const links = screen.getAllByRole("button", { name: "the device page" });
    await act(async () => links.forEach((l) => fireEvent.click(l)));
    expect(opened()).toEqual(["http://192.168.1.20/fly/#device=%2Fsettings%2Fdevice", "http://192.168.1.20/fly/#device=%2Fstreaming"]);
  });

  it("points the device at this computer's own control server, then waits for the sign-in", async () => {
    let connected = false;
    const { container } = show({}, {
      local_tailscale: client({ selfHosted: true, controlUrl: "https://hs.example.com", magicDnsSuffix: "" }),
      probe_device: ({ url }: Record<string, unknown>) => (url === "http://vexmora-03.local" ? "192.168.1.20" : null),
      tailscale_status: () => ({ connected, name: connected ? "vexmora-03" : "" }),
      set_device_control_server: null,
      tailscale_login: "https://hs.example.com/register/abc",
    });
    await pass(0);
    expect(container.textContent).toContain("Opens the sign-in page in your browser, then authorizes this device.");
    await press("Connect to hs.example.com");
    expect(backend.calls.map((c) => c.cmd).filter((c) => /tailscale_login|set_device|open_url/.test(c))).toEqual([
      "set_device_control_server", "tailscale_login", "plugin:opener|open_url",
    ]);
    expect(backend.callsOf("set_device_control_server")).toEqual([{ url: "http://192.168.1.20", controlServer: "https://hs.example.com" }]);
    expect(screen.getByText("Waiting for sign-in…")).toBeTruthy();
    await pass(3000);
    expect(screen.getByText("Waiting for sign-in…")).toBeTruthy();
    connected = true;
    await pass(3000);
    expect(container.textContent).toContain("On your tailnet as vexmora-03");
    expect(tracked().slice(1)).toEqual([["tailscale_login_attempt", { selfHosted: true }], ["tailscale_login_connected", {}]]);
  });

  it("shows a failed sign-in under the button", async () => {
    show({}, {
      probe_device: ({ url }: Record<string, unknown>) => (url === "http://vexmora-03.local" ? "192.168.1.20" : null),
      tailscale_status: { connected: false, name: "" },
      tailscale_login: () => { throw "Couldn't reach the device — it may still be booting. Try again in a minute."; },
    });
    await pass(0);
    await press("Connect to Tailscale");
    expect(screen.getByText("Couldn't reach the device — it may still be booting. Try again in a minute.")).toBeTruthy();
    expect(backend.callsOf("set_device_control_server")).toEqual([]);
    expect(tracked().at(-1)).toEqual(["tailscale_login_failed", { error: "Couldn't reach the device — it may still be booting. Try again in a minute." }]);
    expect(screen.getByRole("button", { name: "Connect to Tailscale" }).hasAttribute("disabled")).toBe(false);
  });

  it("in fight mode never probes and finds a rejoining drone when its old entry comes online", async () => {
    let peers = [peer("hawk", false), peer("laptop", true)];
    const { container } = show(
      { hostname: "hawk", fightMode: true, remoteEnrolled: true, restore: { host: "hawk", rejoins: true }, cloud: { account: "me@example.com" } },
      { local_tailscale: () => client({ peers }) },
    );
    await pass(0);
    expect(container.querySelector("#finder-restore")?.textContent).toBe(
      "This card is restoring hawk's settings, so it restarts once more on first boot — allow a few extra minutes.",
    );
    expect(container.textContent).toContain("Fight mode turns off its hotspot and blocks every other network, so it only shows up once it rejoins your private network as hawk.");
    expect(screen.getByText("Linked to me@example.com")).toBeTruthy();
    await pass(20_000);
    expect(backend.callsOf("probe_device")).toEqual([]);
    expect(screen.queryByRole("button", { name: "Join its hotspot" })).toBeNull();

    peers = [peer("hawk", true), peer("laptop", true)];
    await pass(5100);
    expect(screen.getByText("hawk is online")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Copy hawk.tail1.ts.net" })).toBeTruthy();
    expect(container.textContent).toContain("On your private network, so you can reach it from anywhere.");
    expect(screen.queryByText("Connect to Tailscale")).toBeNull();
  });

  it.each([
    ["without a restore after 10 minutes", null, 10],
    ["with a restore after 15 minutes", { host: "hawk", rejoins: false }, 15],
  ])("lists what may be wrong %s", async (_name, restore, minutes) => {
    const { container } = show({ restore, board: rock }, { probe_device: null });
    await pass(minutes * 60_000 - 1000);
    expect(container.querySelector("#not-showing-up")).toBeNull();
    await pass(1000);
    const help = container.querySelector("#not-showing-up")!;
    expect(help.textContent).toContain(`Still not here after ${minutes} minutes?`);
    expect([...help.querySelectorAll("li")].map((li) => li.textContent)).toEqual([
      "Radxa ROCK 5B has no built-in WiFi. Plug in a USB WiFi adapter or an Ethernet cable, then power it on again.",
      "This card holds the Radxa ROCK 5B image. It won't start on a different board.",
      "Setup notes for each board",
    ]);
  });
});
