// The Access step: how the user reaches the new drone, and what protects it.
import { useState, type ReactNode } from "react";
import { ChevronRight, Globe, Lock, Shield, Terminal } from "lucide-react";
import type { DetectedKey, KeyWrite, SshMode } from "../../bridge/types";
import { SectionCard, StepFrame, FromBackupBadge, type Issue } from "../../shell/blocks";
import { Switch, cn } from "../../shell/controls";
import {
  ENCRYPTION_MIN_OS,
  FIGHT_MODE_MIN_OS,
  fightNeedsRemote,
  isDevicePasswordWeak,
  isSshKeyMalformed,
  sshModeLabel,
  type BackupMarks,
  type TangRow,
} from "../../wizard/rules";
import { EncryptionSetup } from "./encryption";
import { SegmentedChoice } from "./parts";
import { RemoteAccessFields } from "./remote";
import { SshLoginFields } from "./ssh";

export interface AccessStepProps {
  controlServer: string;
  authKey: string;
  authKeyWrittenTo: KeyWrite | null;
  remoteAccess: boolean;
  selfHosted: boolean;
  headscaleUser: string;
  // The restored backup's hostname when the card rejoins the tailnet; else null.
  rejoins: string | null;
  marks: BackupMarks;
  sshMode: SshMode;
  sshKey: string;
  detectedKeys: DetectedKey[];
  devicePassword: string;
  encryptionAvailable: boolean;
  encryption: boolean;
  tangRows: TangRow[];
  threshold: number;
  cloudUnlock: boolean;
  recoveryKey: string;
  recoveryKeySaved: boolean;
  wifiUplink: boolean;
  hostname: string;
  fightMode: boolean;
  fightAvailable: boolean;
  issues: Issue[];
  signInButton?: ReactNode;

  setControlServer: (text: string) => void;
  setAuthKey: (text: string) => void;
  setRemoteAccess: (on: boolean) => void;
  setSelfHosted: (on: boolean) => void;
  setHeadscaleUser: (name: string) => void;
  setSshMode: (mode: SshMode) => void;
  setAuthorizedKey: (key: string) => void;
  setDevicePassword: (password: string) => void;
  pickKeyFile: () => void;
  setEncryption: (on: boolean) => void;
  setTangRows: (rows: TangRow[]) => void;
  setThreshold: (n: number) => void;
  setCloudUnlock: (on: boolean) => void;
  setRecoveryKeySaved: (saved: boolean) => void;
  setFightMode: (on: boolean) => void;
  onBack: () => void;
  onNext: () => void;
}

const sshModes: { value: SshMode; label: string }[] = (["key-only", "password", "disabled"] as const).map((m) => ({
  value: m,
  label: sshModeLabel(m),
}));

