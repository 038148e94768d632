// Rules that several wizard screens share; pure functions of their inputs.
import semver from "semver";
import { errorText, backupLabel } from "../bridge/format";
import type {
  BackupEntry,
  Board,
  Card,
  DiskInfo,
  DownloadProgress,
  PreparedImage,
  Release,
  ReleasesResponse,
  Settings,
  SshMode,
  TailnetPeer,
} from "../bridge/types";
import { focusField, type Issue } from "../shell/blocks";

// ---- Operating system ----

export const ENCRYPTION_MIN_OS = "0.3.6";
export const FIGHT_MODE_MIN_OS = "0.3.6";

export function latestStable(releases: Release[]): Release | null {
  return releases.find((r) => !r.prerelease) ?? releases[0] ?? null;
}

export function chosenRelease(releases: Release[], version: string | null): Release | null {
  return (version !== null && releases.find((r) => r.version === version)) || latestStable(releases);
}

function atLeast(version: string, gate: string): boolean {
  let text = version.trim();
  if (text.length > 256) return false;
  if (text.startsWith("v")) text = text.slice(1);
  if (!/^\d/.test(text) || semver.valid(text) === null) return false;
  return semver.gte(text, `${gate}-0`);
}

export const supportsEncryption = (version: string) => atLeast(version, ENCRYPTION_MIN_OS);
export const supportsFightMode = (version: string) => atLeast(version, FIGHT_MODE_MIN_OS);

export function releaseTag(release: Release): string {
  if (!release.prerelease) return "";
  return release.version.includes("-beta.") ? " · beta" : " · pre-release";
}

export function releaseErrorText(
  error: unknown,
  failed: boolean,
  data: ReleasesResponse | undefined,
): string | null {
  if (failed) return errorText(error, "Failed to load releases.");
  if (data && data.releases.length === 0) return "No releases available.";
  return null;
}

export interface BackgroundState {
  wanted: boolean;
  download?: { status: "pending" | "success" | "error"; data?: PreparedImage };
  unpacking: boolean;
  progress: DownloadProgress | null;
}

export function imageStatusLine({ wanted, download, unpacking, progress }: BackgroundState): string | null {
  if (!wanted || !download) return null;
  if (download.status === "success" && download.data) {
    if (unpacking) return "Downloaded — unpacking in the background…";
    if (download.data.cached) return "Already on this computer — nothing to download.";
    return "Downloaded — ready to write.";
  }
  if (download.status === "error") return "Download failed — it retries when you write the card.";
  if (progress && progress.total_bytes > 0) {
    const percent = Math.min(100, Math.round(progress.percent ?? (progress.downloaded_bytes / progress.total_bytes) * 100));
    return `Downloading in the background… ${percent}%`;
  }
  return "Downloading in the background…";
}

export function makerBoards(boards: Board[], maker: string | null): Board[] {
  return maker === null ? [] : boards.filter((b) => b.maker === maker);
}

export interface OsIssueInput {
  sourceKind: "vexmora" | "local";
  localImagePath: string | null;
  boards: Board[];
  chosenBoard: Board | null;
  activeMaker: string | null;
  release: Release | null;
  releasesLoading: boolean;
  pickFile: () => void;
}

export function osIssues(input: OsIssueInput): Issue[] {
  if (input.sourceKind === "local") {
    return input.localImagePath ? [] : [{ message: "Choose the image file to write", fix: input.pickFile }];
  }
  const maker = input.activeMaker ?? input.chosenBoard?.maker ?? null;
  const boardChosen = input.chosenBoard !== null && input.chosenBoard.maker === maker;
  if (!boardChosen) {
    const models = makerBoards(input.boards, maker);
    return [
      {
        message: maker !== null && models.length > 1 ? `Choose the ${maker} model` : "Choose the board this card is for",
      },
    ];
  }
  if (input.release) return [];
  if (input.releasesLoading) return [{ message: "Wait for the Vexmora OS releases to load" }];
  return [
    { message: "Vexmora OS isn't available right now — choose a local image file instead", fix: input.pickFile },
  ];
}

// ---- Network ----

export const GENERATED_HOSTNAME_PATTERN = /^vexmora-\d{2,}$/;
const HOSTNAME_PATTERN = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;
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

