// What the wizard tests share: boards, releases, an SD card and the backend's usual answers.
import { settingsDefaults, type Board, type DiskInfo, type LocalTailscale, type Release, type Settings } from "../bridge/types";
import type { DerivedSettings } from "../steps/access/rules";

export const board = (id: string, name: string, maker: string, extra: Partial<Board> = {}): Board => ({
  id, name, maker, detail: "", builtinWifi: true, beta: false, tested: true, ...extra,
});

export const rock5b = board("rock-5b", "Radxa ROCK 5B", "Radxa", { detail: "RK3588", builtinWifi: false });
export const rock5a = board("rock-5a", "Radxa ROCK 5A", "Radxa", { detail: "RK3588S" });
export const rpi = board("rpi", "Raspberry Pi", "Raspberry Pi", { detail: "Pi 3, 4, 5 and Zero 2 W" });

export const release = (version: string, prerelease = false): Release => ({
  version, prerelease, created_at: "2026-01-01T00:00:00Z",
  image: { filename: `vexmora-v${version}.img.xz`, extension: "xz", size: 900_000_000, uncompressed_size: 4_000_000_000, download_url: `https://dl/${version}`, checksum_url: `https://dl/${version}.sha256` },
});

export const disk = (path: string, extra: Partial<DiskInfo> = {}): DiskInfo => ({
  path, name: "SD Card (SD)", size: 32e9, size_human: "32.0 GB", removable: true, mounted: false, mount_points: [], ...extra,
});
export const sd = disk("/dev/sdb");
export const usbBoard = (soc: "rk356x" | "rk3588"): DiskInfo =>
  disk(`usb:${soc}`, { name: soc === "rk356x" ? "RK3566/RK3568 board on USB, built-in storage" : "RK3588 board on USB, built-in storage", size: 0, size_human: "—" });

export const tailnet = (peers: LocalTailscale["peers"] = []): LocalTailscale => ({
  installed: true, running: true, name: "", tailnet: "", magicDnsSuffix: "", controlUrl: "", selfHosted: false, peers,
});

export const storedSettings = (stored: Partial<Settings> = {}): Settings => ({ ...settingsDefaults, telemetry: false, ...stored });

// The answers a wizard needs to come up and write a card; each test overrides what it is about.
export const wizardAnswers = (): Record<string, unknown> => ({
  list_boards: [rock5b, rpi],
  list_releases: ({ board }: Record<string, unknown>) => ({ releases: board === "rpi" ? [release("0.5.0")] : [release("0.4.0"), release("0.3.0")], min_card_bytes: 8e9 }),
  list_wifi_networks: { current: "home", nearby: [], known: [], country: "de" },
  allow_wifi_names: null,
  detect_ssh_keys: [],
  identify_public_key: null,
  local_tailscale: tailnet(),
  list_backups: [],
  list_backup_problems: [],
  cloud_account: null,
  list_block_devices: [sd],
  list_running_boards: [],
  download_image: ({ downloadUrl }: Record<string, unknown>) => ({ image_path: `/cache/vexmora-v${String(downloadUrl).split("/").pop()}.img.xz`, checksum: "ab", cached: false }),
  prepare_image: null,
  prepare_vexmorad: "builtIn",
  flash_image: { added: "1.2.0" },
  cancel_flash: null,
  current_jobs: { download: null, flash: null, write: null },
  keep_write: null,
  probe_device: null,
  reveal_event_log: null,
  track: null,
  "plugin:updater|check": null,
  "plugin:app|version": "0.3.10",
});

// The effective access settings of a plain card: nothing to reach it by, nothing encrypted.
export const derivedSettings = (extra: Partial<DerivedSettings> = {}): DerivedSettings => ({
  rejoins: false, fightMode: false, selfHosted: false, controlServer: "", effectiveKey: "", effectiveServer: "", headscaleUser: "",
  sshMode: "disabled", sshKey: "", devicePassword: "",
  encryption: { on: false, rows: [{ url: "", adv: "" }], cloud: false, threshold: 1, recoveryKeySaved: false },
  ...extra,
});

// A table row's change split into what goes into the effective settings and what stays beside them.
export function withDerived<T extends { settings: DerivedSettings }>(base: T, change: Partial<Omit<T, "settings"> & DerivedSettings>): T {
  const own = Object.keys(derivedSettings());
  const settings = Object.fromEntries(Object.entries(change).filter(([k]) => own.includes(k)));
  const rest = Object.fromEntries(Object.entries(change).filter(([k]) => !own.includes(k)));
  return { ...base, ...rest, settings: { ...base.settings, ...settings } };
}
