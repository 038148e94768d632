// The write state machine: start, retry, cancel, leave, and the phase fed by progress events.
import { useCallback, useEffect, useRef, useState } from "react";
import type { QueryClient } from "@tanstack/react-query";
import { commands, events, randomHex, subscribe } from "../bridge/commands";
import { queryKeys } from "../bridge/queries";
import { errorText } from "../bridge/format";
import type { BackupEntry, Board, CurrentJobs, Settings, VexmoradOutcome } from "../bridge/types";
import type { WritePhase } from "../debug/actions";
import type { WriteValues } from "../steps/write/WriteStep";
import { isApiKey } from "../steps/access/rules";
import { rejoinsTailnet, rememberHostname } from "../steps/network/rules";
import { resumeWrite, runWrite, WriteInterrupted, writeStepValues, type WriteOutcome, type WriteRecord, type WriteRequest } from "./write";

export type WriteState =
  | { status: "idle" }
  | { status: "pending" }
  | { status: "success"; outcome: WriteOutcome }
  | { status: "error"; error: unknown };

export interface WriteJob {
  write: WriteState;
  writing: boolean;
  phase: WritePhase;
  cancelRequested: boolean;
  lastRequest: WriteRequest | null;
  cardTouched: boolean;
  // What the running or last write did that outlives it (the steps before flash_image).
  done: string[];
  // The write was started by a page before this one (whose web process ended) that left no record of
  // it: it cannot be retried from here, as this page never had its whole request.
  adopted: boolean;
  // False, with nothing changed, while a write runs.
  start: (request: WriteRequest) => boolean;
  // Shows a flash job the backend still runs for a page that ended, with its progress and its end;
  // with that page's record of the write, its whole request.
  adopt: (job: NonNullable<CurrentJobs["flash"]>, record?: WriteRecord | null) => boolean;
  // Goes on with the write of a page that ended before its flash job started.
  resume: (record: WriteRecord) => boolean;
  retry: () => void;
  cancel: () => void;
  // Drops the outcome (leaving the write screen).
  reset: () => void;
}

