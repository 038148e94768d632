// The write: from the request built at the write button to flash_image.
import type { QueryClient } from "@tanstack/react-query";
import { commands } from "../bridge/commands";
import { backupLabel, errorText } from "../bridge/format";
import { queryKeys } from "../bridge/queries";
import type {
  AccessConfig,
  BackupEntry,
  Board,
  DetectedKey,
  KeyWrite,
  CloudEnrollment,
  EncryptionConfig,
  FlashRequest,
  Release,
  RestoreChoice,
  SshMode,
  TailscaleConfig,
  VexmoradOutcome,
  WifiConfig,
} from "../bridge/types";
import type { WritePhase } from "../debug/actions";
import { withCloudKeyset } from "../steps/access/recovery";
import type { SummaryRow } from "../steps/storage/StorageStep";
import { isApiKey, isControlServerUsable, isRemoteUsable, isTestedRow, type DerivedSettings } from "../steps/access/rules";
import { type BackupMarks, type RestoreSelection } from "../steps/network/rules";
import { isUsbTarget } from "../steps/storage/rules";

export interface WriteRequest {
  jobId: string;
  sourceKind: "vexmora" | "local";
  release: Release | null;
  localPath: string | null;
  targetDisk: string;
  wifi: WifiConfig | null;
  hostname: string;
  tailscale: TailscaleConfig | null;
  headscaleUser: string;
  access: AccessConfig | null;
  encryption: EncryptionConfig | null;
  cloudKeyServer: boolean;
  fightMode: boolean;
  restore: RestoreChoice | null;
  cloudAccount: string | null;
}

export type CloudResult = { account: string } | { error: string };

export interface WriteOutcome {
  encryption: EncryptionConfig | null;
  cloudCard: string | null;
  cloud: CloudResult | null;
  vexmorad: VexmoradOutcome;
}

export function buildAccess(mode: SshMode, key: string, password: string): AccessConfig | null {
  if (mode === "disabled") return { ssh: "disabled" };
  if (mode === "key-only") return key.trim() === "" ? null : { ssh: "key-only", authorizedKey: key.trim() };
  return password === "" ? null : { ssh: "password", password };
}

export const cardLabel = (hostname: string) => hostname.trim() || "unnamed card";

export function imageQuery(release: Release, jobId: string) {
  return {
    queryKey: queryKeys.image(release.image.download_url),
    queryFn: () => commands.downloadImage(jobId, release.image.download_url, release.image.checksum_url),
    staleTime: Infinity,
    gcTime: Infinity,
    retry: false,
  } as const;
}

export interface WriteHooks {
  client: QueryClient;
  setPhase: (phase: WritePhase) => void;
  touchCard: (touched: boolean) => void;
  // The user asked to stop; read before every step.
  cancelled?: () => boolean;
  // Each thing done that outlives a stopped or failed write (a key set made, a key minted, a device enrolled).
  note?: (line: string) => void;
  // Where the write stands, for a page loaded after this one ended (the backend keeps it).
  keep?: (record: WriteRecord) => void;
}

// What a page loaded after this one ended goes on from: the whole request and how far it got.
// "image": nothing made yet; the image may be downloading. "steps": a key set, a tailnet key or
// a cloud enrolment is being made. "flash": flash_image was asked with `flash`.
export interface WriteRecord {
  jobId: string;
  stage: "image" | "steps" | "flash";
  request: WriteRequest;
  done: string[];
  flash: FlashRequest | null;
  outcome: { encryption: EncryptionConfig | null; cloudCard: string | null; cloud: CloudResult | null } | null;
}

const stages: readonly string[] = ["image", "steps", "flash"];

// The record as the backend gave it back, or null for anything else.
export function asWriteRecord(value: unknown): WriteRecord | null {
  if (typeof value !== "object" || value === null) return null;
  const r = value as Partial<WriteRecord>;
  if (typeof r.jobId !== "string" || !stages.includes(r.stage ?? "") || typeof r.request !== "object" || r.request === null)
    return null;
  if (r.stage === "flash" && (typeof r.flash !== "object" || r.flash === null)) return null;
  return { done: [], flash: null, outcome: null, ...r } as WriteRecord;
}

// The page ended while the write made something a new page cannot know the end of.
export class WriteInterrupted extends Error {
  constructor() {
    super("Write interrupted");
  }
}

