// The Access step: how the user reaches the new drone, and what protects it.
import { useState, type ReactNode } from "react";
import { ChevronRight, Globe, Lock, Shield, Terminal } from "lucide-react";
import type { DetectedKey, KeyWrite, SshMode } from "../../bridge/types";
import { SectionCard, StepFrame, FromBackupBadge, type Issue } from "../../shell/blocks";
import { Switch, cn } from "../../shell/controls";
import { fightNeedsRemote, isDevicePasswordWeak, isSshKeyMalformed, sshModeLabel, type TangRow } from "./rules";
import type { BackupMarks } from "../network/rules";
import { ENCRYPTION_MIN_OS, FIGHT_MODE_MIN_OS } from "../os/rules";
import { EncryptionSetup } from "./encryption";
import { GatedSection } from "./GatedSection";
import { SegmentedChoice } from "./parts";
import { RemoteAccessFields } from "./remote";
import { SshLoginFields } from "./ssh";

// What the Access step shows and changes; the wizard derives it.
export interface AccessValues {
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
}

// The values the user changes here; each patch is the whole change (a new key clears where the old one went).
export type AccessChange = Partial<
  Pick<
    AccessValues,
    | "controlServer"
    | "authKey"
    | "authKeyWrittenTo"
    | "remoteAccess"
    | "selfHosted"
    | "headscaleUser"
    | "sshMode"
    | "sshKey"
    | "devicePassword"
    | "encryption"
    | "tangRows"
    | "threshold"
    | "cloudUnlock"
    | "recoveryKeySaved"
    | "fightMode"
  >
>;

export interface AccessStepProps {
  values: AccessValues;
  onChange: (patch: AccessChange) => void;
  issues: Issue[];
  signInButton?: ReactNode;
  onPickKeyFile: () => void;
  onBack: () => void;
  onNext: () => void;
}

const sshModes: { value: SshMode; label: string }[] = (["key-only", "password", "disabled"] as const).map((m) => ({
  value: m,
  label: sshModeLabel(m),
}));

