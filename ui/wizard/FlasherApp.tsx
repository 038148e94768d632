// The page's main component: the wizard's layout and the routing between its steps and the fleet views.
// The state lives in the hooks beside it; each step gets its values, one change and a few actions.
import { useCallback, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { commands, randomHex } from "../bridge/commands";
import { pickPublicKeyFile } from "../bridge/framework";
import { queryKeys, useBackups, useSettings } from "../bridge/queries";
import { ConsentScreen, setConsent } from "../shell/consent";
import { Sidebar, type FleetView, type StepNumber } from "../shell/Sidebar";
import { SettingsNotice } from "../shell/SettingsNotice";
import { UpdateBanner } from "../shell/UpdateBanner";
import { AccessStep } from "../steps/access/AccessStep";
import { saveRecoveryKey } from "../steps/access/recovery";
import { NetworkStep } from "../steps/network/NetworkStep";
import { OsStep } from "../steps/os/OsStep";
import { StorageStep } from "../steps/storage/StorageStep";
import { WriteStep } from "../steps/write/WriteStep";
import { DevicesView } from "../fleet/DevicesView";
import { CloudCardsView, CloudSignInButton, RetireOldCards } from "../fleet/CloudCardsView";
import { makeChange } from "./change";
import { stepIds, useDebugHandle } from "./debugHandle";
import { nextFreeHostname, type RestoreSelection } from "../steps/network/rules";
import { isUsbTarget } from "../steps/storage/rules";
import { statusText } from "./status";
import { useAppEvents } from "./useAppEvents";
import { useDerivedSettings } from "./useDerivedSettings";
import { useImageSource } from "./useImageSource";
import { useReattach } from "./useReattach";
import { useTangRows } from "./useTangRows";
import { useTargets } from "./useTargets";
import { useWriteJob, writeScreenValues } from "./useWriteJob";

export function FlasherApp() {
  const client = useQueryClient();
  const { settings, loaded, update } = useSettings();
  const backups = useBackups();

  const [step, setStep] = useState<StepNumber>(1);
  const [fleet, setFleet] = useState<FleetView | null>(null);
  const [restore, setRestore] = useState<RestoreSelection | null>(null);
  const [recoveryKey] = useState(() => randomHex(24));
  const [recoveryKeySaved, setRecoveryKeySaved] = useState(false);
  const [showPassword, setShowPassword] = useState(false);
  const goToStep = useCallback((n: StepNumber) => {
    setFleet(null);
    setStep(n);
  }, []);

  const job = useWriteJob(client, settings, update);
  const tang = useTangRows(settings, loaded, update);
  const image = useImageSource(settings, update, step);
  const targets = useTargets(image.chosenBoard, image.requiredBytes, step === 4 && fleet === null);
  const d = useDerivedSettings({ settings, image, targets, tangRows: tang.rows, restore, backups, recoveryKey, recoveryKeySaved, showPassword, goToStep });
  const change = makeChange({ update, image, tang, targets, restore, backups, setRestore, setShowPassword, setRecoveryKeySaved });
  const consent = (share: boolean) => void setConsent(update, share);
  const consentOpen = loaded && settings.telemetry === null;
  const status = statusText({
    write: job.write.status,
    usb: isUsbTarget(job.lastRequest?.targetDisk ?? ""),
    cancelRequested: job.cancelRequested,
    storageShown: step === 4 && fleet === null,
    canWrite: d.canWrite,
  });

  const startWrite = () => {
    if (!d.canWrite || !job.start(d.request())) return false;
    goToStep(5);
    return true;
  };
  const leaveWrite = (next: StepNumber) => {
    job.reset();
    goToStep(next);
    void client.invalidateQueries({ queryKey: queryKeys.devices });
  };
  const pickKeyFile = async () => {
    const path = await pickPublicKeyFile().catch(() => null);
    if (path === null) return;
    const key = await commands.readPublicKey(path).catch(() => "");
    if (key.trim() !== "") change({ sshKey: key });
  };

  useReattach(client, job.adopt, job.resume, image.releases, image.selectVersion, goToStep);
  useAppEvents(step, step === 4 ? targets.listed : undefined, image.releaseError);
  useDebugHandle(
    { fleet, consentOpen, step, settings, image, targets, derived: d, job, status },
    {
      setConsent: consent,
      goTo: (page) => (page === "devices" || page === "cloud" ? setFleet(page) : goToStep((stepIds.indexOf(page) + 1) as StepNumber)),
      change,
      startWrite,
      cancelWrite: job.cancel,
    },
  );

  let main;
  if (fleet === "devices")
    main = (
      <DevicesView
        backgroundBackups={settings.backgroundBackups}
        onFlashCard={() => goToStep(1)}
        onRestore={(id) => (change({ restore: { backup: id, sameDrone: null } }), goToStep(2))}
        switchBackgroundBackups={async (on) => {
          const answer = await commands.setBackgroundBackups(on);
          await update({ backgroundBackups: on });
          return answer;
        }}
        onDeclineBackgroundBackups={() => void update({ backgroundBackups: false })}
      />
    );
  else if (fleet === "cloud") main = <CloudCardsView />;
  else if (consentOpen) main = <ConsentScreen onAnswer={consent} />;
  else if (step === 1)
    main = <OsStep key={1} values={image.os} onChange={change} issues={d.osIssues} onPickFile={() => void image.pickLocalFile()} onNext={() => goToStep(2)} />;
  else if (step === 2)
    main = (
      <NetworkStep key={2} values={d.network} onChange={change} issues={d.networkIssues}
        onRescan={() => void d.wifiScan.refetch()} onBack={() => goToStep(1)} onNext={() => goToStep(3)} />
    );
  else if (step === 3)
    main = (
      <AccessStep
        key={3}
        values={d.access}
        onChange={change}
        issues={d.accessIssues}
        signInButton={<CloudSignInButton />}
        onPickKeyFile={() => void pickKeyFile()}
        onBack={() => goToStep(2)}
        onNext={() => goToStep(4)}
      />
    );
  else if (step === 4)
    main = (
      <StorageStep
        key={4}
        values={d.storage}
        onChange={change}
        issues={d.problems}
        signIn={<CloudSignInButton />}
        onBack={() => goToStep(3)}
        onChangeStep={goToStep}
        onWrite={() => void startWrite()}
      />
    );
  else {
    const values = writeScreenValues(job, {
      hostname: d.hostname,
      backups,
      signedIn: d.account !== null,
      board: image.sourceKind === "vexmora" ? image.chosenBoard : null,
      noWifi: settings.noWifi,
      fightMode: d.effectiveFight,
    });
    main = (
      <WriteStep
        values={values}
        onCancel={job.cancel}
        onRetry={job.lastRequest && !job.adopted ? job.retry : undefined}
        onChangeSettings={() => leaveWrite(values.signedOut ? 3 : 4)}
        onFlashAnother={() => {
          setRestore(null);
          void update({ hostname: nextFreeHostname(d.hostname, d.known) });
          leaveWrite(1);
        }}
        onShowDiagnostics={() => commands.revealEventLog().then(() => {})}
        onSaveRecoveryKey={(written, hostname) =>
          saveRecoveryKey({ rows: written.tangServers, threshold: written.threshold, hostname, recoveryKey: written.recoveryKey, cloud: false })
        }
        signInButton={(done) => <CloudSignInButton size="large" onSignedIn={done} />}
        retirePanel={(r) => <RetireOldCards hostnames={r.hostnames} keptId={r.keep} />}
      />
    );
  }

  return (
    <div className="dark flex h-full flex-col bg-background text-foreground">
      <UpdateBanner suspended={job.writing} />
      <SettingsNotice loaded={loaded} />
      <div className="flex min-h-0 flex-1 overflow-hidden">
        <Sidebar
          step={step}
          maxStep={step}
          writing={job.writing}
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