// The page stopped the write before its next step, after a cancel.
export class WriteStopped extends Error {
  constructor() {
    super("Write cancelled");
  }
}

export async function runWrite(request: WriteRequest, hooks: WriteHooks): Promise<WriteOutcome> {
  hooks.touchCard(false);
  const lines: string[] = [];
  const done = (line: string) => {
    lines.push(line);
    hooks.note?.(line);
  };
  const keep = (stage: WriteRecord["stage"], more: Partial<WriteRecord> = {}) =>
    hooks.keep?.({ jobId: request.jobId, stage, request, done: [...lines], flash: null, outcome: null, ...more });
  keep("image");
  // Nothing starts after a cancel: a cancel is never wiped by a job that the page would start next.
  const checkpoint = () => {
    if (hooks.cancelled?.()) throw new WriteStopped();
  };
  checkpoint();
  const sessionChecked = request.encryption !== null && request.cloudKeyServer;
  if (sessionChecked) await commands.cloudListCards();
  checkpoint();

  let imagePath: string;
  // The image is one this page fetched before this write, and may have been removed since.
  let remembered = false;
  const fetchImage = async (release: Release) => {
    hooks.setPhase({ phase: "downloading", progress: null });
    const image = await hooks.client.fetchQuery(imageQuery(release, request.jobId));
    return image.image_path;
  };
  if (request.sourceKind === "vexmora") {
    if (!request.release) throw "No Vexmora release available.";
    remembered = hooks.client.getQueryData(queryKeys.image(request.release.image.download_url)) !== undefined;
    imagePath = await fetchImage(request.release);
  } else {
    if (!request.localPath) throw "No local image selected.";
    imagePath = request.localPath;
  }
  checkpoint();

  let encryption = request.encryption;
  let cloudCard: string | null = null;
  const makesSomething = (encryption && sessionChecked) || (request.tailscale && isApiKey(request.tailscale.authKey)) || request.cloudAccount !== null;
  if (makesSomething) keep("steps");
  if (encryption && sessionChecked) {
    const keyset = await commands.cloudCreateKeyset(cardLabel(request.hostname));
    cloudCard = keyset.id;
    encryption = withCloudKeyset(encryption, keyset);
    done(`A Vexmora Cloud key set was made for ${cardLabel(request.hostname)}.`);
    checkpoint();
  }

  let tailscale = request.tailscale;
  if (tailscale && isApiKey(tailscale.authKey)) {
    const minted = await commands.mintAuthKey(tailscale.controlServer, tailscale.authKey, request.headscaleUser);
    tailscale = { ...tailscale, authKey: minted };
    done("A one-time tailnet key was made; it goes unused.");
    checkpoint();
  }

  let cloudEnroll: CloudEnrollment | null = null;
  let cloud: CloudResult | null = null;
  if (request.cloudAccount !== null) {
    try {
      cloudEnroll = await commands.cloudProvisionDevice(cardLabel(request.hostname));
      cloud = { account: request.cloudAccount };
      done(`${cardLabel(request.hostname)} was enrolled in Vexmora Cloud.`);
    } catch (failure) {
      cloud = { error: errorText(failure, "Vexmora Cloud did not answer.") };
    }
    checkpoint();
  }

  // The card counts as touched only once the job reports writing it (WriteHooks' caller sees the progress).
  const flash = (imagePath: string) => {
    hooks.setPhase({ phase: "flashing", progress: null });
    const args: FlashRequest = {
      jobId: request.jobId,
      imagePath,
      targetDisk: request.targetDisk,
      wifi: request.wifi,
      hostname: request.hostname,
      tailscale,
      access: request.access,
      encryption,
      fightMode: request.fightMode,
      restore: request.restore,
      cloudEnroll,
      initFormat: "cloud-init",
    };
    keep("flash", { flash: args, outcome: { encryption, cloudCard, cloud } });
    return commands.flashImage(args);
  };
  let vexmorad: VexmoradOutcome;
  try {
    vexmorad = await flash(imagePath);
  } catch (failure) {
    if (!remembered || !request.release || !imageGone(failure)) throw failure;
    // A disk cleaner or the user emptied the image cache since the page fetched the image: the
    // job checks the path before it touches the card, so the image is asked for once more (the
    // backend's cache check decides what to fetch) and the same card written from it.
    hooks.client.removeQueries({ queryKey: queryKeys.image(request.release.image.download_url), exact: true });
    checkpoint();
    const fresh = await fetchImage(request.release);
    checkpoint();
    vexmorad = await flash(fresh);
  }
  return { encryption, cloudCard, cloud, vexmorad };
}

