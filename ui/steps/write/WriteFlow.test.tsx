import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "../../bridge/queries";
import { settingsDefaults, type Settings } from "../../bridge/types";
import { installFakeBackend, type FakeBackend } from "../../testing/fakeBackend";
import { FlasherApp } from "../../wizard/FlasherApp";

let backend: FakeBackend;
afterEach(() => {
  cleanup();
  backend?.uninstall();
});

const sd = { path: "/dev/sdc", name: "SD Card", size: 32e9, size_human: "32.0 GB", removable: true, mounted: false, mount_points: [] };

// A local image onto the one SD card, started through the debug action as the harness does.
async function writeLocalImage(flash: () => unknown) {
  const settings: Settings = { ...settingsDefaults, telemetry: false, board: "rpi", useLocalImage: true, localImagePath: "/images/custom.img", hostname: "hawk" };
  backend = installFakeBackend({
    read_settings: settings,
    update_settings: settings,
    list_boards: [{ id: "rpi", name: "Raspberry Pi", maker: "Raspberry Pi", detail: "", builtinWifi: true, beta: false, tested: true }],
    list_releases: { releases: [], min_card_bytes: 8e9 },
    list_wifi_networks: { current: null, nearby: [], known: [], country: null },
    detect_ssh_keys: [],
    local_tailscale: { installed: true, running: true, name: "", tailnet: "", magicDnsSuffix: "", controlUrl: "", selfHosted: false, peers: [] },
    list_backups: [],
    cloud_account: null,
    list_block_devices: [sd],
    list_running_boards: [],
    prepare_vexmorad: "builtIn",
    flash_image: flash,
    probe_device: null,
    reveal_event_log: null,
    "plugin:updater|check": null,
  });
  render(
    <QueryClientProvider client={createQueryClient()}>
      <FlasherApp />
    </QueryClientProvider>,
  );
  await waitFor(() => expect(backend.listening("debug://request")).toBe(1));
  const ask = async (request: unknown) => {
    const id = Math.random();
    await act(async () => backend.emit("debug://request", { id, request }));
    return backend.callsOf("debug_reply").find((r) => r.id === id)!.result as Record<string, unknown>;
  };
  await ask({ action: "goto", page: "storage" });
  await waitFor(async () => expect((await ask({ action: "state" })).canFlash).toBe(true));
  expect(await ask({ action: "flash" })).toEqual({ ok: true });
}

const button = (name: string) => screen.getByRole("button", { name });

describe("the write screen in the wizard", () => {
  it("reports a failed write, retries it with a new job and leaves for the Storage step", async () => {
    let attempts = 0;
    await writeLocalImage(() => {
      attempts += 1;
      throw "flash_image: /dev/sdc is busy";
    });
    expect(await screen.findByRole("heading", { name: "Flash failed" })).toBeTruthy();
    expect(screen.getByText("Something went wrong while writing the SD card. It is partly written and won't boot, so flash it again before using it.")).toBeTruthy();
    expect(screen.getByText("flash_image: /dev/sdc is busy")).toBeTruthy();

    await act(async () => fireEvent.click(button("Show diagnostics")));
    expect(backend.callsOf("reveal_event_log")).toHaveLength(1);

    await act(async () => fireEvent.click(button("Try again")));
    await waitFor(() => expect(attempts).toBe(2));
    const [first, second] = backend.callsOf("flash_image");
    expect(second.jobId).not.toBe(first.jobId);
    expect({ ...second, jobId: first.jobId }).toEqual(first);

    await screen.findByRole("heading", { name: "Flash failed" });
    fireEvent.click(button("Change settings"));
    expect(await screen.findByRole("heading", { name: "Storage" })).toBeTruthy();
  });

  it("shows the success screen with the finder for the written hostname", async () => {
    await writeLocalImage(() => ({ skipped: "no network" }));
    expect(await screen.findByRole("heading", { name: "Card ready" })).toBeTruthy();
    expect(screen.getByText("A few more steps and hawk is flying.")).toBeTruthy();
    expect(screen.getByText("Looking for hawk…")).toBeTruthy();
    await waitFor(() => expect(backend.callsOf("probe_device").map((c) => c.url)).toEqual(["http://hawk.local", "http://10.42.0.1"]));
  });
});
