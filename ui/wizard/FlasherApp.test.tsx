import { describe, expect, it } from "vitest";
import { fireEvent, screen, waitFor } from "@testing-library/react";
import type { Settings } from "../bridge/types";
import { disk, usbBoard } from "../testing/fixtures";
import { renderWizard, type Wizard } from "../testing/renderWizard";

const sd = disk("\\\\.\\PhysicalDrive2");
let backend: Wizard["backend"];
let ask: Wizard["ask"];
let state: Wizard["state"];

function start(stored: Partial<Settings>, extra: Record<string, unknown> = {}) {
  const app = renderWizard({ telemetry: null, ...stored }, { list_block_devices: [sd, usbBoard("rk356x")], ...extra });
  ({ backend, ask, state } = app);
  return app;
}

describe("FlasherApp", () => {
  it("asks for diagnostics first and then shows the first step; sends its start events", async () => {
    start({});
    expect(await screen.findByTestId("consent-step")).toBeTruthy();
    await waitFor(() => expect(backend.listening("debug://request")).toBe(1));
    expect((await state()).page).toBe("consent");
    fireEvent.click(screen.getByRole("button", { name: "Share" }));
    expect(await screen.findByRole("heading", { name: "Operating system" })).toBeTruthy();
    await waitFor(() => expect(backend.callsOf("update_settings")).toEqual([{ patch: { telemetry: true } }]));
    const events = () => backend.callsOf("track").map((t) => t.event);
    await waitFor(() => expect(events()).toContain("telemetry_enabled"));
    expect(events().slice(0, 2)).toEqual(["app_start", "step_view"]);
    expect(backend.callsOf("track")[1].props).toEqual({ step: "image" });
    expect(await screen.findByRole("button", { name: "Diagnostics on" })).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Devices" }));
    expect(await screen.findByRole("heading", { name: "Devices" })).toBeTruthy();
    expect((await state()).page).toBe("devices");
    fireEvent.click(screen.getByRole("button", { name: "Devices" }));
    expect(await screen.findByRole("heading", { name: "Operating system" })).toBeTruthy();
    expect(backend.callsOf("track").filter((t) => t.event === "step_view")).toHaveLength(1);
  });

  it("shows the loop's failing devices on the Devices view and reads them again when the loop says so", async () => {
    let problems = [{ source: "hawk.tail.ts.net", hostname: "hawk", reason: "The drone refused the backup (HTTP 500)" }];
    start({ telemetry: false }, { list_backup_problems: () => problems });
    fireEvent.click(await screen.findByRole("button", { name: "Devices" }));
    expect((await screen.findByRole("alert")).textContent).toContain("hawk (hawk.tail.ts.net): The drone refused the backup (HTTP 500)");
    problems = [];
    backend.emit("flasher:backups-changed", null);
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });

  it("is driven through the debug actions to a written card", async () => {
    const app = start({ telemetry: false, wifiPassword: "secret-pass", devicePassword: "hunter22", flashedHostnames: ["vexmora-01"] });
    await waitFor(() => expect(backend.listening("debug://request")).toBe(1));
    await waitFor(async () => expect((await state()).boards).toEqual(["rock-5b", "rpi"]));

    expect(await ask({ action: "set", board: "rock-5b", version: "0.4.0" })).toEqual({ ok: false, reason: "version must be one of: " });
    expect(await ask({ action: "set", board: "rock-5b" })).toEqual({ ok: true, applied: ["board"] });
    await waitFor(() => expect(app.stored()).toMatchObject({ board: "rock-5b", noWifi: true }));
    await waitFor(async () => expect((await state()).versions).toEqual(["0.4.0", "0.3.0"]));

    let view = await state();
    expect(view).toMatchObject({ page: "os", version: "0.4.0", hostname: "vexmora-02", ssid: "home", noWifi: true, wifiPasswordSet: true, devicePasswordSet: true, sshMode: "disabled", canFlash: false, status: "Configure your device" });
    expect(JSON.stringify(view)).not.toContain("secret-pass");
    expect(JSON.stringify(view)).not.toContain("hunter22");
    expect(await ask({ action: "flash" })).toMatchObject({ ok: false, reason: "Not ready to write", problems: ["Insert an SD card or connect the board in flashing mode"] });
    expect(await ask({ action: "cancel" })).toEqual({ ok: false, reason: "Nothing is being written" });

    expect(await ask({ action: "goto", page: "storage" })).toEqual({ ok: true });
    expect(await screen.findByRole("heading", { name: "Storage" })).toBeTruthy();
    // The RK356x board in flashing mode does not fit a ROCK 5B; the one SD card is taken without asking.
    await waitFor(async () => expect((await state()).disks).toEqual([{ path: sd.path, name: sd.name, size: sd.size }]));
    view = await state();
    expect(view).toMatchObject({ disk: sd.path, canFlash: true, status: "Ready to write" });
    await waitFor(() => expect(backend.callsOf("track").some((t) => t.event === "devices_listed" && (t.props as { count: number }).count === 2)).toBe(true));

    expect(await ask({ action: "flash" })).toEqual({ ok: true });
    await waitFor(async () => expect((await state()).status).toBe("Card written"));
    expect(backend.callsOf("download_image")).toHaveLength(1);
    const [flash] = backend.callsOf("flash_image");
    expect(flash).toEqual({
      jobId: expect.stringMatching(/^[0-9a-f]{16}$/),
      imagePath: "/cache/vexmora-v0.4.0.img.xz",
      targetDisk: sd.path,
      wifi: null,
      hostname: "vexmora-02",
      tailscale: null,
      access: { ssh: "disabled" },
      encryption: null,
      fightMode: false,
      restore: null,
      cloudEnroll: null,
      initFormat: "cloud-init",
    });
    await waitFor(() => expect(app.stored().flashedHostnames).toEqual(["vexmora-01", "vexmora-02"]));
    expect(await screen.findByRole("heading", { name: "Write" })).toBeTruthy();
    expect((await state())).toMatchObject({ page: "write", written: true, writing: false, error: null });

    // The proposal has already moved on to vexmora-03; the next card gets the name after it.
    expect((await state()).hostname).toBe("vexmora-03");
    fireEvent.click(screen.getByRole("button", { name: "Flash another" }));
    await waitFor(() => expect(app.stored().hostname).toBe("vexmora-04"));
    expect((await state()).page).toBe("os");
  });

  it("a cancelled write reports that it stopped; sidebar and navigation are locked meanwhile", async () => {
    let finish: (v: unknown) => void = () => {};
    start(
      { telemetry: true, board: "rpi", useLocalImage: true, localImagePath: "C:\\images\\custom.img" },
      {
        flash_image: () => new Promise((_, reject) => (finish = reject)),
        cancel_flash: () => { finish("Flash cancelled"); return null; },
      },
    );
    await waitFor(() => expect(backend.listening("debug://request")).toBe(1));
    await ask({ action: "goto", page: "storage" });
    await waitFor(async () => expect((await state()).canFlash).toBe(true));
    expect(await ask({ action: "flash" })).toEqual({ ok: true });
    await waitFor(async () => expect((await state()).writing).toBe(true));
    expect(await ask({ action: "goto", page: "os" })).toEqual({ ok: false, reason: "A card is being written; cancel it first" });
    expect((screen.getByRole("button", { name: "Devices" }) as HTMLButtonElement).disabled).toBe(true);
    expect(backend.callsOf("flash_image")[0]).toMatchObject({ imagePath: "C:\\images\\custom.img", wifi: { ssid: "home", password: "", country: "DE" } });
    expect(backend.callsOf("prepare_vexmorad")).toContainEqual({ image: "custom.img" });
    expect(await ask({ action: "cancel" })).toEqual({ ok: true });
    await waitFor(async () => expect((await state())).toMatchObject({ status: "Write stopped", error: "Flash cancelled", writing: false }));
  });

  it("keeps the version for the same board, resets it for another; gates follow the image", async () => {
    const app = start({ telemetry: true });
    await waitFor(() => expect(backend.listening("debug://request")).toBe(1));
    await waitFor(async () => expect((await state()).boards).toHaveLength(2));
    await ask({ action: "set", board: "rock-5b" });
    await waitFor(async () => expect((await state()).versions).toEqual(["0.4.0", "0.3.0"]));
    expect(await ask({ action: "set", version: "0.3.0" })).toEqual({ ok: true, applied: ["version"] });
    await ask({ action: "set", board: "rock-5b" });
    expect((await state()).version).toBe("0.3.0");
    // 0.3.0 predates fight mode: stored on, it counts as off.
    await ask({ action: "set", fightMode: true });
    await waitFor(async () => expect((await state()).fightMode).toBe(true));
    expect((await state()).problems).not.toContain("Fight mode needs Remote access with a pre-auth key — the tailnet is the only way in");
    expect(app.stored()).toMatchObject({ fightMode: true, remoteAccess: true });

    await ask({ action: "set", board: "rpi" });
    await waitFor(async () => expect((await state()).version).toBe("0.5.0"));
    expect(app.stored()).toMatchObject({ board: "rpi", noWifi: false });
    expect((await state()).problems).toContain("Fight mode needs Remote access with a pre-auth key — the tailnet is the only way in");
  });
});
