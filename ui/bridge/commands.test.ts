import { afterEach, describe, expect, it } from "vitest";
import { commands, debugReply, randomHex, subscribe, track } from "./commands";
import { installFakeBackend, type FakeBackend } from "../testing/fakeBackend";
import { pickImageFile } from "./framework";

let backend: FakeBackend;
afterEach(() => backend?.uninstall());

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("command wrappers", () => {
  it("send the backend's command names with exactly its argument keys", async () => {
    backend = installFakeBackend();
    const sent: [() => Promise<unknown>, string, Record<string, unknown>][] = [
      [() => commands.listReleases("rock-5b"), "list_releases", { channel: null, board: "rock-5b" }],
      [() => commands.downloadImage("ab", "d", "c"), "download_image", { jobId: "ab", downloadUrl: "d", checksumUrl: "c" }],
      [() => commands.prepareImage("/i.img.xz"), "prepare_image", { imagePath: "/i.img.xz" }],
      [() => commands.prepareVexmorad("0.4.0"), "prepare_vexmorad", { image: "0.4.0" }],
      [() => commands.testWifi("net", "pw"), "test_wifi", { ssid: "net", password: "pw" }],
      [() => commands.joinWifi("net", "pw"), "join_wifi", { ssid: "net", password: "pw" }],
      [() => commands.setDeviceControlServer("http://d", "https://hs"), "set_device_control_server", { url: "http://d", controlServer: "https://hs" }],
      [() => commands.probeDevices(["http://a"]), "probe_devices", { urls: ["http://a"] }],
      [() => commands.openDeviceWindow("http://a", "A"), "open_device_window", { url: "http://a", title: "A" }],
      [() => commands.headscaleUsers(" https://hs ", "k"), "headscale_users", { controlServer: " https://hs ", apiKey: "k" }],
      [() => commands.mintAuthKey("", "tskey-api-x", ""), "mint_auth_key", { controlServer: "", apiKey: "tskey-api-x", user: "" }],
      [() => commands.readPublicKey("/k.pub"), "read_public_key", { path: "/k.pub" }],
      [() => commands.identifyPublicKey("ssh-ed25519 AAAA"), "identify_public_key", { key: "ssh-ed25519 AAAA" }],
      [() => commands.fetchTangAdv("http://tang"), "fetch_tang_adv", { url: "http://tang" }],
      [() => commands.saveRecoveryFile("k.txt", "text"), "save_recovery_file", { defaultName: "k.txt", contents: "text" }],
      [() => commands.cloudSignInPoll("t"), "cloud_sign_in_poll", { token: "t" }],
      [() => commands.cloudCreateKeyset("falcon"), "cloud_create_keyset", { label: "falcon" }],
      [() => commands.cloudProvisionDevice("falcon"), "cloud_provision_device", { deviceName: "falcon" }],
      [() => commands.cloudMarkLost("c1"), "cloud_mark_lost", { id: "c1" }],
      [() => commands.backupDevice("http://d"), "backup_device", { url: "http://d" }],
      [() => commands.deleteBackup("b1"), "delete_backup", { id: "b1" }],
      [() => commands.setBackgroundBackups(true), "set_background_backups", { on: true }],
      [() => commands.updateSettings({ ssid: "x" }), "update_settings", { patch: { ssid: "x" } }],
      [() => commands.listBoards(), "list_boards", {}],
      [() => commands.cloudAccount(), "cloud_account", {}],
    ];
    for (const [call] of sent) await call().catch(() => {});
    expect(backend.calls.map((c) => [c.cmd, c.args])).toEqual(sent.map(([, cmd, args]) => [cmd, args]));
  });

  it("flash_image gets all twelve members", async () => {
    backend = installFakeBackend({ flash_image: "builtIn" });
    const request = {
      jobId: "00ff", imagePath: "/i.img", targetDisk: "usb:rk3588", wifi: null, hostname: "",
      tailscale: null, access: null, encryption: null, fightMode: false, restore: null,
      cloudEnroll: null, initFormat: "cloud-init" as const,
    };
    await expect(commands.flashImage(request)).resolves.toBe("builtIn");
    expect(backend.callsOf("flash_image")).toEqual([request]);
  });

  it("rejects with the backend's text; cancel, wifi names, track and debug replies swallow failures", async () => {
    backend = installFakeBackend({ delete_backup: () => { throw "No backup named b on this computer"; } });
    await expect(commands.deleteBackup("b")).rejects.toBe("No backup named b on this computer");
    await expect(commands.cancelFlash()).resolves.toBeUndefined();
    await expect(commands.allowWifiNames()).resolves.toBeUndefined();
    track("step_view", { step: "image" });
    track("app_start");
    debugReply(7, { ok: true });
    await flush();
    expect(backend.callsOf("track")).toEqual([
      { event: "step_view", props: { step: "image" } },
      { event: "app_start", props: {} },
    ]);
    expect(backend.callsOf("debug_reply")).toEqual([{ id: 7, result: { ok: true } }]);
  });

  it("a cancelled file dialog calls nothing further", async () => {
    backend = installFakeBackend({ "plugin:dialog|open": null });
    await expect(pickImageFile()).resolves.toBeNull();
    expect(backend.calls).toEqual([
      { cmd: "plugin:dialog|open", args: { options: { multiple: false, directory: false, filters: [{ name: "Image", extensions: ["img", "xz", "gz"] }] } } },
    ]);
  });
});

describe("helpers", () => {
  it("randomHex gives 2n lower-case hex digits, new every time", () => {
    expect(randomHex(8)).toMatch(/^[0-9a-f]{16}$/);
    expect(randomHex(24)).toMatch(/^[0-9a-f]{48}$/);
    expect(randomHex(8)).not.toBe(randomHex(8));
  });

  it("a listener released before registration finishes receives nothing and is dropped", async () => {
    backend = installFakeBackend();
    const got: unknown[] = [];
    const stop = subscribe("flasher:backups-changed", (p) => got.push(p));
    stop();
    await flush();
    expect(backend.listening("flasher:backups-changed")).toBe(0);
    const keep = subscribe("flasher:backups-changed", (p) => got.push(p));
    await flush();
    backend.emit("flasher:backups-changed", 1);
    keep();
    backend.emit("flasher:backups-changed", 2);
    expect(got).toEqual([1]);
  });
});
