import type { BackupEntry, TailnetPeer } from "./types";

export function formatSize(bytes: number): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes <= 0) return "—";
  const gb = bytes / 1_000_000_000;
  if (gb >= 1) return `${gb < 10 ? gb.toFixed(1) : gb.toFixed(0)} GB`;
  const mb = bytes / 1_000_000;
  // Whole megabytes would show a small file as "0 MB".
  if (mb < 0.05) return "< 0.1 MB";
  return `${mb < 1 ? mb.toFixed(1) : mb.toFixed(0)} MB`;
}

export function formatSpeed(bytesPerSecond: number): string {
  if (typeof bytesPerSecond !== "number" || !Number.isFinite(bytesPerSecond) || bytesPerSecond <= 0)
    return "";
  return `${(bytesPerSecond / 1_000_000).toFixed(1)} MB/s`;
}

function parsed(text: string): Date | null {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? null : date;
}

export function formatDay(text: string): string {
  const date = parsed(text);
  if (!date) return text;
  return date.toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" });
}

export function formatWhen(text: string): string {
  const date = parsed(text);
  if (!date) return text;
  return date.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

export function formatTimestamp(text: string): string {
  const date = parsed(text);
  return date ? date.toLocaleString() : text;
}

const units: [Intl.RelativeTimeFormatUnit, number][] = [
  ["day", 86_400_000],
  ["hour", 3_600_000],
  ["minute", 60_000],
];

export function formatAgo(text: string, now: number = Date.now()): string {
  const date = parsed(text);
  if (!date) return text;
  const age = now - date.getTime();
  if (age < 60_000) return "just now";
  const format = new Intl.RelativeTimeFormat("en", { numeric: "always" });
  for (const [unit, ms] of units) {
    if (age >= ms) return format.format(-Math.floor(age / ms), unit);
  }
  return "just now";
}

export function backupLabel(backup: Pick<BackupEntry, "hostname" | "created">): string {
  return `${backup.hostname} · ${formatWhen(backup.created)}`;
}

// Who sent a backup, as the page names it.
export function sourceName(source: string | null | undefined): string {
  return source ? source.replace(/\.$/, "") : "this computer";
}

// The node of the tailnet that holds a host name now: the one whose DNS name is the name itself, as the tailnet spells
// it; a node that came later under the same name got "-1", "-2"… added and holds nothing.
export function holderOf(hostname: string, peers: TailnetPeer[]): TailnetPeer | null {
  const name = hostname.toLowerCase();
  const label = name.replace(/[^a-z0-9-]/g, "-");
  return peers.find((p) => p.hostName.toLowerCase() === name && p.dnsName.toLowerCase().split(".")[0] === label) ?? null;
}

// Said of a backup sent by another node than the one holding its host name now; null when it came from that node or
// was saved before backups named their sender.
export function strangerText(backup: Pick<BackupEntry, "hostname" | "source">, peers: TailnetPeer[]): string | null {
  if (!backup.source) return null;
  const holder = holderOf(backup.hostname, peers);
  if (holder?.dnsName === backup.source) return null;
  const sender = sourceName(backup.source);
  return holder || peers.some((p) => p.dnsName === backup.source)
    ? `${backup.hostname} — sent by ${sender}, not the ${backup.hostname} on your tailnet now`
    : `${backup.hostname} — sent by ${sender}, which is not on your tailnet now`;
}

export function errorText(value: unknown, fallback: string): string {
  if (typeof value === "string") return value;
  if (value instanceof Error) return value.message;
  return fallback;
}

export function errorMessage(value: unknown): string {
  return errorText(value, "Something went wrong.");
}
