// The values several screens need, derived from the settings and the page's state (Parts 9.103, 9.117):
// hostname, WiFi network, SSH, the effective remote access, encryption and fight mode, the issues of each
// step, the summary of what will be written and the request a write starts with.
import { useMemo } from "react";
import { useQuery } from "@tanstack/react-query";
import { commands, randomHex } from "../bridge/commands";
import { afterFirstPaint } from "../bridge/firstPaint";
import { queryKeys, useCloudAccount, useLocalTailscale } from "../bridge/queries";
import type { BackupEntry, Settings, SshMode, TailnetPeer } from "../bridge/types";
import type { Issue } from "../shell/blocks";
import type { StepNumber } from "../shell/Sidebar";
import { accessIssues, isRemoteUsable, isTestedRow, keyServerCount, type DerivedSettings, type TangRow } from "../steps/access/rules";
import { backupMarks, firstFreeHostname, knownHostnames, networkIssues, rejoinsTailnet, restoreIssues, restoreMessages, selectedBackup, wifiSuggestions, type RestoreSelection } from "../steps/network/rules";
import { osIssues, supportsEncryption, supportsFightMode } from "../steps/os/rules";
import { isUsbTarget, writeIssues } from "../steps/storage/rules";
import type { ImageSource } from "./useImageSource";
import type { Targets } from "./useTargets";
import type { AccessValues } from "../steps/access/AccessStep";
import type { NetworkValues } from "../steps/network/NetworkStep";
import type { StorageValues } from "../steps/storage/StorageStep";
import { buildAccess, imageLabel, summaryRows, type WriteRequest } from "./write";

export interface DerivedInput {
  settings: Settings;
  image: ImageSource;
  targets: Targets;
  tangRows: TangRow[];
  restore: RestoreSelection | null;
  backups: BackupEntry[];
  recoveryKey: string;
  recoveryKeySaved: boolean;
  showPassword: boolean;
  goToStep: (step: StepNumber) => void;
}

const listWifiLater = afterFirstPaint(() => commands.listWifiNetworks());
const detectKeysLater = afterFirstPaint(() => commands.detectSshKeys());

