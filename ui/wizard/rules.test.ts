import { describe, expect, it } from "vitest";
import type { BackupEntry, Board, Card, DiskInfo, Release } from "../bridge/types";
import {
  encryptionReady,
  fightNeedsRemote,
  needsHeadscaleUser,
  backupMarks,
  chosenRelease,
  encryptionIssues,
  firstFreeHostname,
  fitsBoard,
  imageStatusLine,
  isWifiPasswordInvalid,
  isHostnameValid,
  nextFreeHostname,
  nextHostname,
  osIssues,
  pickTarget,
  rememberHostname,
  restoreChange,
  restoreMessages,
  supportsEncryption,
  wifiSuggestions,
  writeIssues,
  type WriteIssueInput,
} from "./rules";

const board = (id: string, detail: string, extra: Partial<Board> = {}): Board => ({
  id, name: id, maker: "Radxa", detail, builtinWifi: true, beta: false, tested: true, ...extra,
});
const disk = (path: string, size = 32e9): DiskInfo => ({
  path, name: path, size, size_human: "", removable: true, mounted: false, mount_points: [],
});
const release = (version: string, prerelease = false): Release => ({
  version, prerelease, created_at: "2026-01-01T00:00:00Z",
  image: { filename: `v${version}.img.xz`, extension: "xz", size: 1, uncompressed_size: null, download_url: `https://d/${version}`, checksum_url: "c" },
});

describe("releases and version gates", () => {
  it("picks the chosen version, else the first stable, else the first", () => {
    const list = [release("0.5.0-beta.1", true), release("0.4.0"), release("0.3.0")];
    expect(chosenRelease(list, null)?.version).toBe("0.4.0");
    expect(chosenRelease(list, "0.3.0")?.version).toBe("0.3.0");
    expect(chosenRelease(list, "9.9.9")?.version).toBe("0.4.0");
    expect(chosenRelease([release("1.0.0-rc.1", true), release("1.0.0-rc.2", true)], null)?.version).toBe("1.0.0-rc.1");
    expect(chosenRelease([], null)).toBeNull();
  });

  it.each([
    ["0.3.6-0", true], ["0.3.6-alpha", true], ["0.3.6-beta.1", true], ["0.3.6", true], ["v0.3.7", true],
    [" 0.4.0+build ", true], ["0.3.5", false], ["0.3.5-rc.1", false], ["0.3", false], ["", false], ["vv0.4.0", false],
  ])("supportsEncryption(%j) is %s", (version, ok) => expect(supportsEncryption(version)).toBe(ok));

  it("status line of the background download", () => {
    const progress = { downloaded_bytes: 5, total_bytes: 10, percent: 100.4, speed_bps: 1 };
    const image = { image_path: "/c/i.img.xz", checksum: "ab", cached: false };
    expect(imageStatusLine({ wanted: false, download: { status: "pending" }, unpacking: false, progress })).toBeNull();
    expect(imageStatusLine({ wanted: true, download: { status: "pending" }, unpacking: false, progress: null })).toBe("Downloading in the background…");
    expect(imageStatusLine({ wanted: true, download: { status: "pending" }, unpacking: false, progress: { ...progress, total_bytes: 0 } })).toBe("Downloading in the background…");
    expect(imageStatusLine({ wanted: true, download: { status: "pending" }, unpacking: false, progress })).toBe("Downloading in the background… 100%");
    expect(imageStatusLine({ wanted: true, download: { status: "error" }, unpacking: false, progress })).toBe("Download failed — it retries when you write the card.");
    expect(imageStatusLine({ wanted: true, download: { status: "success", data: image }, unpacking: true, progress })).toBe("Downloaded — unpacking in the background…");
    expect(imageStatusLine({ wanted: true, download: { status: "success", data: { ...image, cached: true } }, unpacking: false, progress })).toBe("Already on this computer — nothing to download.");
    expect(imageStatusLine({ wanted: true, download: { status: "success", data: image }, unpacking: false, progress })).toBe("Downloaded — ready to write.");
  });

  it("operating system issues", () => {
    const base = { sourceKind: "vexmora" as const, localImagePath: null, boards: [board("rock-5b", "RK3588")], chosenBoard: null, activeMaker: null, release: null, releasesLoading: false, pickFile: () => {} };
    const messages = (extra: object) => osIssues({ ...base, ...extra }).map((i) => i.message);
    expect(messages({})).toEqual(["Choose the board this card is for"]);
    expect(messages({ activeMaker: "Radxa", boards: [board("a", ""), board("b", "")] })).toEqual(["Choose the Radxa model"]);
    expect(messages({ chosenBoard: base.boards[0], releasesLoading: true })).toEqual(["Wait for the Vexmora OS releases to load"]);
    expect(messages({ chosenBoard: base.boards[0] })).toEqual(["Vexmora OS isn't available right now — choose a local image file instead"]);
    expect(messages({ chosenBoard: base.boards[0], release: release("0.4.0") })).toEqual([]);
    expect(messages({ sourceKind: "local" })).toEqual(["Choose the image file to write"]);
    expect(messages({ sourceKind: "local", localImagePath: "C:\\x.img" })).toEqual([]);
  });
});

