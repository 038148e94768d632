// Answers to the test harness's requests, which the backend forwards as "debug://request".
import { debugReply, events, subscribe } from "../bridge/commands";
import type { DiskInfo, DownloadProgress, FlashProgress, SshMode } from "../bridge/types";

export type WritePhase =
  | { phase: "idle" }
  | { phase: "downloading"; progress: DownloadProgress | null }
  | { phase: "flashing"; progress: FlashProgress | null };

export interface DebugView {
  page: "devices" | "cloud" | "consent" | "os" | "network" | "access" | "storage" | "write";
  boards: string[];
  board: string | null;
  sourceKind: "vexmora" | "local";
  versions: string[];
  version: string | null;
  hostname: string;
  ssid: string;
  noWifi: boolean;
  wifiPasswordSet: boolean;
  remoteAccess: boolean;
  authKeySet: boolean;
  sshMode: SshMode;
  devicePasswordSet: boolean;
  encryption: boolean;
  fightMode: boolean;
  disks: Pick<DiskInfo, "path" | "name" | "size">[];
  disk: string;
  problems: string[];
  canFlash: boolean;
  status: string;
  progress: WritePhase;
  writing: boolean;
  written: boolean;
  error: string | null;
}

export type DebugPage = "os" | "network" | "access" | "storage" | "devices" | "cloud";
export type TextSetting = "hostname" | "ssid" | "wifiPassword" | "authKey" | "devicePassword";
export type SwitchSetting = "noWifi" | "remoteAccess" | "encryption" | "fightMode";

export interface DebugHandle {
  view: DebugView;
  setConsent: (share: boolean) => void;
  goTo: (page: DebugPage) => void;
  pickBoard: (id: string) => void;
  selectVersion: (version: string) => void;
  chooseTarget: (path: string) => void;
  setText: (key: TextSetting, value: string) => void;
  setSwitch: (key: SwitchSetting, on: boolean) => void;
  setSshMode: (mode: SshMode) => void;
  // False when a write already runs (nothing is started then).
  startWrite: () => boolean;
  cancelWrite: () => void;
}

export type DebugAnswer = { ok: true; [member: string]: unknown } | { ok: false; reason: string; [member: string]: unknown };

const actions = ["state", "consent", "goto", "set", "flash", "cancel"];
const pages: DebugPage[] = ["os", "network", "access", "storage", "devices", "cloud"];
const sshModes: SshMode[] = ["key-only", "password", "disabled"];
const textSettings: TextSetting[] = ["hostname", "ssid", "wifiPassword", "authKey", "devicePassword"];
const switchSettings: SwitchSetting[] = ["noWifi", "remoteAccess", "encryption", "fightMode"];

const refuse = (reason: string, extra: Record<string, unknown> = {}): DebugAnswer => ({ ok: false, reason, ...extra });

function checkSetting(name: string, value: unknown, view: DebugView): string | null {
  const among = (list: string[]) => typeof value === "string" && list.includes(value);
  switch (name) {
    case "board":
      return among(view.boards) ? null : `board must be one of: ${view.boards.join(", ")}`;
    case "version":
      return among(view.versions) ? null : `version must be one of: ${view.versions.join(", ")}`;
    case "disk": {
      const paths = view.disks.map((d) => d.path);
      return among(paths) ? null : `disk must be one of the offered cards: ${paths.length ? paths.join(", ") : "none"}`;
    }
    case "sshMode":
      return among(sshModes) ? null : `sshMode must be one of: ${sshModes.join(", ")}`;
  }
  if ((textSettings as string[]).includes(name)) return typeof value === "string" ? null : `${name} must be text`;
  if ((switchSettings as string[]).includes(name))
    return typeof value === "boolean" ? null : `${name} must be true or false`;
  return `unknown setting ${name}`;
}

function applySetting(name: string, value: unknown, handle: DebugHandle) {
  switch (name) {
    case "board":
      return handle.pickBoard(value as string);
    case "version":
      return handle.selectVersion(value as string);
    case "disk":
      return handle.chooseTarget(value as string);
    case "sshMode":
      return handle.setSshMode(value as SshMode);
  }
  if ((textSettings as string[]).includes(name)) return handle.setText(name as TextSetting, value as string);
  return handle.setSwitch(name as SwitchSetting, value as boolean);
}

function answer(request: unknown, handle: DebugHandle): DebugAnswer {
  const { view } = handle;
  const req = request as Record<string, unknown>;
  const action = typeof request === "object" && !Array.isArray(request) ? req.action : undefined;
  switch (action) {
    case "state":
      return { ok: true, ...view };
    case "consent":
      if (typeof req.share !== "boolean") return refuse("consent needs share: true or false");
      handle.setConsent(req.share);
      return { ok: true };
    case "goto":
      if (typeof req.page !== "string" || !(pages as string[]).includes(req.page))
        return refuse(`page must be one of: ${pages.join(", ")}`);
      if (view.writing) return refuse("A card is being written; cancel it first");
      handle.goTo(req.page as DebugPage);
      return { ok: true };
    case "set": {
      const members = Object.entries(req).filter(([name]) => name !== "action");
      if (members.length === 0) return refuse("set needs at least one setting");
      const failures = members.map(([name, value]) => checkSetting(name, value, view)).filter((f) => f !== null);
      if (failures.length > 0) return refuse(failures.join("; "));
      for (const [name, value] of members) applySetting(name, value, handle);
      return { ok: true, applied: members.map(([name]) => name) };
    }
    case "flash":
      if (!view.canFlash) return refuse("Not ready to write", { problems: view.problems });
      if (view.writing || !handle.startWrite()) return refuse("A card is being written; cancel it first");
      return { ok: true };
    case "cancel":
      if (!view.writing) return refuse("Nothing is being written");
      handle.cancelWrite();
      return { ok: true };
  }
  return refuse(`action must be one of: ${actions.join(", ")}`);
}

export function runDebugAction(request: unknown, handle: DebugHandle): DebugAnswer {
  try {
    return answer(request, handle);
  } catch (error) {
    return refuse(error instanceof Error ? error.message : String(error));
  }
}

// The handle is read anew for every request, so answers always describe the current state.
export function listenDebugRequests(currentHandle: () => DebugHandle): () => void {
  return subscribe(events.debugRequest, (payload) => {
    const request = payload && typeof payload === "object" ? payload.request : undefined;
    const result = runDebugAction(request, currentHandle());
    debugReply(payload?.id, result);
  });
}