export function useDerivedSettings(i: DerivedInput) {
  const { settings, image, targets, tangRows, restore, backups } = i;
  const { sourceKind, release, chosenBoard } = image;
  const tailscale = useLocalTailscale();
  const cloudAccount = useCloudAccount();
  const wifiQuery = useQuery({ queryKey: queryKeys.wifi, queryFn: listWifiLater, refetchOnWindowFocus: true });
  const sshKeysQuery = useQuery({ queryKey: queryKeys.sshKeys, queryFn: detectKeysLater });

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
  const detectedKeys = sshKeysQuery.data ?? noKeys;
  const sshKey = settings.authorizedKey ?? (detectedKeys.length === 1 ? detectedKeys[0].contents : "");
  const sshMode: SshMode = settings.sshMode ?? (sshKey.trim() === "" ? "disabled" : "key-only");
  const threshold = Math.max(1, settings.tangThreshold);
  const encryption = { on: effectiveEncryption, rows: tangRows, cloud: effectiveCloud, threshold, recoveryKeySaved: i.recoveryKeySaved };
  const derived: DerivedSettings = {
    rejoins,
    fightMode: effectiveFight,
    selfHosted: settings.selfHosted,
    controlServer: settings.controlServer,
    effectiveKey,
    effectiveServer,
    headscaleUser: settings.headscaleUser,
    sshMode,
    sshKey,
    devicePassword: settings.devicePassword,
    encryption,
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
  const cloudLink = { account, on: settings.cloudLink ?? true, sameDrone: restore?.sameDrone === true, usb: isUsbTarget(targets.target) };

  const osIssuesFor = (activeMaker: string | null) =>
    osIssues({
      sourceKind,
      localImagePath: settings.localImagePath,
      boards: image.boards,
      chosenBoard,
      activeMaker,
      release,
      releasesLoading: image.releasesLoading,
      pickFile: () => void image.pickLocalFile(),
    });
  const networkStepIssues: Issue[] = [
    ...networkIssues({ noWifi: settings.noWifi, ssid, password: settings.wifiPassword, hostname }),
    ...restoreIssues(restore, backups),
  ];
  const accessStepIssues = accessIssues(derived);
  const problems = writeIssues({
    imageChosen: image.imageChosen,
    target: targets.target,
    fittingCount: targets.fitting.length,
    board: chosenBoard,
    tooSmall: targets.tooSmall,
    settings: derived,
    restore: restoreMessages(restore, backups),
    goToStep: i.goToStep,
  });
  const summary = summaryRows({
    imageLabel: imageLabel(sourceKind, release, chosenBoard, image.localFileName),
    vexmorad: image.vexmorad,
    hostname,
    noWifi: settings.noWifi,
    ssid,
    sourceKind,
    board: chosenBoard,
    settings: derived,
    authKeyWrittenTo: settings.authKeyWrittenTo,
    detectedKeys,
    restore,
    backups,
    marks,
  });

  // The request a write starts with, from the state of this moment.
  const request = (): WriteRequest => {
    const tangServers = tangRows.filter(isTestedRow).map((r) => ({ url: r.url.trim(), adv: r.adv }));
    const n = keyServerCount({ rows: tangRows, cloud: effectiveCloud });
    return {
      jobId: randomHex(8),
      sourceKind,
      release,
      localPath: settings.localImagePath,
      targetDisk: targets.target,
      wifi:
        settings.noWifi || ssid.trim() === ""
          ? null
          : { ssid: ssid.trim(), password: settings.wifiPassword, country: (wifiQuery.data?.country || "US").toUpperCase() },
      hostname: hostname.trim(),
      tailscale: isRemoteUsable(derived.effectiveKey, derived.effectiveServer)
        ? { controlServer: derived.effectiveServer.trim(), authKey: derived.effectiveKey.trim() }
        : null,
      headscaleUser: settings.headscaleUser.trim(),
      access: buildAccess(derived.sshMode, derived.sshKey, derived.devicePassword),
      encryption:
        effectiveEncryption && n >= 1 && threshold >= 1 && threshold <= n
          ? { tangServers, threshold, recoveryKey: i.recoveryKey }
          : null,
      cloudKeyServer: effectiveEncryption && effectiveCloud,
      fightMode: effectiveFight,
      restore:
        restore && restore.backup !== null && restore.sameDrone !== null
          ? { backup: restore.backup, sameDrone: restore.sameDrone }
          : null,
      cloudAccount: cloudLink.account !== null && cloudLink.on && !cloudLink.sameDrone && !cloudLink.usb ? account : null,
    };
  };

  const network: NetworkValues = {
    board: chosenBoard,
    ssid,
    suggestions: wifiSuggestions(wifiQuery.data),
    scanning: wifiQuery.isFetching,
    wifiPassword: settings.wifiPassword,
    showPassword: i.showPassword,
    hostname,
    noWifi: settings.noWifi,
    restore,
    backups,
    peers,
  };
  const access: AccessValues = {
    controlServer: settings.controlServer,
    authKey: settings.authKey,
    authKeyWrittenTo: settings.authKeyWrittenTo,
    remoteAccess,
    selfHosted: settings.selfHosted,
    headscaleUser: settings.headscaleUser,
    rejoins: rejoins ? (selectedBackup(restore, backups)?.hostname ?? "") : null,
    marks,
    sshMode,
    sshKey,
    detectedKeys,
    devicePassword: settings.devicePassword,
    encryptionAvailable,
    encryption: effectiveEncryption,
    tangRows,
    threshold,
    cloudUnlock: effectiveCloud,
    recoveryKey: i.recoveryKey,
    recoveryKeySaved: i.recoveryKeySaved,
    wifiUplink: !settings.noWifi && ssid.trim() !== "",
    hostname,
    fightMode: effectiveFight,
    fightAvailable,
  };

  const storage: StorageValues = {
    board: chosenBoard,
    runningBoards: targets.runningBoards,
    targets: targets.all,
    targetsLoading: targets.loading,
    target: targets.target,
    requiredBytes: image.requiredBytes,
    summary,
    cloudLink,
  };

  return {
    derived,
    network,
    storage,
    access,
    peers,
    known,
    hostname,
    ssid,
    wifiScan: wifiQuery,
    rejoins,
    remoteAccess,
    effectiveKey,
    effectiveServer,
    account,
    effectiveCloud,
    encryptionAvailable,
    effectiveEncryption,
    fightAvailable,
    effectiveFight,
    detectedKeys,
    sshKey,
    sshMode,
    threshold,
    marks,
    cloudLink,
    osIssues: osIssuesFor,
    networkIssues: networkStepIssues,
    accessIssues: accessStepIssues,
    problems,
    canWrite: problems.length === 0,
    summary,
    request,
  };
}

export type Derived = ReturnType<typeof useDerivedSettings>;

const noPeers: TailnetPeer[] = [];
const noKeys: never[] = [];
