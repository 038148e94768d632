// Rules of the Network step: hostnames, WiFi, restore from a backup and the backup marks.
import { strangerText } from "../../bridge/format";
import type { BackupEntry, Card, Settings, SshMode, TailnetPeer } from "../../bridge/types";
import { focusField, type Issue } from "../../shell/blocks";

export const GENERATED_HOSTNAME_PATTERN = /^vexmora-\d{2,}$/;
const HOSTNAME_PATTERN = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;
// The same characters at any length: what tells a name that is only too long from a misspelt one.
const HOSTNAME_SHAPE = /^[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$/;
export const HOSTNAME_MAX_LENGTH = 63;
const FLASHED_HOSTNAMES_KEPT = 200;

export function knownHostnames(peers: TailnetPeer[], flashed: string[]): string[] {
  return [...peers.map((p) => p.hostName), ...flashed];
}

const proposal = (n: number) => `vexmora-${String(n).padStart(2, "0")}`;

export function firstFreeHostname(names: string[]): string {
  const taken = new Set(names.map((n) => n.trim().toLowerCase()));
  for (let n = 1; n <= 999; n++) if (!taken.has(proposal(n))) return proposal(n);
  return proposal(1);
}

export function nextHostname(name: string): string {
  const trimmed = name.trim();
  if (trimmed === "") return firstFreeHostname([]);
  const match = /^(.*?)(\d+)$/.exec(trimmed);
  if (!match) return `${trimmed}-02`;
  const [, prefix, digits] = match;
  return prefix + String(BigInt(digits) + 1n).padStart(digits.length, "0");
}

export function nextFreeHostname(name: string, names: string[]): string {
  const taken = new Set(names.map((n) => n.trim().toLowerCase()));
  let candidate = nextHostname(name);
  for (let i = 0; i < 50; i++) if (taken.has(candidate.toLowerCase())) candidate = nextHostname(candidate);
  return candidate;
}

export function wifiSuggestions(scan: { nearby: string[]; known: string[] } | undefined): string[] {
  if (!scan) return [];
  return [...scan.nearby, ...scan.known.filter((name) => !scan.nearby.includes(name))];
}

export const isHostnameValid = (hostname: string) => HOSTNAME_PATTERN.test(hostname.trim());

// Why a hostname fails, so that each fault is answered with its own rule.
export function hostnameFault(hostname: string): "empty" | "characters" | "length" | null {
  const t = hostname.trim();
  if (t === "") return "empty";
  if (HOSTNAME_PATTERN.test(t)) return null;
  return HOSTNAME_SHAPE.test(t) ? "length" : "characters";
}

export function isWifiPasswordInvalid(password: string): boolean {
  if (password === "") return false;
  if (password.length === 64 && /^[0-9a-fA-F]{64}$/.test(password)) return false;
  return password.length < 8 || password.length > 63;
}

export function wifiSuggestionFilter(text: string, suggestions: string[]): string[] {
  if (suggestions.includes(text)) return suggestions;
  const needle = text.trim().toLowerCase();
  return suggestions.filter((name) => name.toLowerCase().includes(needle));
}

export function sameTailnetHostnames(peers: TailnetPeer[]): string[] {
  return peers.filter((p) => p.sameTailnet).map((p) => p.hostName.toLowerCase());
}

// A same-drone restore under the backup's own name takes that drone's place, so it does not collide.
export function hostnameCollision(
  hostname: string,
  peers: TailnetPeer[],
  selection: RestoreSelection | null,
  backups: BackupEntry[],
): boolean {
  const name = hostname.trim().toLowerCase();
  if (!sameTailnetHostnames(peers).includes(name)) return false;
  const backup = selectedBackup(selection, backups);
  return !(selection?.sameDrone === true && backup !== null && backup.hostname.toLowerCase() === name);
}

export function isOnlineOnTailnet(hostname: string, peers: TailnetPeer[]): boolean {
  const name = hostname.toLowerCase();
  return peers.some((p) => p.online && p.hostName.toLowerCase() === name);
}

// One drone's backups as one sender sent them: two nodes that both call themselves drone01 are two drones here.
export interface DroneBackups {
  key: string;
  hostname: string;
  source: string | null;
  newest: BackupEntry;
  earlier: BackupEntry[];
}

export const droneKey = (b: Pick<BackupEntry, "hostname" | "source">) => `${b.hostname}\n${b.source ?? ""}`;

// By hostname; under one hostname the node holding it on the tailnet now comes first.
export function backupsByDrone(backups: BackupEntry[], peers: TailnetPeer[] = []): DroneBackups[] {
  const groups = new Map<string, BackupEntry[]>();
  for (const b of backups) groups.set(droneKey(b), [...(groups.get(droneKey(b)) ?? []), b]);
  const stranger = (d: DroneBackups) => (strangerText(d.newest, peers) === null ? 0 : 1);
  return [...groups.entries()]
    .map(([key, [newest, ...earlier]]) => ({ key, hostname: newest.hostname, source: newest.source ?? null, newest, earlier }))
    .sort(
      (a, b) =>
        a.hostname.localeCompare(b.hostname) || stranger(a) - stranger(b) || (a.source ?? "").localeCompare(b.source ?? ""),
    );
}

export function rememberHostname(list: string[], hostname: string): string[] | null {
  const name = hostname.trim();
  if (name === "" || list.includes(name)) return null;
  return [...list, name].slice(-FLASHED_HOSTNAMES_KEPT);
}

export interface NetworkIssueInput {
  noWifi: boolean;
  ssid: string;
  password: string;
  hostname: string;
}

export function networkIssues({ noWifi, ssid, password, hostname }: NetworkIssueInput): Issue[] {
  const issues: Issue[] = [];
  if (!noWifi && ssid.trim() === "")
    issues.push({
      message: "Enter the WiFi network the device joins, or choose Ethernet or cellular only",
      fix: focusField("ssid"),
    });
  if (!noWifi && isWifiPasswordInvalid(password))
    issues.push({ message: "Make the WiFi password 8–63 characters", fix: focusField("password") });
  const fault = hostnameFault(hostname);
  if (fault === "empty") issues.push({ message: "Enter a hostname", fix: focusField("hostname") });
  else if (fault === "length")
    issues.push({ message: `Shorten the hostname to ${HOSTNAME_MAX_LENGTH} characters or fewer`, fix: focusField("hostname") });
  else if (fault === "characters")
    issues.push({
      message: "Use only lowercase letters, numbers and hyphens in the hostname",
      fix: focusField("hostname"),
    });
  return issues;
}

export interface RestoreSelection {
  backup: string | null;
  sameDrone: boolean | null;
}

export function restoreMessages(selection: RestoreSelection | null, backups: BackupEntry[]): string[] {
  if (selection === null) return [];
  if (selection.backup === null) return ["Pick the drone whose backup goes on this card"];
  if (!backups.some((b) => b.id === selection.backup))
    return ["Pick the backup to restore — the chosen one is no longer on this computer"];
  if (selection.sameDrone === null) return ["Say whether the backup goes back onto the same drone or a new one"];
  return [];
}

export function restoreIssues(selection: RestoreSelection | null, backups: BackupEntry[]): Issue[] {
  return restoreMessages(selection, backups).map((message) => ({
    message,
    fix: focusField(message.startsWith("Say") ? "restore-same-drone" : "restore-drone"),
  }));
}

export function selectedBackup(selection: RestoreSelection | null, backups: BackupEntry[]): BackupEntry | null {
  if (!selection || selection.backup === null) return null;
  return backups.find((b) => b.id === selection.backup) ?? null;
}

export function rejoinsTailnet(selection: RestoreSelection | null, backups: BackupEntry[]): boolean {
  return selection?.sameDrone === true && selectedBackup(selection, backups)?.card?.tailnetNode === true;
}

export function restoredSettings(card: Card): Partial<Settings> {
  const patch: Partial<Settings> = { fightMode: card.fightMode };
  if (card.fightMode) patch.remoteAccess = true;
  if (card.passwordLogin) patch.sshMode = "password";
  patch.encryption = card.encryption !== null;
  if (card.encryption && card.encryption.threshold > 0) {
    patch.tangUrls = card.encryption.tangUrls;
    patch.tangThreshold = card.encryption.threshold;
    patch.tangCloud = card.encryption.cloud;
  }
  patch.selfHosted = card.controlServer !== "";
  if (card.controlServer !== "") patch.controlServer = card.controlServer;
  return patch;
}

// A new restore selection: the hostname of a same-drone restore, and the restored card's
// settings when the backup changes; the Tang URLs to load when the card had key servers.
export function restoreChange(
  previous: RestoreSelection | null,
  next: RestoreSelection | null,
  backups: BackupEntry[],
): { patch: Partial<Settings>; tangUrls: string[] | null } {
  const backup = selectedBackup(next, backups);
  const patch: Partial<Settings> = {};
  let tangUrls: string[] | null = null;
  if (next?.sameDrone === true && backup) patch.hostname = backup.hostname;
  if (backup && backup.id !== previous?.backup && backup.card) {
    Object.assign(patch, restoredSettings(backup.card));
    if (backup.card.encryption && backup.card.encryption.threshold > 0) tangUrls = backup.card.encryption.tangUrls;
  }
  return { patch, tangUrls };
}

export interface BackupMarks {
  remote: boolean;
  encryption: boolean;
  fight: boolean;
  ssh: boolean;
}

export interface BackupMarkInput {
  card: Card | null;
  rejoins: boolean;
  selfHosted: boolean;
  controlServer: string;
  encryption: boolean;
  fightMode: boolean;
  sshMode: SshMode;
}

export function backupMarks(i: BackupMarkInput): BackupMarks {
  const card = i.card;
  if (!card) return { remote: false, encryption: false, fight: false, ssh: false };
  return {
    remote: i.rejoins || (card.controlServer !== "" && i.selfHosted && i.controlServer.trim() === card.controlServer),
    encryption: (card.encryption !== null) === i.encryption,
    fight: card.fightMode === i.fightMode,
    ssh: card.passwordLogin && i.sshMode === "password",
  };
}
