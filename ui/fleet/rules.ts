import type { BackupEntry, CloudCard, TailnetPeer } from "../bridge/types";
import { cardLabel } from "../wizard/write";

export const PROBE_FRESH_MS = 30_000;
export const COPY_CONFIRM_MS = 2_000;
export const SIGN_IN_POLL_MS = 2_000;

export const deviceUrl = (peer: TailnetPeer) => `http://${peer.dnsName}`;

const isLinux = (peer: TailnetPeer) => typeof peer.os === "string" && peer.os.toLowerCase() === "linux";

// Only online Linux machines can be Vexmora devices worth probing.
export const deviceCandidates = (peers: TailnetPeer[]) => peers.filter((p) => p.online && isLinux(p));

export const offlineLinuxCount = (peers: TailnetPeer[]) => peers.filter((p) => !p.online && isLinux(p)).length;

export function answeringDevices(candidates: TailnetPeer[], answered: string[]): TailnetPeer[] {
  const urls = new Set(answered);
  return candidates.filter((p) => urls.has(deviceUrl(p)));
}

export function unansweredSummary(unanswered: number, offline: number): string {
  const parts: string[] = [];
  if (unanswered > 0)
    parts.push(`${unanswered} online machine${unanswered === 1 ? "" : "s"} did not answer as an Vexmora device`);
  if (offline > 0) parts.push(`${offline} offline`);
  return parts.length === 0 ? "" : `${parts.join(" · ")}.`;
}

// Backups come newest first, so the first match is the newest one. A peer's backups are those it sent, and those of
// its host name saved before backups named their sender.
export function newestBackupOf(peer: Pick<TailnetPeer, "hostName" | "dnsName">, backups: BackupEntry[]): BackupEntry | null {
  const wanted = peer.hostName.toLowerCase();
  return (
    backups.find((b) => (b.source ? b.source === peer.dnsName : b.hostname.toLowerCase() === wanted)) ?? null
  );
}

export function trayName(userAgent: string = navigator.userAgent): string {
  return userAgent.includes("Mac") ? "menu bar" : "system tray";
}

export type CardState = "lost" | "unlocked" | "never-unlocked";

export function cardState(card: CloudCard): CardState {
  if (card.lostAt !== null && card.lostAt !== undefined) return "lost";
  if (card.lastUnlockAt !== null && card.lastUnlockAt !== undefined) return "unlocked";
  return "never-unlocked";
}

export function retireCandidates(cards: CloudCard[], hostnames: string[], keptId: string): CloudCard[] {
  const labels = new Set(hostnames.map(cardLabel));
  return cards.filter((c) => c.id !== keptId && (c.lostAt ?? null) === null && labels.has(c.label));
}
