import { afterEach, describe, expect, it } from "vitest";
import { createQueryClient } from "../bridge/queries";
import { installFakeBackend, type FakeBackend } from "../testing/fakeBackend";
import type { WritePhase } from "../debug/actions";
import type { BackupEntry, Release } from "../bridge/types";
import { formatWhen } from "../bridge/format";
import type { DerivedSettings } from "../steps/access/rules";
import { derivedSettings, release as releaseOf, withDerived } from "../testing/fixtures";
import { buildAccess, imageLabel, runWrite, summaryRows, writeStepValues, type SummaryInput, type WriteRequest } from "./write";

let backend: FakeBackend;
afterEach(() => backend?.uninstall());

const request: WriteRequest = {
  jobId: "0123456789abcdef", sourceKind: "local", release: null, localPath: "/img/custom.img",
  targetDisk: "\\\\.\\PhysicalDrive2", wifi: null, hostname: "", tailscale: { controlServer: "https://hs", authKey: "hskey-api-abc" },
  headscaleUser: "ops", access: { ssh: "disabled" },
  encryption: { tangServers: [{ url: "http://tang", adv: "{}" }], threshold: 2, recoveryKey: "ab".repeat(24) },
  cloudKeyServer: true, fightMode: true, restore: { backup: "b1", sameDrone: false }, cloudAccount: "me@example.com",
};

