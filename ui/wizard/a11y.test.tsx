// axe-core's WCAG 2.1 A and AA rules over every step and view of the page in its main states.
import { describe, expect, it } from "vitest";
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import type { BackupEntry } from "../bridge/types";
import { axeViolations } from "../testing/a11y";
import { disk, sd, tailnet, usbBoard } from "../testing/fixtures";
import { renderWizard } from "../testing/renderWizard";

const clean = async () => expect(await axeViolations()).toEqual([]);
const card = { fightMode: true, passwordLogin: true, encryption: null, controlServer: "", tailnetNode: false };
const backups: BackupEntry[] = [
  { id: "b2", hostname: "falcon-01", created: "2026-02-02T10:00:00Z", card },
  { id: "b1", hostname: "falcon-01", created: "2026-01-01T10:00:00Z", card },
];

describe("accessibility rules", () => {
  it("the diagnostics question and the first step, with a maker's models and the version list open", async () => {
    renderWizard({ telemetry: null });
    await screen.findByTestId("consent-step");
    await clean();
    fireEvent.click(screen.getByRole("button", { name: "No thanks" }));
    fireEvent.click(await screen.findByRole("button", { name: /Radxa/ }));
    fireEvent.click(screen.getByRole("button", { name: /ROCK 5B/ }));
    fireEvent.click(await screen.findByRole("combobox", { name: "Vexmora OS version" }));
    await screen.findByRole("listbox");
    await clean();
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    await screen.findByRole("heading", { name: "Network" });
  });

  it("the Network step with its errors, the suggestions and a restore picked", async () => {
    const app = renderWizard(
      { board: "rpi", ssid: "", wifiPassword: "short", hostname: "Falcon" },
      { list_backups: backups, list_wifi_networks: { current: "", nearby: ["home", "hangar"], known: [], country: "de" } },
    );
    await app.ready();
    await app.ask({ action: "goto", page: "network" });
    const ssid = await screen.findByRole("combobox", { name: /WiFi network/ });
    fireEvent.focus(ssid);
    await screen.findByRole("option", { name: "hangar" });
    fireEvent.blur(ssid);
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    await clean();
    fireEvent.click(screen.getByRole("switch", { name: "Restore settings" }));
    fireEvent.click(await screen.findByRole("radio", { name: /falcon-01/ }));
    await screen.findByRole("button", { name: /Same drone/ });
    await clean();
  });

  it("the Access step with every section open and in error", async () => {
    const app = renderWizard(
      {
        board: "rpi", selfHosted: true, controlServer: "http://", authKey: "hskey-api-k", sshMode: "password", devicePassword: "short",
        encryption: true, fightMode: true, authKeyWrittenTo: { hostname: "hawk", at: "2026-01-01T10:00:00Z" },
      },
      { fetch_tang_adv: () => Promise.reject("Tang advertisement is not JSON"), detect_ssh_keys: [{ label: "id_ed25519.pub", contents: "ssh-ed25519 AAAAC3Nza me@laptop" }] },
    );
    await app.ready();
    await app.ask({ action: "goto", page: "access" });
    await screen.findByRole("heading", { name: "Access" });
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    fireEvent.click(screen.getByRole("button", { name: "Don't have one? Set it up in one step" }));
    fireEvent.change(screen.getByLabelText("Tang server 1"), { target: { value: "http://bad" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Test connection" })));
    await screen.findByText("Tang advertisement is not JSON");
    await clean();
    fireEvent.click(within(screen.getByRole("group", { name: "SSH login" })).getByRole("button", { name: "SSH key" }));
    await screen.findByRole("radiogroup", { name: "Public key" });
    await clean();
  });

  it("the Storage step with cards, a board of the other family, the USB help and the erase warning", async () => {
    const app = renderWizard(
      { board: "rock-5b" },
      { list_block_devices: [sd, disk("/dev/loop3", { name: "Unknown Device", size: 61.9e6, size_human: "61.9 MB" }), usbBoard("rk356x")] },
    );
    await app.ready();
    await app.ask({ action: "goto", page: "storage" });
    fireEvent.click(await screen.findByRole("button", { name: /^SD Card/ }));
    await screen.findByTestId("erase-warning");
    await screen.findByTestId("usb-help");
    await clean();
  });

  it("the Write step while writing, and its success and failure screens", async () => {
    let finish: (v: unknown) => void = () => {};
    let fail: (e: unknown) => void = () => {};
    const app = renderWizard(
      { board: "rpi", useLocalImage: true, localImagePath: "/img/a.img", encryption: true, tangCloud: false },
      { flash_image: () => new Promise((resolve, reject) => ((finish = resolve), (fail = reject))), cloud_account: "me@example.com" },
    );
    await app.ready();
    await app.ask({ action: "set", encryption: false });
    await app.ask({ action: "goto", page: "storage" });
    await waitFor(async () => expect((await app.state()).canFlash).toBe(true));
    await app.ask({ action: "flash" });
    await act(async () => app.backend.emit("flasher:flash-progress", { phase: "writing", percent: 40, bytes_processed: 4e8, total_bytes: 1e9, speed_bps: 2e7 }));
    await screen.findByRole("heading", { name: "Writing to SD card…" });
    await clean();
    await act(async () => finish({ added: "1.2.0" }));
    await screen.findByRole("heading", { name: "Card ready" });
    await clean();
    fireEvent.click(screen.getByRole("button", { name: "Flash another" }));
    await app.ask({ action: "goto", page: "storage" });
    await waitFor(async () => expect((await app.state()).canFlash).toBe(true));
    await app.ask({ action: "flash" });
    await waitFor(() => expect(app.backend.callsOf("flash_image")).toHaveLength(2));
    await act(async () => fail("flash_image: target is busy"));
    await screen.findByRole("heading", { name: "Flash failed" });
    await clean();
  });

  it("the fleet views", async () => {
    const app = renderWizard({ board: "rpi" }, { list_backups: backups, local_tailscale: tailnet([{ hostName: "falcon-01", dnsName: "falcon-01.ts.net.", os: "linux", online: true, ip: "100.64.0.1", sameTailnet: true }]) });
    await app.ready();
    await app.ask({ action: "goto", page: "devices" });
    await screen.findByRole("heading", { name: "Devices" });
    await screen.findByText("Saved backups");
    await clean();
    await app.ask({ action: "goto", page: "cloud" });
    await screen.findByRole("heading", { name: "Cloud cards" });
    await clean();
  });
});