// Goes on with a write whose page ended, from its record: a write that had not made anything yet
// starts again (its download, still running or done, is taken up by the image query); one whose
// flash_image never reached the backend asks it now. A flash job that runs is not for here: the
// caller takes it up. The steps that make something in the cloud or on the tailnet are not
// repeated: their end is unknown.
export async function resumeWrite(record: WriteRecord, hooks: WriteHooks): Promise<WriteOutcome> {
  if (record.stage === "image") return runWrite(record.request, hooks);
  if (record.stage === "steps" || !record.flash || !record.outcome) throw new WriteInterrupted();
  if (hooks.cancelled?.()) throw new WriteStopped();
  hooks.touchCard(false);
  hooks.keep?.(record);
  hooks.setPhase({ phase: "flashing", progress: null });
  const vexmorad = await commands.flashImage(record.flash);
  return { ...record.outcome, vexmorad };
}

// flash_image's answer when the image file it was given does not exist.
const imageGone = (failure: unknown) =>
  typeof failure === "string" && failure.startsWith("Image path does not resolve");

// ---- What will be written ----

export function imageLabel(
  sourceKind: "vexmora" | "local",
  release: Release | null,
  board: Board | null,
  localFileName: string | null,
): string {
  if (sourceKind === "local") return localFileName || "No file";
  return release ? `Vexmora OS ${release.version} for ${board?.name ?? "this board"}` : "No release";
}

export type { SummaryRow };

export interface SummaryInput {
  imageLabel: string;
  vexmorad: VexmoradOutcome | null | undefined;
  hostname: string;
  noWifi: boolean;
  ssid: string;
  sourceKind: "vexmora" | "local";
  board: Board | null;
  settings: DerivedSettings;
  authKeyWrittenTo: KeyWrite | null;
  detectedKeys: DetectedKey[];
  restore: RestoreSelection | null;
  backups: BackupEntry[];
  marks: BackupMarks;
}

const builtInVersion = "The version built into the image";
const imageDefaultLogin = "Image default (pi / quillmote)";

function vexmoradValue(outcome: VexmoradOutcome | null | undefined): string {
  if (outcome === "builtIn") return builtInVersion;
  if (outcome && typeof outcome === "object") {
    if ("skipped" in outcome) return `${builtInVersion} · ${outcome.skipped}`;
    if ("added" in outcome) return `${outcome.added} · installs on first boot if newer`;
  }
  return "Checking for the newest…";
}

function wifiRow(i: SummaryInput): Pick<SummaryRow, "value" | "warn"> {
  if (i.noWifi) return { value: "Ethernet or cellular only" };
  const network = i.ssid.trim();
  if (network === "") return { value: "Not configured", warn: true };
  if (i.sourceKind === "vexmora" && i.board && !i.board.builtinWifi)
    return { value: `${network} — ${i.board.name} needs a USB WiFi adapter`, warn: true };
  return { value: network };
}

