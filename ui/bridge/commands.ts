// One wrapper per backend command; each sends exactly the argument keys the backend reads.
import { invoke, listen, type BackendEvent, type Unlisten } from "./ipc";
import type {
  BackupEntry,
  BackupProblem,
  Board,
  CloudCard,
  CloudEnrollment,
  CloudKeyset,
  CurrentJobs,
  DetectedKey,
  DeviceTailnetStatus,
  DiskInfo,
  DownloadProgress,
  FlashProgress,
  FlashRequest,
  LocalTailscale,
  PreparedImage,
  PublicKeyInfo,
  ReleasesResponse,
  Settings,
  SignIn,
  SignInStatus,
  VexmoradOutcome,
  WifiScan,
} from "./types";

const ignore = (): void => undefined;

export const commands = {
  listBoards: () => invoke<Board[]>("list_boards"),
  listReleases: (board: string) => invoke<ReleasesResponse>("list_releases", { channel: null, board }),
  downloadImage: (jobId: string, downloadUrl: string, checksumUrl: string) =>
    invoke<PreparedImage>("download_image", { jobId, downloadUrl, checksumUrl }),
  prepareImage: (imagePath: string) => invoke<null>("prepare_image", { imagePath }),
  prepareVexmorad: (image: string) => invoke<VexmoradOutcome>("prepare_vexmorad", { image }),
  listBlockDevices: () => invoke<DiskInfo[]>("list_block_devices"),
  listRunningBoards: () => invoke<string[]>("list_running_boards"),
  flashImage: (request: FlashRequest) =>
    invoke<VexmoradOutcome>("flash_image", { ...request } as Record<string, unknown>),
  cancelFlash: () => invoke<null>("cancel_flash").then(ignore, ignore),
  // The jobs a page that ended left running; their ends come through awaitJob.
  currentJobs: () => invoke<CurrentJobs>("current_jobs"),
  awaitJob: <T>(kind: "download" | "flash", jobId: string) => invoke<T>("await_job", { kind, jobId }),
  // What a page loaded after this one ended needs to go on with the write; null once its end is shown.
  keepWrite: (write: object | null) => invoke<null>("keep_write", { write }),
  listWifiNetworks: () => invoke<WifiScan>("list_wifi_networks"),
  allowWifiNames: () => invoke<null>("allow_wifi_names").then(ignore, ignore),
  testWifi: (ssid: string, password: string) => invoke<string>("test_wifi", { ssid, password }),
  joinWifi: (ssid: string, password: string) => invoke<null>("join_wifi", { ssid, password }),
  localTailscale: () => invoke<LocalTailscale>("local_tailscale"),
  tailscaleStatus: (url: string) => invoke<DeviceTailnetStatus>("tailscale_status", { url }),
  tailscaleLogin: (url: string) => invoke<string>("tailscale_login", { url }),
  setDeviceControlServer: (url: string, controlServer: string) =>
    invoke<null>("set_device_control_server", { url, controlServer }),
  probeDevice: (url: string) => invoke<string | null>("probe_device", { url }),
  probeDevices: (urls: string[]) => invoke<string[]>("probe_devices", { urls }),
  openDeviceWindow: (url: string, title: string) => invoke<null>("open_device_window", { url, title }),
  headscaleUsers: (controlServer: string, apiKey: string) =>
    invoke<string[]>("headscale_users", { controlServer, apiKey }),
  mintAuthKey: (controlServer: string, apiKey: string, user: string) =>
    invoke<string>("mint_auth_key", { controlServer, apiKey, user }),
  detectSshKeys: () => invoke<DetectedKey[]>("detect_ssh_keys"),
  readPublicKey: (path: string) => invoke<string>("read_public_key", { path }),
  identifyPublicKey: (key: string) => invoke<PublicKeyInfo | null>("identify_public_key", { key }),
  fetchTangAdv: (url: string) => invoke<string>("fetch_tang_adv", { url }),
  saveRecoveryFile: (defaultName: string, contents: string) =>
    invoke<boolean>("save_recovery_file", { defaultName, contents }),
  cloudSignInStart: () => invoke<SignIn>("cloud_sign_in_start"),
  cloudSignInPoll: (token: string) => invoke<SignInStatus>("cloud_sign_in_poll", { token }),
  cloudAccount: () => invoke<string | null>("cloud_account"),
  cloudSignOut: () => invoke<null>("cloud_sign_out"),
  cloudListCards: () => invoke<CloudCard[]>("cloud_list_cards"),
  cloudCreateKeyset: (label: string) => invoke<CloudKeyset>("cloud_create_keyset", { label }),
  cloudProvisionDevice: (deviceName: string) =>
    invoke<CloudEnrollment>("cloud_provision_device", { deviceName }),
  cloudMarkLost: (id: string) => invoke<null>("cloud_mark_lost", { id }),
  listBackups: () => invoke<BackupEntry[]>("list_backups"),
  listBackupProblems: () => invoke<BackupProblem[]>("list_backup_problems"),
  backupDevice: (url: string) => invoke<BackupEntry>("backup_device", { url }),
  deleteBackup: (id: string) => invoke<null>("delete_backup", { id }),
  setBackgroundBackups: (on: boolean) => invoke<boolean>("set_background_backups", { on }),
  readSettings: () => invoke<Settings>("read_settings"),
  updateSettings: (patch: Partial<Settings>) => invoke<Settings>("update_settings", { patch }),
  revealEventLog: () => invoke<null>("reveal_event_log"),
  settingsNotice: () => invoke<string | null>("settings_notice"),
};

// Answers to forwarded debug requests are not awaited; a lost reply is answered by the backend.
export function debugReply(id: unknown, result: unknown): void {
  invoke<null>("debug_reply", { id, result }).catch(() => {});
}

export type TrackProps = Record<string, string | number | boolean | null>;

export function track(event: string, props: TrackProps = {}): void {
  invoke<null>("track", { event, props }).catch(() => {});
}

export function randomHex(bytes: number): string {
  const buffer = new Uint8Array(bytes);
  crypto.getRandomValues(buffer);
  return Array.from(buffer, (b) => b.toString(16).padStart(2, "0")).join("");
}

export const events = {
  downloadProgress: "flasher:download-progress",
  flashProgress: "flasher:flash-progress",
  backupsChanged: "flasher:backups-changed",
  debugRequest: "debug://request",
} as const;

export interface DebugRequestEvent {
  id: unknown;
  request: unknown;
}

export type EventPayloads = {
  [events.downloadProgress]: DownloadProgress;
  [events.flashProgress]: FlashProgress;
  [events.backupsChanged]: unknown;
  [events.debugRequest]: DebugRequestEvent;
};

// Registration is asynchronous: a listener released before its handle arrives is dropped as
// soon as the handle comes.
export function subscribe<E extends keyof EventPayloads>(
  event: E,
  handler: (payload: EventPayloads[E]) => void,
): () => void {
  let stopped = false;
  let unlisten: Unlisten | null = null;
  listen<EventPayloads[E]>(event, (e: BackendEvent<EventPayloads[E]>) => {
    if (!stopped) handler(e.payload);
  }).then(
    (handle) => {
      if (stopped) handle();
      else unlisten = handle;
    },
    () => {},
  );
  return () => {
    stopped = true;
    if (unlisten) unlisten();
    unlisten = null;
  };
}
