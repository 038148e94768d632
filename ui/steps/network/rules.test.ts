import { describe, expect, it } from "vitest";
import type { BackupEntry, Card } from "../../bridge/types";
import { backupMarks, firstFreeHostname, isHostnameValid, isWifiPasswordInvalid, networkIssues, nextFreeHostname, nextHostname, rememberHostname, restoreChange, restoreMessages, wifiSuggestions } from "./rules";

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

  it.each([
    ["", "Enter a hostname"],
    ["x".repeat(64), "Shorten the hostname to 63 characters or fewer"],
    [`${"x".repeat(63)}_`, "Use only lowercase letters, numbers and hyphens in the hostname"],
    ["Falcon", "Use only lowercase letters, numbers and hyphens in the hostname"],
  ])("a hostname of %j is refused for its own fault", (hostname, message) => {
    expect(networkIssues({ noWifi: true, ssid: "", password: "", hostname }).map((i) => i.message)).toEqual([message]);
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

