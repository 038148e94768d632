import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { commands, events, randomHex, subscribe, track } from "../bridge/commands";
import { errorText } from "../bridge/format";
import { pickPublicKeyFile } from "../bridge/framework";
import { queryKeys, useBackups, useCloudAccount, useLocalTailscale, useSettings } from "../bridge/queries";
import type { DiskInfo, SshMode } from "../bridge/types";
import { listenDebugRequests, type DebugHandle, type DebugView } from "../debug/actions";
import type { Issue } from "../shell/blocks";
import { ConsentScreen, setConsent } from "../shell/consent";
import { Sidebar, type FleetView, type StepNumber } from "../shell/Sidebar";
import { UpdateBanner } from "../shell/UpdateBanner";
import {
  accessIssues,
  backupMarks,
  firstFreeHostname,
  fitsBoard,
  isRemoteUsable,
  isTestedRow,
  isUsbTarget,
  keyServerCount,
  knownHostnames,
  networkIssues,
  nextFreeHostname,
  osIssues,
  pickTarget,
  rejoinsTailnet,
  restoreIssues,
  restoreMessages,
  selectedBackup,
  restoreChange,
  wifiSuggestions,
  supportsEncryption,
  supportsFightMode,
  writeIssues,
  type RestoreSelection,
} from "./rules";
import { statusText } from "./status";
import { useWriteJob } from "./useWriteJob";
import { useTangRows } from "./useTangRows";
import { useImageSource } from "./useImageSource";
import { buildAccess, imageLabel, summaryRows, writeStepValues, type WriteRequest } from "./write";
import { AccessStep } from "../steps/access/AccessStep";
import { OsStep } from "../steps/os/OsStep";
import { NetworkStep } from "../steps/network/NetworkStep";
import { StorageStep } from "../steps/storage/StorageStep";
import { DevicesView } from "../fleet/DevicesView";
import { CloudCardsView, CloudSignInButton, RetireOldCards } from "../fleet/CloudCardsView";
import { WriteStep } from "../steps/write/WriteStep";
import { saveRecoveryKey } from "../steps/access/recovery";

export const stepIds = ["os", "network", "access", "storage", "write"] as const;
const stepViewNames = ["image", "network", "access", "storage", "write"] as const;