describe("hostnames", () => {
  it("proposes the first free vexmora name", () => {
    expect(firstFreeHostname([])).toBe("vexmora-01");
    expect(firstFreeHostname(["vexmora-01", "VEXMORA-02 "])).toBe("vexmora-03");
    const taken = Array.from({ length: 999 }, (_, i) => `vexmora-${String(i + 1).padStart(2, "0")}`);
    expect(firstFreeHostname(taken.slice(0, 99))).toBe("vexmora-100");
    expect(firstFreeHostname(taken)).toBe("vexmora-01");
  });

  it.each([
    ["falcon-09", "falcon-10"], ["drone-099", "drone-100"], ["x-99", "x-100"], ["node7", "node8"],
    ["falcon", "falcon-02"], ["  ", "vexmora-01"],
  ])("nextHostname(%j) is %s", (name, next) => expect(nextHostname(name)).toBe(next));

  it("nextFreeHostname skips taken names and is never the name itself", () => {
    expect(nextFreeHostname("vexmora-01", ["VEXMORA-02", "vexmora-03"])).toBe("vexmora-04");
    expect(nextFreeHostname("falcon", [])).toBe("falcon-02");
  });

  it("WiFi suggestions: nearby first, then known ones not nearby", () => {
    expect(wifiSuggestions({ nearby: ["b", "a"], known: ["a", "c", "B"] })).toEqual(["b", "a", "c", "B"]);
    expect(wifiSuggestions(undefined)).toEqual([]);
  });

  it("validity and memory of written names", () => {
    expect(["a", "falcon-01", " falcon-01 "].every(isHostnameValid)).toBe(true);
    expect(["", "Falcon", "a.b", "a_b", "-a", "a-", "a b", "x".repeat(64)].some(isHostnameValid)).toBe(false);
    const full = Array.from({ length: 200 }, (_, i) => `n${i}`);
    expect(rememberHostname(full, " new ")).toEqual([...full.slice(1), "new"]);
    expect(rememberHostname(full, "n5")).toBeNull();
    expect(rememberHostname(full, " ")).toBeNull();
  });

  it.each([
    ["", false], ["1234567", true], ["12345678", false], ["x".repeat(63), false], ["x".repeat(64), true],
    ["aB".repeat(32), false], ["g".repeat(64), true],
  ])("isWifiPasswordInvalid(%j) is %s", (pw, bad) => expect(isWifiPasswordInvalid(pw)).toBe(bad));
});