export function AccessStep(p: AccessStepProps) {
  const [blocked, setBlocked] = useState(false);
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const [anotherKey, setAnotherKey] = useState(
    () => p.sshKey.trim() !== "" && !p.detectedKeys.some((k) => k.contents.trim() === p.sshKey.trim()),
  );
  const [showPassword, setShowPassword] = useState(false);

  const rejoins = p.rejoins !== null;
  const effectiveKey = p.remoteAccess && !rejoins ? p.authKey : "";
  const needsRemote = fightNeedsRemote({
    rejoins,
    fightMode: p.fightMode,
    selfHosted: p.selfHosted,
    effectiveKey,
    controlServer: p.controlServer,
  });
  const keyBlank = p.sshKey.trim() === "";
  const forcedOpen =
    (p.sshMode === "key-only" && isSshKeyMalformed(p.sshKey)) ||
    (p.sshMode === "password" && isDevicePasswordWeak(p.devicePassword, p.fightMode)) ||
    (p.fightMode && p.sshMode === "key-only" && keyBlank);
  const open = advancedOpen || forcedOpen;

  const remoteDescription = rejoins
    ? "Restored from the backup — no key needed"
    : p.fightMode
      ? "The only way in while fight mode is on"
      : `Reach it from anywhere over ${p.selfHosted ? "Headscale" : "Tailscale"}`;

  return (
    <StepFrame
      heading="Access"
      description="How you'll get into this drone once it's running."
      back={{ onClick: p.onBack }}
      next={{ label: "Next", onClick: p.onNext, problems: p.issues, onBlocked: () => setBlocked(true) }}
    >
      <div className="grid max-w-2xl gap-4">
        <SectionCard
          icon={<Globe />}
          title="Remote access"
          fromBackup={p.marks.remote}
          description={remoteDescription}
          action={
            <Switch
              label="Remote access"
              checked={p.remoteAccess || rejoins}
              disabled={p.fightMode || rejoins}
              onCheckedChange={p.setRemoteAccess}
            />
          }
        >
          {rejoins ? (
            <p id="remote-rejoins" className="text-sm text-muted-foreground">
              {`The backup holds ${p.rejoins}'s tailnet identity, so on first boot it rejoins your tailnet as the same node. No key is written. To give it a new identity, choose New drone on the Network step.`}
            </p>
          ) : p.remoteAccess ? (
            <RemoteAccessFields
              controlServer={p.controlServer}
              authKey={p.authKey}
              authKeyWrittenTo={p.authKeyWrittenTo}
              selfHosted={p.selfHosted}
              headscaleUser={p.headscaleUser}
              effectiveKey={effectiveKey}
              setSelfHosted={p.setSelfHosted}
              setControlServer={p.setControlServer}
              setAuthKey={p.setAuthKey}
              setHeadscaleUser={p.setHeadscaleUser}
            />
          ) : null}
        </SectionCard>

        <SectionCard
          icon={<Lock />}
          title="Disk encryption"
          fromBackup={p.marks.encryption}
          description={
            p.encryptionAvailable
              ? "A pulled card gives nothing away"
              : `Needs Vexmora OS v${ENCRYPTION_MIN_OS} or newer — pick it in Operating system`
          }
          action={
            <Switch
              label="Disk encryption"
              checked={p.encryption}
              disabled={!p.encryptionAvailable}
              onCheckedChange={p.setEncryption}
            />
          }
        >
          {p.encryption && (
            <EncryptionSetup
              rows={p.tangRows}
              threshold={p.threshold}
              cloudUnlock={p.cloudUnlock}
              recoveryKey={p.recoveryKey}
              recoveryKeySaved={p.recoveryKeySaved}
              wifiUplink={p.wifiUplink}
              hostname={p.hostname}
              signInButton={p.signInButton}
              setRows={p.setTangRows}
              setThreshold={p.setThreshold}
              setCloudUnlock={p.setCloudUnlock}
              setRecoveryKeySaved={p.setRecoveryKeySaved}
            />
          )}
        </SectionCard>

        <SectionCard
          icon={<Shield />}
          title="Fight mode"
          fromBackup={p.marks.fight}
          description={
            p.fightAvailable
              ? "No logs on the drone"
              : `Needs Vexmora OS v${FIGHT_MODE_MIN_OS} or newer — pick it in Operating system`
          }
          action={
            <Switch
              label="Fight mode"
              checked={p.fightMode}
              disabled={!p.fightAvailable}
              onCheckedChange={p.setFightMode}
            />
          }
        >
          {p.fightMode && (
            <div className="grid gap-1.5 text-xs">
              <p className="text-muted-foreground">
                No video is recorded, and the flight log, journal and flight controller logs are wiped on every start.
                Only the tailnet gets in.
              </p>
              {needsRemote && (
                <p id="fight-mode-help" className="text-destructive">
                  Finish Remote access above to continue. In fight mode the tailnet is the only way into this drone.
                </p>
              )}
            </div>
          )}
        </SectionCard>

        <div id="access-advanced" className="grid gap-3">
          <button
            type="button"
            aria-expanded={open}
            className="flex items-center gap-1.5 text-sm text-muted-foreground"
            onClick={() => setAdvancedOpen(!open)}
          >
            <ChevronRight className={cn("size-4 transition-transform", open && "rotate-90")} />
            <span className="font-medium text-foreground">Advanced</span>
            <span>{`· SSH login: ${sshModeLabel(p.sshMode)}`}</span>
            {p.marks.ssh && <FromBackupBadge />}
          </button>
          {open && (
            <SectionCard
              icon={<Terminal />}
              title="SSH login"
              fromBackup={p.marks.ssh}
              description="Log in to the drone's shell"
              action={<SegmentedChoice label="SSH login" options={sshModes} value={p.sshMode} onChange={p.setSshMode} />}
            >
              <SshLoginFields
                mode={p.sshMode}
                sshKey={p.sshKey}
                detectedKeys={p.detectedKeys}
                devicePassword={p.devicePassword}
                fightMode={p.fightMode}
                passwordMarked={p.marks.ssh}
                blocked={blocked}
                showPassword={showPassword}
                setShowPassword={setShowPassword}
                anotherKey={anotherKey}
                setAnotherKey={setAnotherKey}
                setAuthorizedKey={p.setAuthorizedKey}
                setDevicePassword={p.setDevicePassword}
                pickKeyFile={p.pickKeyFile}
              />
            </SectionCard>
          )}
        </div>
      </div>
    </StepFrame>
  );
}

