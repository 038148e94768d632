// What the test harness sees of the wizard (DebugView) and the actions it may take: the same
// changes the screens make.
import { useLayoutEffect, useRef } from "react";
import { errorText } from "../bridge/format";
import type { Settings } from "../bridge/types";
import { listenDebugRequests, type DebugHandle, type DebugPage, type DebugView } from "../debug/actions";
import type { FleetView, StepNumber } from "../shell/Sidebar";
import type { WizardChange } from "./change";
import type { Derived } from "./useDerivedSettings";
import type { ImageSource } from "./useImageSource";
import type { Targets } from "./useTargets";
import type { WriteJob } from "./useWriteJob";

export const stepIds = ["os", "network", "access", "storage", "write"] as const;

export interface DebugSource {
  fleet: FleetView | null;
  consentOpen: boolean;
  step: StepNumber;
  settings: Settings;
  image: ImageSource;
  targets: Targets;
  derived: Derived;
  job: WriteJob;
  status: string;
}

export function debugView({ fleet, consentOpen, step, settings, image, targets, derived: d, job, status }: DebugSource): DebugView {
  const { write } = job;
  return {
    page: fleet ?? (consentOpen ? "consent" : stepIds[step - 1]),
    boards: image.boards.map((b) => b.id),
    board: settings.board,
    sourceKind: image.sourceKind,
    versions: image.releases.map((r) => r.version),
    version: image.release?.version ?? null,
    hostname: d.hostname,
    ssid: d.ssid,
    noWifi: settings.noWifi,
    wifiPasswordSet: settings.wifiPassword !== "",
    remoteAccess: d.remoteAccess,
    authKeySet: settings.authKey !== "",
    sshMode: d.sshMode,
    devicePasswordSet: settings.devicePassword !== "",
    encryption: settings.encryption,
    fightMode: settings.fightMode,
    disks: targets.fitting.map(({ path, name, size }) => ({ path, name, size })),
    disk: targets.target,
    problems: d.problems.map((p) => p.message),
    canFlash: d.canWrite,
    status,
    progress: job.phase,
    writing: job.writing,
    written: write.status === "success",
    error: write.status === "error" ? errorText(write.error, "Flashing failed.") : null,
  };
}

export interface DebugActions {
  setConsent: (share: boolean) => void;
  goTo: (page: DebugPage) => void;
  change: (patch: Partial<WizardChange>) => void;
  startWrite: () => boolean;
  cancelWrite: () => void;
}

// Rebuilt on every render; the listener, registered once, always reads the newest handle. It is
// registered as soon as the first render is committed, before the first paint: the harness
// waits on it, and a passive effect would only run after that paint.
export function useDebugHandle(source: DebugSource, actions: DebugActions) {
  const change = (patch: Partial<WizardChange>) => actions.change(patch);
  const handle: DebugHandle = {
    view: debugView(source),
    setConsent: actions.setConsent,
    goTo: actions.goTo,
    pickBoard: (id) => {
      const board = source.image.boards.find((b) => b.id === id);
      if (board) change({ board });
    },
    selectVersion: (version) => change({ version }),
    chooseTarget: (target) => change({ target }),
    setText: (key, value) => change({ [key]: value }),
    setSwitch: (key, on) => change({ [key]: on }),
    setSshMode: (sshMode) => change({ sshMode }),
    startWrite: actions.startWrite,
    cancelWrite: actions.cancelWrite,
  };
  const ref = useRef(handle);
  ref.current = handle;
  useLayoutEffect(() => listenDebugRequests(() => ref.current), []);
}