export function isWifiPasswordInvalid(password: string): boolean {
  if (password === "") return false;
  if (password.length === 64 && /^[0-9a-fA-F]{64}$/.test(password)) return false;
  return password.length < 8 || password.length > 63;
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
  if (hostname.trim() === "") issues.push({ message: "Enter a hostname", fix: focusField("hostname") });
  else if (!isHostnameValid(hostname))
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

// ---- Access ----

const HEADSCALE_API_KEY_PREFIX = "hskey-api-";
const TAILSCALE_API_TOKEN_PREFIX = "tskey-api-";

export const isHeadscaleApiKey = (key: string) => key.trim().startsWith(HEADSCALE_API_KEY_PREFIX);
export const isApiKey = (key: string) =>
  isHeadscaleApiKey(key) || key.trim().startsWith(TAILSCALE_API_TOKEN_PREFIX);

export function isControlServerUsable(server: string): boolean {
  const t = server.trim();
  return t === "" || /^https?:\/\/.+/.test(t);
}

export const isRemoteUsable = (key: string, server: string) => key.trim() !== "" && isControlServerUsable(server);

const PUBLIC_KEY_PATTERN = /^[a-z][a-z0-9@.-]*\s+[a-z0-9+/]+=*(\s.*)?$/i;

export const isSshKeyMalformed = (key: string) => key.trim() !== "" && !PUBLIC_KEY_PATTERN.test(key.trim());

export const minDevicePasswordLength = (fight: boolean) => (fight ? 12 : 8);

export function isDevicePasswordWeak(password: string, fight: boolean): boolean {
  if (fight) return password.trim().length < 12;
  return password !== "" && password.length < 8;
}

export const isControlServerMissing = (selfHosted: boolean, controlServer: string, effectiveKey: string) =>
  selfHosted && controlServer.trim() === "" && effectiveKey.trim() !== "";

export interface RemoteNeedInput {
  rejoins: boolean;
  fightMode: boolean;
  selfHosted: boolean;
  effectiveKey: string;
  controlServer: string;
}

export function fightNeedsRemote(i: RemoteNeedInput): boolean {
  const effectiveServer = i.selfHosted ? i.controlServer : "";
  return (
    !i.rejoins &&
    i.fightMode &&
    (!isRemoteUsable(i.effectiveKey, effectiveServer) ||
      isControlServerMissing(i.selfHosted, i.controlServer, i.effectiveKey))
  );
}

export const needsHeadscaleUser = (selfHosted: boolean, effectiveKey: string, headscaleUser: string) =>
  selfHosted && isHeadscaleApiKey(effectiveKey) && headscaleUser.trim() === "";

export const sshModeLabel = (mode: SshMode) =>
  mode === "key-only" ? "SSH key" : mode === "password" ? "Password" : "Off";

export interface TangRow {
  url: string;
  adv: string;
}

export const isKeyServerRow = (row: TangRow) => row.url.trim() !== "";
export const isTestedRow = (row: TangRow) => isKeyServerRow(row) && row.adv.trim() !== "";

export interface EncryptionInput {
  on: boolean;
  rows: TangRow[];
  cloud: boolean;
  threshold: number;
  recoveryKeySaved: boolean;
}

export const keyServerCount = ({ rows, cloud }: Pick<EncryptionInput, "rows" | "cloud">) =>
  rows.filter(isKeyServerRow).length + (cloud ? 1 : 0);

export function encryptionReady(input: Pick<EncryptionInput, "rows" | "cloud" | "threshold">): boolean {
  const n = keyServerCount(input);
  return n > 0 && input.rows.every((r) => !isKeyServerRow(r) || isTestedRow(r)) && input.threshold >= 1 && input.threshold <= n;
}

export function encryptionIssues(input: EncryptionInput): { field: string; message: string }[] {
  if (!input.on) return [];
  const issues: { field: string; message: string }[] = [];
  const n = keyServerCount(input);
  const untested = input.rows.findIndex((r) => isKeyServerRow(r) && !isTestedRow(r));
  if (n === 0)
    issues.push({
      field: "tang-server-0",
      message: "Add a key server for disk encryption, or turn on unlock through Vexmora Cloud",
    });
  else if (untested >= 0)
    issues.push({ field: `tang-server-${untested}`, message: "Test the connection to your key server" });
  else if (input.threshold < 1 || input.threshold > n)
    issues.push({ field: "threshold", message: `Set the key servers needed to unlock between 1 and ${n}` });
  if (!input.recoveryKeySaved)
    issues.push({
      field: "recovery-key",
      message: "Save the recovery key — download it, or confirm you saved it elsewhere",
    });
  return issues;
}

export interface AccessIssueInput {
  sshMode: SshMode;
  sshKey: string;
  devicePassword: string;
  fightMode: boolean;
  rejoins: boolean;
  selfHosted: boolean;
  effectiveKey: string;
  controlServer: string;
  headscaleUser: string;
  encryption: EncryptionInput;
}

export function accessIssues(i: AccessIssueInput): Issue[] {
  const issues: Issue[] = [];
  const effectiveServer = i.selfHosted ? i.controlServer : "";
  if (i.sshMode === "key-only" && isSshKeyMalformed(i.sshKey))
    issues.push({
      message: "Paste a full SSH public key — it starts with ssh-ed25519, ssh-rsa, …",
      fix: focusField("ssh-key"),
    });
  if (i.sshMode === "password" && isDevicePasswordWeak(i.devicePassword, i.fightMode))
    issues.push({
      message: `Make the device password at least ${minDevicePasswordLength(i.fightMode)} characters`,
      fix: focusField("device-password"),
    });
  if (i.fightMode && i.sshMode === "key-only" && i.sshKey.trim() === "")
    issues.push({
      message: "Add an SSH key, pick Password, or turn SSH off — in fight mode the image's default login would stay on",
      fix: focusField("ssh-key"),
    });
  const controlServerMissing = i.selfHosted && i.controlServer.trim() === "" && i.effectiveKey.trim() !== "";
  if (!i.rejoins && i.fightMode && (!isRemoteUsable(i.effectiveKey, effectiveServer) || controlServerMissing))
    issues.push(
      i.effectiveKey.trim() === ""
        ? { message: "Add a pre-auth key — in fight mode the tailnet is the only way in", fix: focusField("auth-key") }
        : {
            message: "Enter your control server URL — in fight mode the tailnet is the only way in",
            fix: focusField("control-server"),
          },
    );
  if (i.selfHosted && isHeadscaleApiKey(i.effectiveKey) && i.headscaleUser.trim() === "")
    issues.push({ message: "Pick the Headscale user the drone joins as", fix: focusField("headscale-user") });
  for (const e of encryptionIssues(i.encryption)) issues.push({ message: e.message, fix: focusField(e.field) });
  return issues;
}

// ---- Targets and writing ----

export const isUsbTarget = (path: string) => path.startsWith("usb:");

export function boardSocFamily(board: Board | null): "rk356x" | "rk3588" | null {
  if (!board) return null;
  if (board.detail.includes("RK356")) return "rk356x";
  if (board.detail.includes("RK358")) return "rk3588";
  return null;
}

export const fitsBoard = (target: DiskInfo, board: Board | null) =>
  !isUsbTarget(target.path) || board === null || target.path === `usb:${boardSocFamily(board)}`;

export function pickTarget(fitting: DiskInfo[], chosen: string): string {
  if (fitting.some((t) => t.path === chosen)) return chosen;
  return fitting.length === 1 ? fitting[0].path : "";
}

export interface WriteIssueInput {
  imageChosen: boolean;
  target: string;
  fittingCount: number;
  board: Board | null;
  tooSmall: boolean;
  rejoins: boolean;
  fightMode: boolean;
  effectiveKey: string;
  effectiveServer: string;
  selfHosted: boolean;
  headscaleUser: string;
  sshMode: SshMode;
  sshKey: string;
  devicePassword: string;
  encryption: EncryptionInput;
  restore: string[];
  goToStep: (step: 1 | 2 | 3) => void;
}

export function writeIssues(i: WriteIssueInput): Issue[] {
  const issues: Issue[] = [];
  const to = (step: 1 | 2 | 3) => () => i.goToStep(step);
  if (!i.imageChosen) issues.push({ message: "Pick the operating system to write", fix: to(1) });
  if (i.target === "")
    issues.push({
      message:
        i.fittingCount > 0
          ? "Pick where to write"
          : boardSocFamily(i.board) !== null
            ? "Insert an SD card or connect the board in flashing mode"
            : "Insert an SD card",
    });
  if (i.tooSmall) issues.push({ message: "This card is too small for the image — insert a bigger one" });
  if (!i.rejoins && i.fightMode && !isRemoteUsable(i.effectiveKey, i.effectiveServer))
    issues.push({
      message: "Fight mode needs Remote access with a pre-auth key — the tailnet is the only way in",
      fix: to(3),
    });
  if (i.selfHosted && isHeadscaleApiKey(i.effectiveKey) && i.headscaleUser.trim() === "")
    issues.push({ message: "Pick the Headscale user the drone joins as", fix: to(3) });
  if (
    i.fightMode &&
    ((i.sshMode === "key-only" && i.sshKey.trim() === "") ||
      (i.sshMode === "password" && i.devicePassword.trim().length < 12))
  )
    issues.push({
      message:
        "Fight mode needs an SSH key, a password of 12+ characters, or SSH turned off — the image's default login would stay on",
      fix: to(3),
    });
  for (const e of encryptionIssues(i.encryption)) issues.push({ message: e.message, fix: to(3) });
  for (const message of i.restore) issues.push({ message, fix: to(2) });
  return issues;
}

export { backupLabel };