describe("the write", () => {
  it("checks the session, adds the cloud key set, mints a key and goes on when enrolment fails", async () => {
    backend = installFakeBackend({
      cloud_list_cards: [],
      cloud_create_keyset: { id: "ks1", url: "https://cloud/tang/ks1", advertisement: { payload: "p", signatures: [] } },
      mint_auth_key: "hskey-auth-new",
      cloud_provision_device: () => { throw "could not reach Vexmora Cloud: timed out"; },
      flash_image: "builtIn",
    });
    const phases: WritePhase[] = [];
    const touched: boolean[] = [];
    const outcome = await runWrite(request, { client: createQueryClient(), setPhase: (p) => phases.push(p), touchCard: (t) => touched.push(t) });
    expect(backend.calls.map((c) => c.cmd)).toEqual(["cloud_list_cards", "cloud_create_keyset", "mint_auth_key", "cloud_provision_device", "flash_image"]);
    expect(backend.callsOf("cloud_create_keyset")).toEqual([{ label: "unnamed card" }]);
    expect(backend.callsOf("mint_auth_key")).toEqual([{ controlServer: "https://hs", apiKey: "hskey-api-abc", user: "ops" }]);
    expect(backend.callsOf("cloud_provision_device")).toEqual([{ deviceName: "unnamed card" }]);
    const [flash] = backend.callsOf("flash_image");
    expect(Object.keys(flash)).toHaveLength(12);
    expect(flash).toMatchObject({
      imagePath: "/img/custom.img",
      tailscale: { controlServer: "https://hs", authKey: "hskey-auth-new" },
      encryption: { threshold: 2, tangServers: [{ url: "http://tang", adv: "{}" }, { url: "https://cloud/tang/ks1", adv: '{"payload":"p","signatures":[]}' }] },
      cloudEnroll: null,
      initFormat: "cloud-init",
    });
    expect(outcome).toMatchObject({ cloudCard: "ks1", cloud: { error: "could not reach Vexmora Cloud: timed out" }, vexmorad: "builtIn" });
    expect(phases).toEqual([{ phase: "flashing", progress: null }]);
    // Touched only once the job reports writing the card (the progress events, seen by the write job).
    expect(touched).toEqual([false]);
  });

  it("a failed session check ends the write before anything else", async () => {
    backend = installFakeBackend({ cloud_list_cards: () => { throw "Signed out of Vexmora Cloud — sign in again."; } });
    await expect(runWrite(request, { client: createQueryClient(), setPhase: () => {}, touchCard: () => {} })).rejects.toBe("Signed out of Vexmora Cloud — sign in again.");
    expect(backend.calls.map((c) => c.cmd)).toEqual(["cloud_list_cards"]);
    await expect(runWrite({ ...request, encryption: null, sourceKind: "vexmora" }, { client: createQueryClient(), setPhase: () => {}, touchCard: () => {} })).rejects.toBe("No Vexmora release available.");
  });

  describe("a remembered image", () => {
    const cached = "/home/pilot/.cache/com.vexmora.flasher/images/vexmora-rpi-v0.5.0.img.xz";
    const gone = "Image path does not resolve: No such file or directory (os error 2)";
    const release = releaseOf("0.5.0");
    const plain: WriteRequest = { ...request, sourceKind: "vexmora", release, localPath: null, tailscale: null, encryption: null, cloudKeyServer: false, cloudAccount: null };
    // flash_image answers from the queue, one answer a call; then "builtIn".
    const writes = (flashes: unknown[]) => {
      backend = installFakeBackend({
        download_image: () => ({ image_path: cached, checksum: "ab", cached: false }),
        flash_image: () => {
          const next = flashes.shift();
          if (next instanceof Error) throw next.message;
          return next ?? "builtIn";
        },
      });
      const client = createQueryClient();
      const phases: string[] = [];
      const write = () => runWrite({ ...plain, jobId: `job${phases.length}` }, { client, setPhase: (p) => phases.push(p.phase), touchCard: () => {} });
      return { client, phases, write };
    };

    it("is fetched again when its file is gone, and the same card written from it", async () => {
      const { phases, write } = writes([undefined, new Error(gone)]);
      await write();
      expect(backend.calls.map((c) => c.cmd)).toEqual(["download_image", "flash_image"]);
      await expect(write()).resolves.toMatchObject({ vexmorad: "builtIn" });
      expect(backend.calls.map((c) => c.cmd)).toEqual(["download_image", "flash_image", "flash_image", "download_image", "flash_image"]);
      expect(backend.callsOf("download_image")[1]).toMatchObject({ downloadUrl: release.image.download_url });
      expect(backend.callsOf("flash_image").map((a) => a.imagePath)).toEqual([cached, cached, cached]);
      expect(phases).toEqual(["downloading", "flashing", "downloading", "flashing", "downloading", "flashing"]);
      // The image fetched again is the one the page remembers from then on.
      await write();
      expect(backend.callsOf("download_image")).toHaveLength(2);
    });

    it.each([
      ["another failure of the job", [undefined, new Error("Target disk /dev/sdz is not a valid removable device")], "Target disk /dev/sdz is not a valid removable device", 1],
      ["a file gone once more after it was fetched again", [undefined, new Error(gone), new Error(gone)], gone, 2],
    ])("is not fetched again after %s", async (_, flashes, error, downloads) => {
      const flashed = flashes.length;
      const { write } = writes(flashes);
      await write();
      await expect(write()).rejects.toBe(error);
      expect(backend.callsOf("download_image")).toHaveLength(downloads);
      expect(backend.callsOf("flash_image")).toHaveLength(flashed);
    });

    it("a download of this write whose file is gone at once fails the write, fetched only once", async () => {
      const { write } = writes([new Error(gone)]);
      await expect(write()).rejects.toBe(gone);
      expect(backend.calls.map((c) => c.cmd)).toEqual(["download_image", "flash_image"]);
    });
  });

  it("builds the access member from the SSH mode", () => {
    expect(buildAccess("disabled", "k", "p")).toEqual({ ssh: "disabled" });
    expect(buildAccess("key-only", " ssh-ed25519 AAAA me ", "")).toEqual({ ssh: "key-only", authorizedKey: "ssh-ed25519 AAAA me" });
    expect(buildAccess("key-only", " ", "")).toBeNull();
    expect(buildAccess("password", "", " pw ")).toEqual({ ssh: "password", password: " pw " });
    expect(buildAccess("password", "", "")).toBeNull();
  });
});