function remoteRow(i: SummaryInput, backupHost: string): Pick<SummaryRow, "value" | "warn"> {
  const s = i.settings;
  if (s.rejoins) return { value: `Rejoins your tailnet as ${backupHost} · no key needed` };
  if (s.effectiveKey.trim() === "") return { value: "Off" };
  if (!isControlServerUsable(s.effectiveServer)) return { value: "Off — control server isn't a URL", warn: true };
  const server = s.effectiveServer.trim();
  let value = server === "" ? "Tailscale" : "Headscale · " + server.replace(/^https?:\/\//, "");
  if (isApiKey(s.effectiveKey)) value += " · new key per card";
  if (i.authKeyWrittenTo) return { value: `${value} · key already used on ${i.authKeyWrittenTo.hostname || "a card"}`, warn: true };
  return { value };
}

function accessRow(i: SummaryInput): Pick<SummaryRow, "value" | "warn"> {
  const s = i.settings;
  if (s.sshMode === "disabled") return { value: "SSH disabled" };
  if (s.sshMode === "key-only") {
    const key = s.sshKey.trim();
    if (key === "") return { value: imageDefaultLogin, warn: true };
    const detected = i.detectedKeys.find((k) => k.contents.trim() === key);
    const comment = key.split(/\s+/)[2];
    return { value: "SSH key · " + (detected?.label ?? (comment || "pasted")) };
  }
  if (s.devicePassword === "") return { value: imageDefaultLogin, warn: true };
  return { value: "Password for pi" };
}

function encryptionRow(i: SummaryInput): Pick<SummaryRow, "value" | "warn"> {
  const { on, rows, cloud } = i.settings.encryption;
  const tested = rows.some(isTestedRow);
  if (!on) return { value: "Off" };
  if (tested && cloud) return { value: "LUKS2 · your key server + Vexmora Cloud" };
  if (cloud) return { value: "LUKS2 · Vexmora Cloud" };
  if (tested) return { value: "LUKS2 · your key server" };
  return { value: "On · no key server yet", warn: true };
}

function fightRow(i: SummaryInput): Pick<SummaryRow, "value" | "warn"> {
  const s = i.settings;
  if (!s.fightMode) return { value: "Off" };
  if (s.rejoins || isRemoteUsable(s.effectiveKey, s.effectiveServer)) return { value: "On · no logs, tailnet only" };
  return { value: "On · needs remote access", warn: true };
}

function restoreRow(i: SummaryInput): Pick<SummaryRow, "value" | "warn"> {
  const selection = i.restore;
  if (!selection) return { value: "Off" };
  if (selection.backup === null) return { value: "No drone picked yet", warn: true };
  const backup = i.backups.find((b) => b.id === selection.backup);
  if (!backup) return { value: "Backup no longer on this computer", warn: true };
  if (selection.sameDrone === null) return { value: `${backupLabel(backup)} · same or new drone not chosen`, warn: true };
  return { value: `${backupLabel(backup)} · ${selection.sameDrone ? "same drone" : "new drone"}` };
}

export function summaryRows(i: SummaryInput): SummaryRow[] {
  const backupHost = i.backups.find((b) => b.id === i.restore?.backup)?.hostname ?? "";
  const hostname = i.hostname.trim();
  return [
    { label: "Image", value: i.imageLabel, step: 1 },
    { label: "vexmorad", value: vexmoradValue(i.vexmorad), step: 4 },
    { label: "Hostname", value: hostname === "" ? "Image default" : `${hostname}.local`, step: 2 },
    { label: "WiFi", ...wifiRow(i), step: 2 },
    { label: "Remote access", ...remoteRow(i, backupHost), fromBackup: i.marks.remote, step: 3 },
    { label: "Device access", ...accessRow(i), fromBackup: i.marks.ssh, step: 3 },
    { label: "Disk encryption", ...encryptionRow(i), fromBackup: i.marks.encryption, step: 3 },
    { label: "Fight mode", ...fightRow(i), fromBackup: i.marks.fight, step: 3 },
    { label: "Restore", ...restoreRow(i), step: 2 },
  ];
}

// ---- What the Write screen is handed ----

export interface WriteStepInput {
  request: WriteRequest | null;
  hostname: string;
  backups: BackupEntry[];
  succeeded: boolean;
  failed: boolean;
  outcome: WriteOutcome | null;
  rejoins: (restore: RestoreChoice) => boolean;
  signedIn: boolean;
}

export function writeStepValues(i: WriteStepInput) {
  const request = i.request;
  const backup = request?.restore ? i.backups.find((b) => b.id === request.restore!.backup) ?? null : null;
  const rejoins = request?.restore && backup ? i.rejoins(request.restore) : false;
  const hostname = request ? request.hostname : i.hostname.trim();
  const keep = i.outcome?.cloudCard ?? null;
  return {
    hostname,
    usb: isUsbTarget(request?.targetDisk ?? ""),
    restore: backup ? { host: backup.hostname, rejoins } : null,
    retire:
      backup && request?.restore?.sameDrone && i.succeeded && keep !== null
        ? { hostnames: [backup.hostname, hostname], keep }
        : null,
    signedOut: i.failed && request?.cloudKeyServer === true && !i.signedIn,
  };
}