describe("restore", () => {
  const card: Card = { fightMode: true, passwordLogin: true, encryption: { threshold: 2, tangUrls: ["http://t1", "http://t2"], cloud: true }, controlServer: "https://hs", tailnetNode: true };
  const backups: BackupEntry[] = [{ id: "b1", hostname: "falcon-01", created: "2026-01-01T00:00:00Z", card }];

  it("marks the sections a restored card supplied", () => {
    const base = { card, rejoins: false, selfHosted: true, controlServer: " https://hs ", encryption: true, fightMode: true, sshMode: "password" as const };
    expect(backupMarks(base)).toEqual({ remote: true, encryption: true, fight: true, ssh: true });
    expect(backupMarks({ ...base, selfHosted: false, encryption: false, fightMode: false, sshMode: "disabled" })).toEqual({ remote: false, encryption: false, fight: false, ssh: false });
    expect(backupMarks({ ...base, selfHosted: false, rejoins: true }).remote).toBe(true);
    expect(backupMarks({ ...base, card: null })).toEqual({ remote: false, encryption: false, fight: false, ssh: false });
  });

  it("issues follow the selection", () => {
    expect(restoreMessages(null, backups)).toEqual([]);
    expect(restoreMessages({ backup: null, sameDrone: null }, backups)).toEqual(["Pick the drone whose backup goes on this card"]);
    expect(restoreMessages({ backup: "gone", sameDrone: true }, backups)).toEqual(["Pick the backup to restore — the chosen one is no longer on this computer"]);
    expect(restoreMessages({ backup: "b1", sameDrone: null }, backups)).toEqual(["Say whether the backup goes back onto the same drone or a new one"]);
    expect(restoreMessages({ backup: "b1", sameDrone: false }, backups)).toEqual([]);
  });

  it("a new backup brings its card's settings; only same drone later sets the hostname", () => {
    const first = restoreChange(null, { backup: "b1", sameDrone: null }, backups);
    expect(first.patch).toEqual({
      fightMode: true, remoteAccess: true, sshMode: "password", encryption: true,
      tangUrls: ["http://t1", "http://t2"], tangThreshold: 2, tangCloud: true, selfHosted: true, controlServer: "https://hs",
    });
    expect(first.tangUrls).toEqual(["http://t1", "http://t2"]);
    const same = restoreChange({ backup: "b1", sameDrone: null }, { backup: "b1", sameDrone: true }, backups);
    expect(same).toEqual({ patch: { hostname: "falcon-01" }, tangUrls: null });
    const plain = restoreChange(null, { backup: "b1", sameDrone: null }, [{ ...backups[0], card: { ...card, fightMode: false, passwordLogin: false, encryption: null, controlServer: "" } }]);
    expect(plain.patch).toEqual({ fightMode: false, encryption: false, selfHosted: false });
  });
});

describe("targets and write issues", () => {
  const rk3588 = board("rock-5b", "RK3588");
  it("a board in flashing mode fits only a board of its SoC family", () => {
    expect(fitsBoard(disk("usb:rk3588"), rk3588)).toBe(true);
    expect(fitsBoard(disk("usb:rk356x"), rk3588)).toBe(false);
    expect(fitsBoard(disk("usb:rk356x"), null)).toBe(true);
    expect(fitsBoard(disk("usb:rk356x"), board("rpi", "BCM2711"))).toBe(false);
    expect(fitsBoard(disk("\\\\.\\PhysicalDrive2"), rk3588)).toBe(true);
  });

  it("chooses the only fitting target and keeps a chosen one while it is there", () => {
    const a = disk("a"), b = disk("b");
    expect(pickTarget([a, b], "")).toBe("");
    expect(pickTarget([a], "")).toBe("a");
    expect(pickTarget([a, b], "b")).toBe("b");
    expect(pickTarget([a], "b")).toBe("a");
  });

  const ready: WriteIssueInput = {
    imageChosen: true, target: "a", fittingCount: 1, board: rk3588, tooSmall: false, rejoins: false,
    fightMode: false, effectiveKey: "", effectiveServer: "", selfHosted: false, headscaleUser: "",
    sshMode: "disabled", sshKey: "", devicePassword: "",
    encryption: { on: false, rows: [{ url: "", adv: "" }], cloud: false, threshold: 1, recoveryKeySaved: false },
    restore: [], goToStep: () => {},
  };
  const messages = (extra: Partial<WriteIssueInput>) => writeIssues({ ...ready, ...extra }).map((i) => i.message);

  it.each<[Partial<WriteIssueInput>, string[]]>([
    [{}, []],
    [{ imageChosen: false }, ["Pick the operating system to write"]],
    [{ target: "", fittingCount: 2 }, ["Pick where to write"]],
    [{ target: "", fittingCount: 0 }, ["Insert an SD card or connect the board in flashing mode"]],
    [{ target: "", fittingCount: 0, board: board("rpi", "BCM2711") }, ["Insert an SD card"]],
    [{ tooSmall: true }, ["This card is too small for the image — insert a bigger one"]],
    [{ fightMode: true }, ["Fight mode needs Remote access with a pre-auth key — the tailnet is the only way in"]],
    [{ fightMode: true, rejoins: true }, []],
    [{ fightMode: true, effectiveKey: "tskey-auth-1", sshMode: "password", devicePassword: " 12345678901 " },
      ["Fight mode needs an SSH key, a password of 12+ characters, or SSH turned off — the image's default login would stay on"]],
    [{ selfHosted: true, effectiveKey: "hskey-api-abc", effectiveServer: "https://hs" }, ["Pick the Headscale user the drone joins as"]],
    [{ restore: ["Pick the drone whose backup goes on this card"] }, ["Pick the drone whose backup goes on this card"]],
  ])("write issues for %j", (extra, expected) => expect(messages(extra)).toEqual(expected));

  it("encryption issues count the cloud as a key server", () => {
    const enc = (rows: { url: string; adv: string }[], cloud: boolean, threshold: number, saved = true) =>
      encryptionIssues({ on: true, rows, cloud, threshold, recoveryKeySaved: saved });
    expect(enc([{ url: "", adv: "" }], false, 1)).toEqual([{ field: "tang-server-0", message: "Add a key server for disk encryption, or turn on unlock through Vexmora Cloud" }]);
    expect(enc([{ url: "http://a", adv: "{}" }, { url: "http://b", adv: " " }], false, 1)[0]).toEqual({ field: "tang-server-1", message: "Test the connection to your key server" });
    expect(enc([{ url: "http://a", adv: "{}" }], true, 3)[0].message).toBe("Set the key servers needed to unlock between 1 and 2");
    expect(enc([{ url: "", adv: "" }], true, 1, false)).toEqual([{ field: "recovery-key", message: "Save the recovery key — download it, or confirm you saved it elsewhere" }]);
    expect(encryptionIssues({ on: false, rows: [], cloud: false, threshold: 0, recoveryKeySaved: false })).toEqual([]);
  });
});