const backup: BackupEntry = { id: "b1", hostname: "hawk", created: "2026-03-01T10:00:00Z", card: null };
const noMarks = { remote: false, encryption: false, fight: false, ssh: false };
const summaryBase: SummaryInput = {
  imageLabel: "Vexmora OS 0.4.0 for Radxa ROCK 5B", vexmorad: undefined, hostname: " vexmora-03 ", noWifi: false, ssid: " home ",
  sourceKind: "vexmora", board: null, settings: derivedSettings(), authKeyWrittenTo: null, detectedKeys: [],
  restore: null, backups: [backup], marks: noMarks,
};
type Change = Partial<Omit<SummaryInput, "settings"> & DerivedSettings>;
const rowOf = (label: string, change: Change) => summaryRows(withDerived(summaryBase, change)).find((r) => r.label === label)!;
const encrypted = (tested: boolean, cloud: boolean) => ({
  encryption: { on: true, rows: [{ url: "http://tang", adv: tested ? "{}" : "" }], cloud, threshold: 1, recoveryKeySaved: true },
});

describe("what will be written", () => {
  it("labels the image", () => {
    const r = { version: "0.4.0" } as Release;
    expect(imageLabel("vexmora", r, null, null)).toBe("Vexmora OS 0.4.0 for this board");
    expect(imageLabel("vexmora", null, null, "x.img")).toBe("No release");
    expect(imageLabel("local", r, null, "custom.img")).toBe("custom.img");
    expect(imageLabel("local", null, null, null)).toBe("No file");
  });

  it("lists the rows in order with the step each changes", () => {
    expect(summaryRows(summaryBase).map((r) => [r.label, r.value, r.step])).toEqual([
      ["Image", "Vexmora OS 0.4.0 for Radxa ROCK 5B", 1],
      ["vexmorad", "Checking for the newest…", 4],
      ["Hostname", "vexmora-03.local", 2],
      ["WiFi", "home", 2],
      ["Remote access", "Off", 3],
      ["Device access", "SSH disabled", 3],
      ["Disk encryption", "Off", 3],
      ["Fight mode", "Off", 3],
      ["Restore", "Off", 2],
    ]);
    expect(summaryRows({ ...summaryBase, marks: { ...noMarks, remote: true, fight: true } }).filter((r) => r.fromBackup).map((r) => r.label)).toEqual(["Remote access", "Fight mode"]);
  });

  const rock = { id: "rock-5b", name: "Radxa ROCK 5B", maker: "Radxa", detail: "", builtinWifi: false, beta: false, tested: true };
  const key = "ssh-ed25519 AAAAC3Nza me@laptop";
  it.each([
    ["vexmorad", { vexmorad: "builtIn" }, "The version built into the image", false],
    ["vexmorad", { vexmorad: { skipped: "offline" } }, "The version built into the image · offline", false],
    ["vexmorad", { vexmorad: { added: "1.2.0" } }, "1.2.0 · installs on first boot if newer", false],
    ["Hostname", { hostname: "  " }, "Image default", false],
    ["WiFi", { noWifi: true, ssid: "" }, "Ethernet or cellular only", false],
    ["WiFi", { ssid: " " }, "Not configured", true],
    ["WiFi", { board: rock }, "home — Radxa ROCK 5B needs a USB WiFi adapter", true],
    ["WiFi", { board: rock, sourceKind: "local" }, "home", false],
    ["Remote access", { rejoins: true, restore: { backup: "b1", sameDrone: true } }, "Rejoins your tailnet as hawk · no key needed", false],
    ["Remote access", { effectiveKey: "tskey-auth-1", effectiveServer: "hs.example.com" }, "Off — control server isn't a URL", true],
    ["Remote access", { effectiveKey: "tskey-auth-1" }, "Tailscale", false],
    ["Remote access", { effectiveKey: " hskey-api-1 ", effectiveServer: "https://hs.example.com" }, "Headscale · hs.example.com · new key per card", false],
    ["Remote access", { effectiveKey: "tskey-auth-1", authKeyWrittenTo: { hostname: "", at: "2026-01-01T00:00:00Z" } }, "Tailscale · key already used on a card", true],
    ["Device access", { sshMode: "key-only", sshKey: " " }, "Image default (pi / quillmote)", true],
    ["Device access", { sshMode: "key-only", sshKey: ` ${key} `, detectedKeys: [{ label: "id_ed25519.pub", contents: key }] }, "SSH key · id_ed25519.pub", false],
    ["Device access", { sshMode: "key-only", sshKey: key }, "SSH key · me@laptop", false],
    ["Device access", { sshMode: "key-only", sshKey: "ssh-ed25519 AAAAC3Nza" }, "SSH key · pasted", false],
    ["Device access", { sshMode: "password" }, "Image default (pi / quillmote)", true],
    ["Device access", { sshMode: "password", devicePassword: "hunter22" }, "Password for pi", false],
    ["Disk encryption", encrypted(true, true), "LUKS2 · your key server + Vexmora Cloud", false],
    ["Disk encryption", encrypted(false, true), "LUKS2 · Vexmora Cloud", false],
    ["Disk encryption", encrypted(true, false), "LUKS2 · your key server", false],
    ["Disk encryption", encrypted(false, false), "On · no key server yet", true],
    ["Fight mode", { fightMode: true, effectiveKey: "tskey-auth-1" }, "On · no logs, tailnet only", false],
    ["Fight mode", { fightMode: true, rejoins: true }, "On · no logs, tailnet only", false],
    ["Fight mode", { fightMode: true }, "On · needs remote access", true],
    ["Restore", { restore: { backup: null, sameDrone: null } }, "No drone picked yet", true],
    ["Restore", { restore: { backup: "gone", sameDrone: true } }, "Backup no longer on this computer", true],
    ["Restore", { restore: { backup: "b1", sameDrone: null } }, `hawk · ${formatWhen(backup.created)} · same or new drone not chosen`, true],
    ["Restore", { restore: { backup: "b1", sameDrone: false } }, `hawk · ${formatWhen(backup.created)} · new drone`, false],
  ] as [string, Change, string, boolean][])("%s: %j", (label, change, value, warn) => {
    const row = rowOf(label, change);
    expect(row.value).toBe(value);
    expect(row.warn ?? false).toBe(warn);
  });
});