export function AccessStep({ values: v, onChange, ...p }: AccessStepProps) {
  const [blocked, setBlocked] = useState(false);
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const [anotherKey, setAnotherKey] = useState(
    () => v.sshKey.trim() !== "" && !v.detectedKeys.some((k) => k.contents.trim() === v.sshKey.trim()),
  );
  const [showPassword, setShowPassword] = useState(false);

  const rejoins = v.rejoins !== null;
  const effectiveKey = v.remoteAccess && !rejoins ? v.authKey : "";
  const needsRemote = fightNeedsRemote({
    rejoins,
    fightMode: v.fightMode,
    selfHosted: v.selfHosted,
    effectiveKey,
    controlServer: v.controlServer,
  });
  const keyBlank = v.sshKey.trim() === "";
  const forcedOpen =
    (v.sshMode === "key-only" && isSshKeyMalformed(v.sshKey)) ||
    (v.sshMode === "password" && isDevicePasswordWeak(v.devicePassword, v.fightMode)) ||
    (v.fightMode && v.sshMode === "key-only" && keyBlank);
  // The fold opens by itself when the login needs fixing and stays open until the user closes it (a close
  // while it still needs fixing takes effect once it is fixed), so it never shuts under the user's typing.
  const [wasForced, setWasForced] = useState(false);
  if (forcedOpen !== wasForced) {
    setWasForced(forcedOpen);
    if (forcedOpen) setAdvancedOpen(true);
  }
  const open = advancedOpen || forcedOpen;

  const remoteDescription = rejoins
    ? "Restored from the backup — no key needed"
    : v.fightMode
      ? "The only way in while fight mode is on"
      : `Reach it from anywhere over ${v.selfHosted ? "Headscale" : "Tailscale"}`;

  return (
    <StepFrame
      heading="Access"
      description="How you'll get into this drone once it's running."
      back={{ onClick: p.onBack }}
      next={{ label: "Next", onClick: p.onNext, problems: p.issues, onBlocked: () => setBlocked(true) }}
    >
      <div className="grid max-w-2xl grid-cols-1 gap-4">
        <SectionCard
          icon={<Globe />}
          title="Remote access"
          fromBackup={v.marks.remote}
          description={remoteDescription}
          action={
            <Switch
              label="Remote access"
              checked={v.remoteAccess || rejoins}
              disabled={v.fightMode || rejoins}
              onCheckedChange={(remoteAccess) => onChange({ remoteAccess })}
            />
          }
        >
          {rejoins ? (
            <p id="remote-rejoins" className="text-sm text-muted-foreground">
              {`The backup holds ${v.rejoins}'s tailnet identity, so on first boot it rejoins your tailnet as the same node. No key is written. To give it a new identity, choose New drone on the Network step.`}
            </p>
          ) : v.remoteAccess ? (
            <RemoteAccessFields
              controlServer={v.controlServer}
              authKey={v.authKey}
              authKeyWrittenTo={v.authKeyWrittenTo}
              selfHosted={v.selfHosted}
              headscaleUser={v.headscaleUser}
              effectiveKey={effectiveKey}
              onSelfHostedChange={(selfHosted) => onChange({ selfHosted })}
              onControlServerChange={(controlServer) => onChange({ controlServer })}
              onAuthKeyChange={(authKey) => onChange({ authKey, authKeyWrittenTo: null })}
              onHeadscaleUserChange={(headscaleUser) => onChange({ headscaleUser })}
            />
          ) : null}
        </SectionCard>

        <GatedSection
          icon={<Lock />}
          title="Disk encryption"
          fromBackup={v.marks.encryption}
          available={v.encryptionAvailable}
          minVersion={ENCRYPTION_MIN_OS}
          description="A pulled card gives nothing away"
          on={v.encryption}
          onToggle={(encryption) => onChange({ encryption })}
        >
          <EncryptionSetup
            rows={v.tangRows}
            threshold={v.threshold}
            cloudUnlock={v.cloudUnlock}
            recoveryKey={v.recoveryKey}
            recoveryKeySaved={v.recoveryKeySaved}
            wifiUplink={v.wifiUplink}
            hostname={v.hostname}
            signInButton={p.signInButton}
            onRowsChange={(tangRows) => onChange({ tangRows })}
            onThresholdChange={(threshold) => onChange({ threshold })}
            onCloudUnlockChange={(cloudUnlock) => onChange({ cloudUnlock })}
            onRecoveryKeySavedChange={(recoveryKeySaved) => onChange({ recoveryKeySaved })}
          />
        </GatedSection>

        <GatedSection
          icon={<Shield />}
          title="Fight mode"
          fromBackup={v.marks.fight}
          available={v.fightAvailable}
          minVersion={FIGHT_MODE_MIN_OS}
          description="No logs on the drone"
          on={v.fightMode}
          onToggle={(fightMode) => onChange({ fightMode })}
        >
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
        </GatedSection>

        <div id="access-advanced" className="grid gap-3">
          <button
            type="button"
            aria-expanded={open}
            className="flex items-center gap-1.5 text-sm text-muted-foreground"
            onClick={() => setAdvancedOpen(!open)}
          >
            <ChevronRight className={cn("size-4 transition-transform", open && "rotate-90")} />
            <span className="font-medium text-foreground">Advanced</span>
            <span>{`· SSH login: ${sshModeLabel(v.sshMode)}`}</span>
            {v.marks.ssh && <FromBackupBadge />}
          </button>
          {open && (
            <SectionCard
              icon={<Terminal />}
              title="SSH login"
              fromBackup={v.marks.ssh}
              description="Log in to the drone's shell"
              action={<SegmentedChoice label="SSH login" options={sshModes} value={v.sshMode} onChange={(sshMode) => onChange({ sshMode })} />}
            >
              <SshLoginFields
                values={v}
                passwordMarked={v.marks.ssh}
                blocked={blocked}
                showPassword={showPassword}
                onShowPasswordChange={setShowPassword}
                anotherKey={anotherKey}
                onAnotherKeyChange={setAnotherKey}
                onSshKeyChange={(sshKey) => onChange({ sshKey })}
                onDevicePasswordChange={(devicePassword) => onChange({ devicePassword })}
                onPickKeyFile={p.onPickKeyFile}
              />
            </SectionCard>
          )}
        </div>
      </div>
    </StepFrame>
  );
}