export function FlasherApp() {
  const client = useQueryClient();
  const { settings, loaded, update } = useSettings();
  const backups = useBackups();
  const tailscale = useLocalTailscale();
  const cloudAccount = useCloudAccount();

  const [step, setStep] = useState<StepNumber>(1);
  const [fleet, setFleet] = useState<FleetView | null>(null);
  const [chosenTarget, setChosenTarget] = useState("");
  const [restore, setRestore] = useState<RestoreSelection | null>(null);
  const [recoveryKey] = useState(() => randomHex(24));
  const [recoveryKeySaved, setRecoveryKeySaved] = useState(false);

  const job = useWriteJob(client, settings, update);
  const tang = useTangRows(settings, loaded, update);
  const image = useImageSource(settings, update, step);
  const { boards, chosenBoard, sourceKind, releases, release, releaseError, localFileName, requiredBytes } = image;
  const tangRows = tang.rows;
  const { write, writing, phase, cancelRequested, lastRequest, cardTouched } = job;

  // ---- Queries ----
  const wifiQuery = useQuery({
    queryKey: queryKeys.wifi,
    queryFn: commands.listWifiNetworks,
    refetchOnWindowFocus: true,
  });
  const sshKeysQuery = useQuery({ queryKey: queryKeys.sshKeys, queryFn: commands.detectSshKeys });
  const devicesQuery = useQuery({
    queryKey: queryKeys.devices,
    queryFn: commands.listBlockDevices,
    enabled: step === 4,
    refetchInterval: step === 4 ? 2000 : false,
    refetchOnWindowFocus: step === 4,
  });
  const runningBoardsQuery = useQuery({
    queryKey: queryKeys.runningBoards,
    queryFn: commands.listRunningBoards,
    enabled: step === 4,
    refetchInterval: step === 4 ? 2000 : false,
  });

  const peers = tailscale?.peers ?? noPeers;
  const known = useMemo(() => knownHostnames(peers, settings.flashedHostnames), [peers, settings.flashedHostnames]);
  const hostname = settings.hostname ?? firstFreeHostname(known);
  const ssid = settings.ssid ?? wifiQuery.data?.current ?? "";
  const rejoins = rejoinsTailnet(restore, backups);
  const remoteAccess = settings.remoteAccess ?? true;
  const effectiveKey = remoteAccess && !rejoins ? settings.authKey : "";
  const effectiveServer = settings.selfHosted ? settings.controlServer : "";
  const account = typeof cloudAccount.data === "string" ? cloudAccount.data : null;
  const effectiveCloud = settings.tangCloud && account !== null;
  const encryptionAvailable = sourceKind === "local" || (release !== null && supportsEncryption(release.version));
  const effectiveEncryption = settings.encryption && encryptionAvailable;
  const fightAvailable = sourceKind === "local" || (release !== null && supportsFightMode(release.version));
  const effectiveFight = settings.fightMode && fightAvailable;
  const detectedKeys = sshKeysQuery.data ?? [];
  const sshKey = settings.authorizedKey ?? (detectedKeys.length === 1 ? detectedKeys[0].contents : "");
  const sshMode: SshMode = settings.sshMode ?? (sshKey.trim() === "" ? "disabled" : "key-only");
  const threshold = Math.max(1, settings.tangThreshold);
  const targets = devicesQuery.data ?? noTargets;
  const fitting = targets.filter((t) => fitsBoard(t, chosenBoard));
  const target = pickTarget(fitting, chosenTarget);
  const targetInfo = fitting.find((t) => t.path === target);
  const tooSmall = requiredBytes !== null && !!targetInfo && targetInfo.size > 0 && targetInfo.size < requiredBytes;
  const encryptionInput = {
    on: effectiveEncryption,
    rows: tangRows,
    cloud: effectiveCloud,
    threshold,
    recoveryKeySaved,
  };

  const marks = backupMarks({
    card: selectedBackup(restore, backups)?.card ?? null,
    rejoins,
    selfHosted: settings.selfHosted,
    controlServer: settings.controlServer,
    encryption: effectiveEncryption,
    fightMode: effectiveFight,
    sshMode,
  });
  const cloudLink = {
    account,
    on: settings.cloudLink ?? true,
    sameDrone: restore?.sameDrone === true,
    usb: isUsbTarget(target),
  };

  // ---- Actions ----
  const goToStep = useCallback((n: StepNumber) => {
    setFleet(null);
    setStep(n);
  }, []);

  const pickLocalFile = image.pickLocalFile;

  const pickKeyFile = useCallback(async () => {
    const path = await pickPublicKeyFile().catch(() => null);
    if (path === null) return;
    const key = await commands.readPublicKey(path).catch(() => "");
    if (key.trim() !== "") await update({ authorizedKey: key });
  }, [update]);

  const setHeadscaleUser = useCallback((name: string) => void update({ headscaleUser: name }), [update]);

  const pickBoard = image.pickBoard;

  const setEncryption = (on: boolean) => {
    void update({ encryption: on });
    if (!on) setRecoveryKeySaved(false);
    else tang.restore();
  };
  const setFightMode = (on: boolean) => void update(on ? { fightMode: true, remoteAccess: true } : { fightMode: false });

  const changeRestore = (next: RestoreSelection | null) => {
    const { patch, tangUrls } = restoreChange(restore, next, backups);
    setRestore(next);
    if (Object.keys(patch).length > 0) void update(patch);
    if (tangUrls) tang.load(tangUrls);
  };

  const switchBackgroundBackups = async (on: boolean) => {
    const answer = await commands.setBackgroundBackups(on);
    await update({ backgroundBackups: on });
    return answer;
  };

  const consent = (share: boolean) => void setConsent(update, share);

  // ---- Issues ----
  const stepIssues: Issue[][] = [
    osIssues({
      sourceKind,
      localImagePath: settings.localImagePath,
      boards,
      chosenBoard,
      activeMaker: null,
      release,
      releasesLoading: image.releasesLoading,
      pickFile: () => void pickLocalFile(),
    }),
    [
      ...networkIssues({ noWifi: settings.noWifi, ssid, password: settings.wifiPassword, hostname }),
      ...restoreIssues(restore, backups),
    ],
    accessIssues({
      sshMode,
      sshKey,
      devicePassword: settings.devicePassword,
      fightMode: effectiveFight,
      rejoins,
      selfHosted: settings.selfHosted,
      effectiveKey,
      controlServer: settings.controlServer,
      headscaleUser: settings.headscaleUser,
      encryption: encryptionInput,
    }),
  ];
  const problems = writeIssues({
    imageChosen: image.imageChosen,
    target,
    fittingCount: fitting.length,
    board: chosenBoard,
    tooSmall,
    rejoins,
    fightMode: effectiveFight,
    effectiveKey,
    effectiveServer,
    selfHosted: settings.selfHosted,
    headscaleUser: settings.headscaleUser,
    sshMode,
    sshKey,
    devicePassword: settings.devicePassword,
    encryption: encryptionInput,
    restore: restoreMessages(restore, backups),
    goToStep,
  });
  const canWrite = problems.length === 0;
  const summary = summaryRows({
    imageLabel: imageLabel(sourceKind, release, chosenBoard, localFileName),
    vexmorad: image.vexmorad,
    hostname,
    noWifi: settings.noWifi,
    ssid,
    sourceKind,
    board: chosenBoard,
    rejoins,
    effectiveKey,
    effectiveServer,
    authKeyWrittenTo: settings.authKeyWrittenTo,
    sshMode,
    sshKey,
    detectedKeys,
    devicePassword: settings.devicePassword,
    encryption: effectiveEncryption,
    testedKeyServer: tangRows.some(isTestedRow),
    cloudUnlock: effectiveCloud,
    fightMode: effectiveFight,
    restore,
    backups,
    marks,
  });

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
    const tangServers = tangRows.filter(isTestedRow).map((r) => ({ url: r.url.trim(), adv: r.adv }));
    const n = keyServerCount({ rows: tangRows, cloud: effectiveCloud });
    const request: WriteRequest = {
      jobId: randomHex(8),
      sourceKind,
      release,
      localPath: settings.localImagePath,
      targetDisk: target,
      wifi:
        settings.noWifi || ssid.trim() === ""
          ? null
          : {
              ssid: ssid.trim(),
              password: settings.wifiPassword,
              country: (wifiQuery.data?.country || "US").toUpperCase(),
            },
      hostname: hostname.trim(),
      tailscale: isRemoteUsable(effectiveKey, effectiveServer)
        ? { controlServer: effectiveServer.trim(), authKey: effectiveKey.trim() }
        : null,
      headscaleUser: settings.headscaleUser.trim(),
      access: buildAccess(sshMode, sshKey, settings.devicePassword),
      encryption:
        effectiveEncryption && n >= 1 && threshold >= 1 && threshold <= n
          ? { tangServers, threshold, recoveryKey }
          : null,
      cloudKeyServer: effectiveEncryption && effectiveCloud,
      fightMode: effectiveFight,
      restore:
        restore && restore.backup !== null && restore.sameDrone !== null
          ? { backup: restore.backup, sameDrone: restore.sameDrone }
          : null,
      cloudAccount: cloudLink.account !== null && cloudLink.on && !cloudLink.sameDrone && !cloudLink.usb ? account : null,
    };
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

  // ---- Events and listeners ----
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    track("app_start");
  }, []);
  useEffect(() => track("step_view", { step: stepViewNames[step - 1] }), [step]);
  const listed = step === 4 ? devicesQuery.data?.length : undefined;
  useEffect(() => {
    if (listed !== undefined) track("devices_listed", { count: listed });
  }, [step, listed]);
  useEffect(() => {
    if (releaseError) track("releases_failed", { error: releaseError });
  }, [releaseError]);

  useEffect(() => {
    const stops = [
      subscribe(events.backupsChanged, () => void client.invalidateQueries({ queryKey: queryKeys.backups })),
    ];
    return () => stops.forEach((stop) => stop());
  }, [client]);

  // ---- Debug handle ----
  const consentOpen = loaded && settings.telemetry === null;
  const view: DebugView = {
    page: fleet ?? (consentOpen ? "consent" : stepIds[step - 1]),
    boards: boards.map((b) => b.id),
    board: settings.board,
    sourceKind,
    versions: releases.map((r) => r.version),
    version: release?.version ?? null,
    hostname,
    ssid,
    noWifi: settings.noWifi,
    wifiPasswordSet: settings.wifiPassword !== "",
    remoteAccess,
    authKeySet: settings.authKey !== "",
    sshMode,
    devicePasswordSet: settings.devicePassword !== "",
    encryption: settings.encryption,
    fightMode: settings.fightMode,
    disks: fitting.map(({ path, name, size }) => ({ path, name, size })),
    disk: target,
    problems: problems.map((p) => p.message),
    canFlash: canWrite,
    status,
    progress: phase,
    writing,
    written: write.status === "success",
    error: write.status === "error" ? errorText(write.error, "Flashing failed.") : null,
  };
  const handle: DebugHandle = {
    view,
    setConsent: consent,
    goTo: (page) => {
      if (page === "devices" || page === "cloud") return setFleet(page);
      goToStep((stepIds.indexOf(page) + 1) as StepNumber);
    },
    pickBoard: (id) => {
      const board = boards.find((b) => b.id === id);
      if (board) pickBoard(board);
    },
    selectVersion: image.selectVersion,
    chooseTarget: setChosenTarget,
    setText: (key, value) =>
      void update(key === "authKey" ? { authKey: value, authKeyWrittenTo: null } : { [key]: value }),
    setSwitch: (key, on) => {
      if (key === "encryption") return setEncryption(on);
      if (key === "fightMode") return setFightMode(on);
      void update({ [key]: on });
    },
    setSshMode: (mode) => void update({ sshMode: mode }),
    startWrite,
    cancelWrite,
  };
  const handleRef = useRef(handle);
  handleRef.current = handle;
  useEffect(() => listenDebugRequests(() => handleRef.current), []);

  // ---- Screens ----
  const [showPassword, setShowPassword] = useState(false);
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
        runningBoards={runningBoardsQuery.data ?? noRunningBoards}
        targets={targets}
        targetsLoading={devicesQuery.data === undefined && !devicesQuery.isError}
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
        signInButton={<CloudSignInButton />}
        controlServer={settings.controlServer}
        authKey={settings.authKey}
        authKeyWrittenTo={settings.authKeyWrittenTo}
        remoteAccess={remoteAccess}
        selfHosted={settings.selfHosted}
        headscaleUser={settings.headscaleUser}
        rejoins={rejoins ? (selectedBackup(restore, backups)?.hostname ?? "") : null}
        marks={marks}
        sshMode={sshMode}
        sshKey={sshKey}
        detectedKeys={detectedKeys}
        devicePassword={settings.devicePassword}
        encryptionAvailable={encryptionAvailable}
        encryption={effectiveEncryption}
        tangRows={tangRows}
        threshold={threshold}
        cloudUnlock={effectiveCloud}
        recoveryKey={recoveryKey}
        recoveryKeySaved={recoveryKeySaved}
        wifiUplink={!settings.noWifi && ssid.trim() !== ""}
        hostname={hostname}
        fightMode={effectiveFight}
        fightAvailable={fightAvailable}
        issues={stepIssues[2]}
        setControlServer={(text) => void update({ controlServer: text })}
        setAuthKey={(text) => void update({ authKey: text, authKeyWrittenTo: null })}
        setRemoteAccess={(on) => void update({ remoteAccess: on })}
        setSelfHosted={(on) => void update({ selfHosted: on })}
        setHeadscaleUser={setHeadscaleUser}
        setSshMode={(mode) => void update({ sshMode: mode })}
        setAuthorizedKey={(key) => void update({ authorizedKey: key })}
        setDevicePassword={(password) => void update({ devicePassword: password })}
        pickKeyFile={() => void pickKeyFile()}
        setEncryption={setEncryption}
        setTangRows={tang.set}
        setThreshold={(n) => void update({ tangThreshold: n })}
        setCloudUnlock={(on) => void update({ tangCloud: on })}
        setRecoveryKeySaved={setRecoveryKeySaved}
        setFightMode={setFightMode}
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

const noPeers: never[] = [];
const noTargets: DiskInfo[] = [];
const noRunningBoards: string[] = [];
