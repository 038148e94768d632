// JSON forms of the backend's records, as the page reads them.

export interface Board {
  id: string;
  name: string;
  maker: string;
  detail: string;
  builtinWifi: boolean;
  beta: boolean;
  tested: boolean;
}

export interface ImageInfo {
  filename: string;
  extension: string;
  size: number;
  uncompressed_size: number | null;
  download_url: string;
  checksum_url: string;
}

export interface Release {
  version: string;
  prerelease: boolean;
  created_at: string;
  image: ImageInfo;
}

export interface ReleasesResponse {
  releases: Release[];
  min_card_bytes: number;
}

export interface PreparedImage {
  image_path: string;
  checksum: string;
  cached: boolean;
}

export type VexmoradOutcome = "builtIn" | { added: string } | { skipped: string };

export interface WifiScan {
  current: string | null;
  nearby: string[];
  known: string[];
  country: string | null;
}

export interface CardEncryption {
  threshold: number;
  tangUrls: string[];
  cloud: boolean;
}

export interface Card {
  fightMode: boolean;
  passwordLogin: boolean;
  encryption: CardEncryption | null;
  controlServer: string;
  tailnetNode: boolean;
}

export interface BackupEntry {
  id: string;
  hostname: string;
  created: string;
  card: Card | null;
  // The DNS name of the tailnet peer that sent it; null (or absent) for a backup saved before backups named their sender.
  source?: string | null;
}

// A device whose background backups are failing, and why; kept until one succeeds.
export interface BackupProblem {
  source: string;
  hostname: string;
  reason: string;
}

export interface DiskInfo {
  path: string;
  name: string;
  size: number;
  size_human: string;
  removable: boolean;
  mounted: boolean;
  mount_points: string[];
}

export interface DetectedKey {
  label: string;
  contents: string;
}

export interface PublicKeyInfo {
  algorithm: string;
  comment: string;
  fingerprint: string;
}

export interface CloudCard {
  id: string;
  label: string;
  createdAt: string;
  lostAt: string | null;
  lastUnlockAt: string | null;
  lastUnlockIp: string | null;
}

export interface CloudKeyset {
  id: string;
  url: string;
  advertisement: unknown;
}

export interface CloudEnrollment {
  issuer: string;
  token: string;
}

export interface SignIn {
  token: string;
  authUrl: string;
}

export type SignInStatus = { status: "signedIn"; email: string } | { status: "pending" };

export interface TailnetPeer {
  hostName: string;
  dnsName: string;
  os: string;
  online: boolean;
  ip: string;
  sameTailnet: boolean;
}

export interface LocalTailscale {
  installed: boolean;
  running: boolean;
  name: string;
  tailnet: string;
  magicDnsSuffix: string;
  controlUrl: string;
  selfHosted: boolean;
  peers: TailnetPeer[];
}

export interface DeviceTailnetStatus {
  connected: boolean;
  name: string;
}

export interface DownloadProgress {
  downloaded_bytes: number;
  total_bytes: number;
  percent: number | null;
  speed_bps: number;
}

export interface FlashProgress {
  phase: "decompressing" | "writing" | "verifying" | "customizing";
  bytes_processed: number;
  total_bytes: number;
  percent: number | null;
  speed_bps: number;
}

export type SshMode = "key-only" | "password" | "disabled";

export interface KeyWrite {
  hostname: string;
  at: string;
}

export interface Settings {
  ssid: string | null;
  hostname: string | null;
  wifiPassword: string;
  controlServer: string;
  authorizedKey: string | null;
  noWifi: boolean;
  telemetry: boolean | null;
  installId: string | null;
  flashedHostnames: string[];
  tangUrls: string[];
  tangThreshold: number;
  tangCloud: boolean;
  cloudLink: boolean | null;
  authKey: string;
  authKeyWrittenTo: KeyWrite | null;
  remoteAccess: boolean | null;
  selfHosted: boolean;
  headscaleUser: string;
  sshMode: SshMode | null;
  devicePassword: string;
  fightMode: boolean;
  encryption: boolean;
  useLocalImage: boolean;
  localImagePath: string | null;
  board: string | null;
  backgroundBackups: boolean | null;
}

export const settingsDefaults: Settings = {
  ssid: null,
  hostname: null,
  wifiPassword: "",
  controlServer: "",
  authorizedKey: null,
  noWifi: false,
  telemetry: null,
  installId: null,
  flashedHostnames: [],
  tangUrls: [],
  tangThreshold: 1,
  tangCloud: false,
  cloudLink: null,
  authKey: "",
  authKeyWrittenTo: null,
  remoteAccess: null,
  selfHosted: false,
  headscaleUser: "",
  sshMode: null,
  devicePassword: "",
  fightMode: false,
  encryption: false,
  useLocalImage: false,
  localImagePath: null,
  board: null,
  backgroundBackups: null,
};

export interface WifiConfig {
  ssid: string;
  password: string;
  country: string;
}

export interface TailscaleConfig {
  controlServer: string;
  authKey: string;
}

export type AccessConfig =
  | { ssh: "key-only"; authorizedKey: string }
  | { ssh: "password"; password: string }
  | { ssh: "disabled" };

export interface TangServer {
  url: string;
  adv: string;
}

export interface EncryptionConfig {
  tangServers: TangServer[];
  threshold: number;
  recoveryKey: string;
}

export interface RestoreChoice {
  backup: string;
  sameDrone: boolean;
}

export interface FlashRequest {
  jobId: string;
  imagePath: string;
  targetDisk: string;
  wifi: WifiConfig | null;
  hostname: string;
  tailscale: TailscaleConfig | null;
  access: AccessConfig | null;
  encryption: EncryptionConfig | null;
  fightMode: boolean;
  restore: RestoreChoice | null;
  cloudEnroll: CloudEnrollment | null;
  initFormat: "cloud-init" | "first-run";
}

// A job the backend still runs (or has ended) for a page that ended before it: what the page asked,
// its last progress, and whether its end is known. The flash arguments come without their secrets.
export interface OrphanedJob<Args, Progress> {
  jobId: string;
  args: Args;
  progress: Progress | null;
  ended: boolean;
}

export interface CurrentJobs {
  download: OrphanedJob<{ jobId: string; downloadUrl: string; checksumUrl: string }, DownloadProgress> | null;
  flash: OrphanedJob<Omit<FlashRequest, "hostname"> & { hostname: string | null }, FlashProgress> | null;
  // The record of the write that page ran (keepWrite), as it kept it.
  write: unknown;
}