export function useWriteJob(
  client: QueryClient,
  settings: Settings,
  update: (patch: Partial<Settings>) => Promise<unknown>,
): WriteJob {
  const [cancelRequested, setCancelRequested] = useState(false);
  const [lastRequest, setLastRequest] = useState<WriteRequest | null>(null);
  const [cardTouched, setCardTouched] = useState(false);
  const [done, setDone] = useState<string[]>([]);
  const [phase, setPhaseState] = useState<WritePhase>({ phase: "idle" });
  const [write, setWrite] = useState<WriteState>({ status: "idle" });
  // Progress events are assigned by the phase at the moment they arrive, before React re-renders.
  const phaseRef = useRef(phase);
  const setPhase = useCallback((next: WritePhase) => {
    phaseRef.current = next;
    setPhaseState(next);
  }, []);
  // The hostnames remembered after a write are those of the settings when it ends.
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const writing = write.status === "pending";
  // Read between renders: two starts in one turn (two debug requests) see the first, and the write
  // sequence sees a cancel before its next step.
  const running = useRef(false);
  const cancelled = useRef(false);
  // A job lowers the backend's cancel flags when it starts; a cancel sent just before that is asked again
  // at the job's first report.
  const cancelResent = useRef(false);
  const repeatCancel = useCallback(() => {
    if (!cancelled.current || cancelResent.current) return;
    cancelResent.current = true;
    void commands.cancelFlash().catch(() => {});
  }, []);

  const [adopted, setAdopted] = useState(false);

  const keep = useCallback((record: WriteRecord) => void commands.keepWrite(record).catch(() => {}), []);
  const settle = useCallback(
    (request: WriteRequest, written: Promise<WriteOutcome>) => {
      written.finally(() => {
        running.current = false;
        // Its end is shown here: a page loaded after this one has nothing to go on with.
        void commands.keepWrite(null).catch(() => {});
      }).then(
        (outcome) => {
          if (outcome.cloud && "error" in outcome.cloud)
            void client.invalidateQueries({ queryKey: queryKeys.cloudAccount });
          const patch: Partial<Settings> = {};
          if (request.tailscale && !isApiKey(request.tailscale.authKey))
            patch.authKeyWrittenTo = { hostname: request.hostname, at: new Date().toISOString() };
          const remembered = rememberHostname(settingsRef.current.flashedHostnames, request.hostname);
          if (remembered) patch.flashedHostnames = remembered;
          if (Object.keys(patch).length > 0) void update(patch);
          setPhase({ phase: "idle" });
          setWrite({ status: "success", outcome });
        },
        (error) => {
          void client.invalidateQueries({ queryKey: queryKeys.cloudAccount });
          setPhase({ phase: "idle" });
          setWrite({ status: "error", error });
        },
      );
    },
    [client, setPhase, update],
  );

  const operate = useCallback(
    (request: WriteRequest) => {
      running.current = true;
      cancelled.current = false;
      cancelResent.current = false;
      setAdopted(false);
      setWrite({ status: "pending" });
      setDone([]);
      const note = (line: string) => setDone((lines) => [...lines, line]);
      settle(request, runWrite(request, { client, setPhase, touchCard: setCardTouched, note, keep, cancelled: () => cancelled.current }));
    },
    [client, setPhase, settle, keep],
  );

  const begin = useCallback((request: WriteRequest, done: string[], whole: boolean) => {
    running.current = true;
    cancelled.current = false;
    cancelResent.current = false;
    setAdopted(!whole);
    setCancelRequested(false);
    setLastRequest(request);
    setDone(done);
    setWrite({ status: "pending" });
  }, []);

  const resume = useCallback(
    (record: WriteRecord) => {
      if (running.current) return false;
      begin(record.request, record.done, true);
      const note = (line: string) => setDone((lines) => [...lines, line]);
      const hooks = { client, setPhase, touchCard: setCardTouched, note, keep, cancelled: () => cancelled.current };
      settle(record.request, resumeWrite(record, hooks));
      return true;
    },
    [begin, client, setPhase, settle, keep],
  );

  const adopt = useCallback(
    (found: NonNullable<CurrentJobs["flash"]>, record?: WriteRecord | null) => {
      if (running.current) return false;
      const a = found.args;
      // Without the page's record: the backend leaves the secrets out; the tailnet key it wrote came from
      // the settings' key, minted afresh when that is an API key (which is what remembering the write asks).
      const request: WriteRequest = record?.request ?? {
        jobId: found.jobId,
        sourceKind: "local",
        release: null,
        localPath: a.imagePath,
        targetDisk: a.targetDisk,
        wifi: a.wifi,
        hostname: a.hostname ?? "",
        tailscale: a.tailscale ? { ...a.tailscale, authKey: settingsRef.current.authKey } : null,
        headscaleUser: "",
        access: a.access,
        encryption: a.encryption,
        cloudKeyServer: false,
        fightMode: a.fightMode,
        restore: a.restore,
        cloudAccount: null,
      };
      begin(request, record?.done ?? [], !!record);
      if (record) keep(record);
      const p = found.progress;
      setPhase({ phase: "flashing", progress: p });
      setCardTouched(p !== null && (p.phase !== "writing" || p.bytes_processed > 0) && p.phase !== "decompressing");
      const vexmorad = commands.awaitJob<VexmoradOutcome>("flash", found.jobId);
      const before = record?.outcome ?? { encryption: a.encryption, cloudCard: null, cloud: null };
      settle(request, vexmorad.then((v) => ({ ...before, vexmorad: v })));
      return true;
    },
    [begin, keep, setPhase, settle],
  );

  useEffect(() => {
    const stops = [
      subscribe(events.downloadProgress, (p) => {
        if (phaseRef.current.phase !== "downloading") return;
        setPhase({ phase: "downloading", progress: p });
        repeatCancel();
      }),
      subscribe(events.flashProgress, (p) => {
        if (phaseRef.current.phase !== "flashing") return;
        repeatCancel();
        setPhase({ phase: "flashing", progress: p });
        // The job announces the write with 0 bytes before the helper has opened the card (a cancel then
        // leaves it untouched); the writer's own reports come once the card is changed and count block 0.
        if (p.phase === "writing" && p.bytes_processed > 0) setCardTouched(true);
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, [setPhase, repeatCancel]);

  return {
    write,
    writing,
    phase,
    cancelRequested,
    lastRequest,
    cardTouched,
    done,
    adopted,
    adopt,
    resume,
    start: (request) => {
      if (running.current) return false;
      setCancelRequested(false);
      setLastRequest(request);
      operate(request);
      return true;
    },
    retry: () => {
      if (!lastRequest || adopted || running.current) return;
      setCancelRequested(false);
      operate({ ...lastRequest, jobId: randomHex(8) });
    },
    cancel: () => {
      if (!running.current) return;
      cancelled.current = true;
      setCancelRequested(true);
      void commands.cancelFlash().catch(() => {});
    },
    reset: () => {
      setWrite({ status: "idle" });
      setPhase({ phase: "idle" });
      setCancelRequested(false);
    },
  };
}

export interface WriteScreenInput {
  hostname: string;
  backups: BackupEntry[];
  signedIn: boolean;
  board: Board | null;
  noWifi: boolean;
  fightMode: boolean;
}

// What the Write screen shows of this job.
export function writeScreenValues(job: WriteJob, i: WriteScreenInput): WriteValues {
  const { write } = job;
  const outcome = write.status === "success" ? write.outcome : null;
  const shown = writeStepValues({
    request: job.lastRequest,
    hostname: i.hostname,
    backups: i.backups,
    succeeded: write.status === "success",
    failed: write.status === "error",
    outcome,
    rejoins: (choice) => rejoinsTailnet(choice, i.backups),
    signedIn: i.signedIn,
  });
  return {
    ...shown,
    board: i.board,
    noWifi: i.noWifi,
    // What the card was given: tailnet settings, or the backup's tailnet identity.
    remoteEnrolled: (job.lastRequest?.tailscale ?? null) !== null || shown.restore?.rejoins === true,
    fightMode: i.fightMode,
    encryption: outcome?.encryption ?? null,
    cloud: outcome?.cloud ?? null,
    vexmorad: outcome?.vexmorad ?? null,
    succeeded: write.status === "success",
    cancelled: job.cancelRequested && write.status === "error",
    interrupted: write.status === "error" && write.error instanceof WriteInterrupted,
    error: write.status === "error" ? errorText(write.error, "Flashing failed.") : null,
    cardTouched: job.cardTouched,
    doneBeforeStop: write.status === "error" && (job.cancelRequested || write.error instanceof WriteInterrupted) ? job.done : [],
    progress: job.phase,
  };
}
