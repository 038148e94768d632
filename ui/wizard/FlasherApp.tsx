import { useCallback, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { commands, randomHex } from "../bridge/commands";
import type { Board } from "../bridge/types";
import { errorText } from "../bridge/format";
import { pickPublicKeyFile } from "../bridge/framework";
import { queryKeys, useBackups, useSettings } from "../bridge/queries";
import type { Issue } from "../shell/blocks";
import { ConsentScreen, setConsent } from "../shell/consent";
import { Sidebar, type FleetView, type StepNumber } from "../shell/Sidebar";
import { UpdateBanner } from "../shell/UpdateBanner";
import {
  isUsbTarget,
  nextFreeHostname,
  osIssues,
  rejoinsTailnet,
  wifiSuggestions,
  type RestoreSelection,
} from "./rules";
import { statusText } from "./status";
import { useWriteJob } from "./useWriteJob";
import { useTangRows } from "./useTangRows";
import { useImageSource } from "./useImageSource";
import { useTargets } from "./useTargets";
import { useDerivedSettings } from "./useDerivedSettings";
import { writeStepValues } from "./write";
import { makeChange } from "./change";
import { stepIds, useDebugHandle } from "./debugHandle";
import { useAppEvents } from "./useAppEvents";
import { AccessStep } from "../steps/access/AccessStep";
import { OsStep } from "../steps/os/OsStep";
import { NetworkStep } from "../steps/network/NetworkStep";
import { StorageStep } from "../steps/storage/StorageStep";
import { DevicesView } from "../fleet/DevicesView";
import { CloudCardsView, CloudSignInButton, RetireOldCards } from "../fleet/CloudCardsView";
import { WriteStep } from "../steps/write/WriteStep";
import { saveRecoveryKey } from "../steps/access/recovery";


export function FlasherApp() {
  const client = useQueryClient();
  const { settings, loaded, update } = useSettings();
  const backups = useBackups();

  const [step, setStep] = useState<StepNumber>(1);
  const [fleet, setFleet] = useState<FleetView | null>(null);
  const [restore, setRestore] = useState<RestoreSelection | null>(null);
  const [recoveryKey] = useState(() => randomHex(24));
  const [recoveryKeySaved, setRecoveryKeySaved] = useState(false);

  const goToStep = useCallback((n: StepNumber) => {
    setFleet(null);
    setStep(n);
  }, []);

  const job = useWriteJob(client, settings, update);
  const tang = useTangRows(settings, loaded, update);
  const image = useImageSource(settings, update, step);
  const { boards, chosenBoard, sourceKind, releases, release, releaseError, localFileName, requiredBytes } = image;
  const targets = useTargets(chosenBoard, requiredBytes, step === 4);
  const tangRows = tang.rows;
  const { write, writing, phase, cancelRequested, lastRequest, cardTouched } = job;
  const d = useDerivedSettings({ settings, image, targets, tangRows, restore, backups, recoveryKey, recoveryKeySaved, goToStep });
  const { peers, known, hostname, ssid, rejoins, effectiveKey, account, effectiveFight, cloudLink, problems, canWrite, summary } = d;
  const wifiQuery = d.wifiScan;
  const { target } = targets;
  const setChosenTarget = targets.choose;

  const pickLocalFile = image.pickLocalFile;

  const pickKeyFile = useCallback(async () => {
    const path = await pickPublicKeyFile().catch(() => null);
    if (path === null) return;
    const key = await commands.readPublicKey(path).catch(() => "");
    if (key.trim() !== "") await update({ authorizedKey: key });
  }, [update]);


  const [showPassword, setShowPassword] = useState(false);
  const change = makeChange({ update, image, tang, targets, restore, backups, setRestore, setShowPassword, setRecoveryKeySaved });
  const pickBoard = (board: Board) => change({ board });
  const changeRestore = (next: RestoreSelection | null) => change({ restore: next });

  const switchBackgroundBackups = async (on: boolean) => {
    const answer = await commands.setBackgroundBackups(on);
    await update({ backgroundBackups: on });
    return answer;
  };

  const consent = (share: boolean) => void setConsent(update, share);

  const stepIssues: Issue[][] = [d.osIssues(null), d.networkIssues, d.accessIssues];
  const consentOpen = loaded && settings.telemetry === null;
  const status = statusText({
    write: write.status,
    usb: isUsbTarget(lastRequest?.targetDisk ?? ""),
    cancelRequested,
    storageShown: step === 4 && fleet === null,
    canWrite,
  });

  const startWrite = () => {
    if (!canWrite || writing) return;
    setStep(5);
    setFleet(null);
    const request = d.request();
    job.start(request);
  };

  const cancelWrite = job.cancel;
  const retryWrite = job.retry;

  const leaveWrite = (next: StepNumber) => {
    job.reset();
    goToStep(next);
    void client.invalidateQueries({ queryKey: queryKeys.devices });
  };

  const flashAnother = () => {
    setRestore(null);
    void update({ hostname: nextFreeHostname(hostname, known) });
    leaveWrite(1);
  };

  useAppEvents(step, step === 4 ? targets.listed : undefined, releaseError);
  useDebugHandle(
    { fleet, consentOpen, step, settings, image, targets, derived: d, job, status },
    {
      setConsent: consent,
      goTo: (page) => (page === "devices" || page === "cloud" ? setFleet(page) : goToStep((stepIds.indexOf(page) + 1) as StepNumber)),
      change,
      startWrite,
      cancelWrite,
    },
  );

  // ---- Screens ----
  let main;
  if (fleet === "devices")
    main = (
      <DevicesView
        backgroundBackups={settings.backgroundBackups}
        onFlashCard={() => goToStep(1)}
        onRestore={(id) => {
          changeRestore({ backup: id, sameDrone: null });
          goToStep(2);
        }}
        switchBackgroundBackups={switchBackgroundBackups}
        onDeclineBackgroundBackups={() => void update({ backgroundBackups: false })}
      />
    );
  else if (fleet === "cloud") main = <CloudCardsView />;
  else if (consentOpen) main = <ConsentScreen onAnswer={consent} />;
  else if (step === 5) {
    const outcome = write.status === "success" ? write.outcome : null;
    const shown = writeStepValues({
      request: lastRequest,
      hostname,
      backups,
      succeeded: write.status === "success",
      failed: write.status === "error",
      outcome,
      rejoins: (choice) => rejoinsTailnet(choice, backups),
      signedIn: account !== null,
    });
    main = (
      <WriteStep
        {...shown}
        signInButton={(done) => <CloudSignInButton size="large" onSignedIn={done} />}
        retirePanel={(r) => <RetireOldCards hostnames={r.hostnames} keptId={r.keep} />}
        board={sourceKind === "vexmora" ? chosenBoard : null}
        noWifi={settings.noWifi}
        remoteEnrolled={rejoins || effectiveKey.trim() !== ""}
        fightMode={effectiveFight}
        encryption={outcome?.encryption ?? null}
        cloud={outcome?.cloud ?? null}
        vexmorad={outcome?.vexmorad ?? null}
        succeeded={write.status === "success"}
        cancelled={cancelRequested && write.status === "error"}
        error={write.status === "error" ? errorText(write.error, "Flashing failed.") : null}
        cardTouched={cardTouched}
        progress={phase}
        onCancel={cancelWrite}
        onRetry={lastRequest ? retryWrite : undefined}
        onChangeSettings={() => leaveWrite(shown.signedOut ? 3 : 4)}
        onFlashAnother={flashAnother}
        onShowDiagnostics={() => void commands.revealEventLog().catch(() => {})}
        saveRecoveryKey={(written, host) =>
          saveRecoveryKey({
            rows: written.tangServers,
            threshold: written.threshold,
            hostname: host,
            recoveryKey: written.recoveryKey,
            cloud: false,
          })
        }
      />
    );
  }
  else if (step === 4)
    main = (
      <StorageStep
        key={4}
        signIn={<CloudSignInButton />}
        board={chosenBoard}
        runningBoards={targets.runningBoards}
        targets={targets.all}
        targetsLoading={targets.loading}
        target={target}
        requiredBytes={requiredBytes}
        summary={summary}
        cloudLink={cloudLink}
        issues={problems}
        onChooseTarget={setChosenTarget}
        onSetCloudLink={(on) => void update({ cloudLink: on })}
        onBack={() => goToStep(3)}
        onChangeStep={goToStep}
        onWrite={startWrite}
      />
    );
  else if (step === 1)
    main = (
      <OsStep
        key={1}
        boards={boards}
        chosenBoard={chosenBoard}
        onPickBoard={pickBoard}
        sourceKind={sourceKind}
        onSourceKind={image.setSourceKind}
        release={release}
        releases={releases}
        onSelectVersion={image.selectVersion}
        releasesLoading={image.releasesLoading}
        releaseError={releaseError}
        localFileName={localFileName}
        onPickFile={() => void pickLocalFile()}
        statusLine={image.statusLine}
        issues={(activeMaker) =>
          osIssues({
            sourceKind,
            localImagePath: settings.localImagePath,
            boards,
            chosenBoard,
            activeMaker,
            release,
            releasesLoading: image.releasesLoading,
            pickFile: () => void pickLocalFile(),
          })
        }
        onNext={() => goToStep(2)}
      />
    );
  else if (step === 2)
    main = (
      <NetworkStep
        key={2}
        board={chosenBoard}
        ssid={ssid}
        onSsid={(text) => void update({ ssid: text })}
        suggestions={wifiSuggestions(wifiQuery.data)}
        scanning={wifiQuery.isFetching}
        onRescan={() => void wifiQuery.refetch()}
        password={settings.wifiPassword}
        onPassword={(text) => void update({ wifiPassword: text })}
        showPassword={showPassword}
        onToggleShowPassword={() => setShowPassword((shown) => !shown)}
        hostname={hostname}
        onHostname={(text) => void update({ hostname: text })}
        noWifi={settings.noWifi}
        onNoWifi={(on) => void update({ noWifi: on })}
        restore={restore}
        onRestore={changeRestore}
        backups={backups}
        peers={peers}
        issues={stepIssues[1]}
        onBack={() => goToStep(1)}
        onNext={() => goToStep(3)}
      />
    );
  else
    main = (
      <AccessStep
        key={3}
        values={d.access}
        onChange={change}
        issues={stepIssues[2]}
        signInButton={<CloudSignInButton />}
        onPickKeyFile={() => void pickKeyFile()}
        onBack={() => goToStep(2)}
        onNext={() => goToStep(4)}
      />
    );

  return (
    <div className="dark flex h-full flex-col bg-background text-foreground">
      <UpdateBanner suspended={writing} />
      <div className="flex min-h-0 flex-1">
        <Sidebar
          step={step}
          maxStep={step}
          writing={writing}
          fleet={fleet}
          onSelectStep={goToStep}
          onToggleFleet={(v) => setFleet((open) => (open === v ? null : v))}
          diagnostics={settings.telemetry === true}
          onSetDiagnostics={consent}
          status={status}
        />
        <main className="min-w-0 flex-1">{main}</main>
      </div>
    </div>
  );
}

