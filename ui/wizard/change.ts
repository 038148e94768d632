// The one place where a step's change becomes a settings patch or a change of the page's own state.
import type { Board, KeyWrite, Settings, SshMode } from "../bridge/types";
import { restoreChange, type RestoreSelection, type TangRow } from "./rules";
import type { ImageSource, SourceKind } from "./useImageSource";
import type { TangRows } from "./useTangRows";
import type { Targets } from "./useTargets";

// Every value a screen or a debug action may change, by the name the screens use.
export interface WizardChange {
  // Operating system
  board: Board;
  version: string | null;
  sourceKind: SourceKind;
  // Network
  ssid: string;
  wifiPassword: string;
  showPassword: boolean;
  hostname: string;
  noWifi: boolean;
  restore: RestoreSelection | null;
  // Access
  controlServer: string;
  authKey: string;
  authKeyWrittenTo: KeyWrite | null;
  remoteAccess: boolean;
  selfHosted: boolean;
  headscaleUser: string;
  sshMode: SshMode;
  sshKey: string;
  devicePassword: string;
  encryption: boolean;
  tangRows: TangRow[];
  threshold: number;
  cloudUnlock: boolean;
  recoveryKeySaved: boolean;
  fightMode: boolean;
  // Storage
  target: string;
  cloudLink: boolean;
}

export interface ChangeContext {
  update: (patch: Partial<Settings>) => Promise<unknown>;
  image: ImageSource;
  tang: TangRows;
  targets: Targets;
  restore: RestoreSelection | null;
  backups: Parameters<typeof restoreChange>[2];
  setRestore: (next: RestoreSelection | null) => void;
  setShowPassword: (shown: boolean) => void;
  setRecoveryKeySaved: (saved: boolean) => void;
}

// Settings keys stored under another name; the others keep theirs.
const settingsKey: Partial<Record<keyof WizardChange, keyof Settings>> = {
  sshKey: "authorizedKey",
  threshold: "tangThreshold",
  cloudUnlock: "tangCloud",
};

export function makeChange(c: ChangeContext) {
  return (patch: Partial<WizardChange>) => {
    for (const [name, value] of Object.entries(patch) as [keyof WizardChange, never][]) apply(c, name, value);
  };
}

function apply<K extends keyof WizardChange>(c: ChangeContext, name: K, value: WizardChange[K]) {
  const v = value as never;
  switch (name) {
    case "board":
      return c.image.pickBoard(v);
    case "version":
      return c.image.selectVersion(v);
    case "sourceKind":
      return c.image.setSourceKind(v);
    case "showPassword":
      return c.setShowPassword(v);
    case "restore": {
      const { patch, tangUrls } = restoreChange(c.restore, v, c.backups);
      c.setRestore(v);
      if (Object.keys(patch).length > 0) void c.update(patch);
      if (tangUrls) c.tang.load(tangUrls);
      return;
    }
    case "authKey":
      // A new key has not been written to any card yet.
      return void c.update({ authKey: v, authKeyWrittenTo: null });
    case "encryption":
      void c.update({ encryption: v });
      if (!v) c.setRecoveryKeySaved(false);
      else c.tang.restore();
      return;
    case "fightMode":
      // Fight mode's only way in is the tailnet.
      return void c.update(v ? { fightMode: true, remoteAccess: true } : { fightMode: false });
    case "tangRows":
      return c.tang.set(v);
    case "recoveryKeySaved":
      return c.setRecoveryKeySaved(v);
    case "target":
      return c.targets.choose(v);
  }
  void c.update({ [settingsKey[name] ?? name]: value });
}
