import { describe, expect, it } from "vitest";
import type { BackupEntry, CloudCard, TailnetPeer } from "../bridge/types";
import {
  answeringDevices,
  cardState,
  deviceCandidates,
  newestBackupOf,
  offlineLinuxCount,
  retireCandidates,
  trayName,
  unansweredSummary,
} from "./rules";

const peer = (hostName: string, os: string, online: boolean): TailnetPeer => ({
  hostName, dnsName: `${hostName}.tail.ts.net`, os, online, ip: "100.64.0.1", sameTailnet: true,
});

describe("tailnet device rules", () => {
  it("probes only online Linux peers, in any letter case, and keeps the peers' order", () => {
    const peers = [peer("a", "LiNuX", true), peer("b", "windows", true), peer("c", "linux", false), peer("d", "linux", true)];
    expect(deviceCandidates(peers).map((p) => p.hostName)).toEqual(["a", "d"]);
    expect(offlineLinuxCount(peers)).toBe(1);
    const answered = answeringDevices(deviceCandidates(peers), ["http://d.tail.ts.net", "http://a.tail.ts.net"]);
    expect(answered.map((p) => p.hostName)).toEqual(["a", "d"]);
  });

  it.each([
    [0, 0, ""],
    [1, 0, "1 online machine did not answer as an Vexmora device."],
    [2, 1, "2 online machines did not answer as an Vexmora device · 1 offline."],
    [0, 3, "3 offline."],
  ])("summarises %i unanswered and %i offline", (unanswered, offline, text) => {
    expect(unansweredSummary(unanswered, offline)).toBe(text);
  });

  it("finds the newest backup a peer sent, or of its hostname in any letter case when it names no sender", () => {
    const backups: BackupEntry[] = [
      { id: "4", hostname: "drone-1", created: "2026-04-01T00:00:00Z", card: null, source: "drone-1-1.tail.ts.net." },
      { id: "3", hostname: "other", created: "2026-03-01T00:00:00Z", card: null },
      { id: "2", hostname: "Drone-1", created: "2026-02-01T00:00:00Z", card: null },
      { id: "1", hostname: "drone-1", created: "2026-01-01T00:00:00Z", card: null, source: "drone-1.tail.ts.net." },
    ];
    expect(newestBackupOf({ hostName: "DRONE-1", dnsName: "drone-1.tail.ts.net." }, backups)?.id).toBe("2");
    expect(newestBackupOf({ hostName: "drone-1", dnsName: "drone-1-1.tail.ts.net." }, backups)?.id).toBe("4");
    expect(newestBackupOf({ hostName: "drone-2", dnsName: "drone-2.tail.ts.net." }, backups)).toBeNull();
  });

  it("names the tray after the platform", () => {
    expect(trayName("Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)")).toBe("menu bar");
    expect(trayName("Mozilla/5.0 (X11; Linux x86_64)")).toBe("system tray");
  });
});

const card = (id: string, label: string, extra: Partial<CloudCard> = {}): CloudCard => ({
  id, label, createdAt: "2026-01-01T00:00:00Z", lostAt: null, lastUnlockAt: null, lastUnlockIp: null, ...extra,
});

describe("cloud card rules", () => {
  it.each([
    [{ lostAt: "2026-02-01T00:00:00Z", lastUnlockAt: "2026-01-15T00:00:00Z" }, "lost"],
    [{ lastUnlockAt: "2026-01-15T00:00:00Z" }, "unlocked"],
    [{}, "never-unlocked"],
  ])("card %o is %s", (extra, state) => {
    expect(cardState(card("x", "x", extra))).toBe(state);
  });

  it("retires only live cards of the backup's or the new card's name, never the new card", () => {
    const cards = [
      card("new", "hawk"),
      card("old1", "hawk"),
      card("lost", "hawk", { lostAt: "2026-02-01T00:00:00Z" }),
      card("other", "eagle"),
      card("old2", "falcon"),
      card("blank", "unnamed card"),
    ];
    expect(retireCandidates(cards, ["falcon", " hawk "], "new").map((c) => c.id)).toEqual(["old1", "old2"]);
    expect(retireCandidates(cards, ["  "], "new").map((c) => c.id)).toEqual(["blank"]);
  });
});
