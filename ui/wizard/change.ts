// The one place where a step's change becomes a settings patch or a change of the page's own state.
import type { Settings } from "../bridge/types";
import type { AccessChange } from "../steps/access/AccessStep";
import type { NetworkChange } from "../steps/network/NetworkStep";
import type { OsChange } from "../steps/os/OsStep";
import type { StorageChange } from "../steps/storage/StorageStep";
import { restoreChange, type RestoreSelection } from "../steps/network/rules";
import type { ImageSource, SourceKind } from "./useImageSource";
import type { TangRows } from "./useTangRows";
import type { Targets } from "./useTargets";

// Every value a screen or a debug action may change, by the name the screens use.
export type WizardChange = Required<OsChange & NetworkChange & AccessChange & StorageChange>;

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

// Plain settings go out as one patch per change; the rest act on the page's state as the screens' own actions.
export function makeChange(c: ChangeContext) {
  return (change: Partial<WizardChange>) => {
    const patch: Partial<Settings> = {};
    for (const [name, value] of Object.entries(change) as [keyof WizardChange, never][]) apply(c, patch, name, value);
    if (Object.keys(patch).length > 0) void c.update(patch);
  };
}

function apply(c: ChangeContext, patch: Partial<Settings>, name: keyof WizardChange, v: never) {
  switch (name) {
    case "board":
      return c.image.pickBoard(v);
    case "version":
      return c.image.selectVersion(v);
    case "sourceKind":
      patch.useLocalImage = (v as SourceKind) === "local";
      return;
    case "showPassword":
      return c.setShowPassword(v);
    case "restore": {
      const { patch: restored, tangUrls } = restoreChange(c.restore, v, c.backups);
      c.setRestore(v);
      if (Object.keys(restored).length > 0) void c.update(restored);
      if (tangUrls) c.tang.load(tangUrls);
      return;
    }
    case "authKey":
      // A new key has not been written to any card yet.
      patch.authKey = v;
      patch.authKeyWrittenTo = null;
      return;
    // The switches' rules live here alone, so the screens and the debug actions share them.
    case "encryption":
      // A card without encryption has no recovery key to save.
      patch.encryption = v;
      if (!v) c.setRecoveryKeySaved(false);
      else c.tang.restore();
      return;
    case "fightMode":
      // In fight mode the tailnet is the only way in.
      patch.fightMode = v;
      if (v) patch.remoteAccess = true;
      return;
    case "tangRows":
      return c.tang.set(v);
    case "recoveryKeySaved":
      return c.setRecoveryKeySaved(v);
    case "target":
      return c.targets.choose(v);
  }
  Object.assign(patch, { [settingsKey[name] ?? name]: v });
}