describe("access readiness rules", () => {
  const tested = { url: "http://t", adv: "adv" };
  const untested = { url: "http://u", adv: " " };
  const blank = { url: " ", adv: "" };

  it.each([
    { rows: [blank], cloud: false, threshold: 1, ready: false },
    { rows: [blank], cloud: true, threshold: 1, ready: true },
    { rows: [tested, blank], cloud: false, threshold: 1, ready: true },
    { rows: [tested, untested], cloud: true, threshold: 1, ready: false },
    { rows: [tested], cloud: true, threshold: 2, ready: true },
    { rows: [tested], cloud: true, threshold: 3, ready: false },
    { rows: [tested], cloud: false, threshold: 0, ready: false },
  ])("encryptionReady %#", ({ rows, cloud, threshold, ready }) => {
    expect(encryptionReady({ rows, cloud, threshold })).toBe(ready);
  });

  it.each([
    { fightMode: false, selfHosted: false, effectiveKey: "", controlServer: "", rejoins: false, needs: false },
    { fightMode: true, selfHosted: false, effectiveKey: "", controlServer: "", rejoins: false, needs: true },
    { fightMode: true, selfHosted: false, effectiveKey: "", controlServer: "", rejoins: true, needs: false },
    { fightMode: true, selfHosted: false, effectiveKey: "tskey-auth-1", controlServer: "ignored", rejoins: false, needs: false },
    { fightMode: true, selfHosted: true, effectiveKey: "k", controlServer: " ", rejoins: false, needs: true },
    { fightMode: true, selfHosted: true, effectiveKey: "k", controlServer: "http://", rejoins: false, needs: true },
    { fightMode: true, selfHosted: true, effectiveKey: "k", controlServer: "https://hs", rejoins: false, needs: false },
  ])("fightNeedsRemote %#", ({ needs, ...input }) => {
    expect(fightNeedsRemote(input)).toBe(needs);
  });

  it("needs a Headscale user only for a Headscale API key", () => {
    expect(needsHeadscaleUser(true, " hskey-api-x", " ")).toBe(true);
    expect(needsHeadscaleUser(true, "hskey-auth-x", "")).toBe(false);
    expect(needsHeadscaleUser(false, "hskey-api-x", "")).toBe(false);
    expect(needsHeadscaleUser(true, "hskey-api-x", "pilot")).toBe(false);
  });
});