describe("what the Write screen is handed", () => {
  const sameDrone: WriteRequest = { ...request, hostname: "hawk", targetDisk: "usb:rk356x", tailscale: null, restore: { backup: "b1", sameDrone: true } };
  const values = (change: Partial<Parameters<typeof writeStepValues>[0]>) =>
    writeStepValues({ request: sameDrone, hostname: "ignored", backups: [backup], succeeded: true, failed: false,
      outcome: { encryption: null, cloudCard: "ks9", cloud: null, vexmorad: "builtIn" }, rejoins: () => true, signedIn: true, ...change });

  it("takes the last request's target, restore and the new key set", () => {
    expect(values({})).toEqual({
      hostname: "hawk", usb: true, restore: { host: "hawk", rejoins: true },
      retire: { hostnames: ["hawk", "hawk"], keep: "ks9" }, signedOut: false,
    });
    expect(values({ backups: [] })).toMatchObject({ restore: null, retire: null });
    expect(values({ outcome: { encryption: null, cloudCard: null, cloud: null, vexmorad: "builtIn" } }).retire).toBeNull();
    expect(values({ request: { ...sameDrone, restore: { backup: "b1", sameDrone: false } }, rejoins: () => false }).retire).toBeNull();
    expect(values({ request: null, hostname: " vexmora-05 " })).toMatchObject({ hostname: "vexmora-05", usb: false, restore: null });
  });

  it("reports signed out only for a failed write that needed the cloud key server", () => {
    expect(values({ succeeded: false, failed: true, outcome: null, signedIn: false }).signedOut).toBe(true);
    expect(values({ succeeded: false, failed: true, outcome: null, signedIn: true }).signedOut).toBe(false);
    expect(values({ request: { ...sameDrone, cloudKeyServer: false }, succeeded: false, failed: true, signedIn: false }).signedOut).toBe(false);
  });
});
