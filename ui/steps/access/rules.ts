// Rules of the Access step: keys, control servers, SSH, passwords, encryption and fight mode (Parts 9.108, 9.109).
import type { SshMode } from "../../bridge/types";
import { focusField, type Issue } from "../../shell/blocks";

const HEADSCALE_API_KEY_PREFIX = "hskey-api-";
const TAILSCALE_API_TOKEN_PREFIX = "tskey-api-";

export const isHeadscaleApiKey = (key: string) => key.trim().startsWith(HEADSCALE_API_KEY_PREFIX);
export const isApiKey = (key: string) =>
  isHeadscaleApiKey(key) || key.trim().startsWith(TAILSCALE_API_TOKEN_PREFIX);

export function isControlServerUsable(server: string): boolean {
  const t = server.trim();
  return t === "" || /^https?:\/\/.+/.test(t);
}

export const isRemoteUsable = (key: string, server: string) => key.trim() !== "" && isControlServerUsable(server);

const PUBLIC_KEY_PATTERN = /^[a-z][a-z0-9@.-]*\s+[a-z0-9+/]+=*(\s.*)?$/i;

export const isSshKeyMalformed = (key: string) => key.trim() !== "" && !PUBLIC_KEY_PATTERN.test(key.trim());

export const minDevicePasswordLength = (fight: boolean) => (fight ? 12 : 8);

export function isDevicePasswordWeak(password: string, fight: boolean): boolean {
  if (fight) return password.trim().length < 12;
  return password !== "" && password.length < 8;
}

export const isControlServerMissing = (selfHosted: boolean, controlServer: string, effectiveKey: string) =>
  selfHosted && controlServer.trim() === "" && effectiveKey.trim() !== "";

export interface RemoteNeedInput {
  rejoins: boolean;
  fightMode: boolean;
  selfHosted: boolean;
  effectiveKey: string;
  controlServer: string;
}

export function fightNeedsRemote(i: RemoteNeedInput): boolean {
  const effectiveServer = i.selfHosted ? i.controlServer : "";
  return (
    !i.rejoins &&
    i.fightMode &&
    (!isRemoteUsable(i.effectiveKey, effectiveServer) ||
      isControlServerMissing(i.selfHosted, i.controlServer, i.effectiveKey))
  );
}

export const needsHeadscaleUser = (selfHosted: boolean, effectiveKey: string, headscaleUser: string) =>
  selfHosted && isHeadscaleApiKey(effectiveKey) && headscaleUser.trim() === "";

export const sshModeLabel = (mode: SshMode) =>
  mode === "key-only" ? "SSH key" : mode === "password" ? "Password" : "Off";

export interface TangRow {
  url: string;
  adv: string;
}

export const isKeyServerRow = (row: TangRow) => row.url.trim() !== "";
export const isTestedRow = (row: TangRow) => isKeyServerRow(row) && row.adv.trim() !== "";

export interface EncryptionInput {
  on: boolean;
  rows: TangRow[];
  cloud: boolean;
  threshold: number;
  recoveryKeySaved: boolean;
}

export const keyServerCount = ({ rows, cloud }: Pick<EncryptionInput, "rows" | "cloud">) =>
  rows.filter(isKeyServerRow).length + (cloud ? 1 : 0);

export function encryptionReady(input: Pick<EncryptionInput, "rows" | "cloud" | "threshold">): boolean {
  const n = keyServerCount(input);
  return n > 0 && input.rows.every((r) => !isKeyServerRow(r) || isTestedRow(r)) && input.threshold >= 1 && input.threshold <= n;
}

export function encryptionIssues(input: EncryptionInput): { field: string; message: string }[] {
  if (!input.on) return [];
  const issues: { field: string; message: string }[] = [];
  const n = keyServerCount(input);
  const untested = input.rows.findIndex((r) => isKeyServerRow(r) && !isTestedRow(r));
  if (n === 0)
    issues.push({
      field: "tang-server-0",
      message: "Add a key server for disk encryption, or turn on unlock through Vexmora Cloud",
    });
  else if (untested >= 0)
    issues.push({ field: `tang-server-${untested}`, message: "Test the connection to your key server" });
  else if (input.threshold < 1 || input.threshold > n)
    issues.push({ field: "threshold", message: `Set the key servers needed to unlock between 1 and ${n}` });
  if (!input.recoveryKeySaved)
    issues.push({
      field: "recovery-key",
      message: "Save the recovery key — download it, or confirm you saved it elsewhere",
    });
  return issues;
}

// The access settings as the wizard's rules make them effective (the image's version gates, a
// restore that rejoins the tailnet, the only detected key): one value that the step's issues, the
// write's issues, the summary and the write request all read.
export interface DerivedSettings {
  rejoins: boolean;
  fightMode: boolean;
  selfHosted: boolean;
  // As typed; the effective server is empty unless Headscale is chosen.
  controlServer: string;
  effectiveKey: string;
  effectiveServer: string;
  headscaleUser: string;
  sshMode: SshMode;
  sshKey: string;
  devicePassword: string;
  encryption: EncryptionInput;
}

export function accessIssues(i: DerivedSettings): Issue[] {
  const issues: Issue[] = [];
  if (i.sshMode === "key-only" && isSshKeyMalformed(i.sshKey))
    issues.push({
      message: "Paste a full SSH public key — it starts with ssh-ed25519, ssh-rsa, …",
      fix: focusField("ssh-key"),
    });
  if (i.sshMode === "password" && isDevicePasswordWeak(i.devicePassword, i.fightMode))
    issues.push({
      message: `Make the device password at least ${minDevicePasswordLength(i.fightMode)} characters`,
      fix: focusField("device-password"),
    });
  if (i.fightMode && i.sshMode === "key-only" && i.sshKey.trim() === "")
    issues.push({
      message: "Add an SSH key, pick Password, or turn SSH off — in fight mode the image's default login would stay on",
      fix: focusField("ssh-key"),
    });
  if (fightNeedsRemote(i))
    issues.push(
      i.effectiveKey.trim() === ""
        ? { message: "Add a pre-auth key — in fight mode the tailnet is the only way in", fix: focusField("auth-key") }
        : {
            message: "Enter your control server URL — in fight mode the tailnet is the only way in",
            fix: focusField("control-server"),
          },
    );
  if (needsHeadscaleUser(i.selfHosted, i.effectiveKey, i.headscaleUser))
    issues.push({ message: "Pick the Headscale user the drone joins as", fix: focusField("headscale-user") });
  for (const e of encryptionIssues(i.encryption)) issues.push({ message: e.message, fix: focusField(e.field) });
  return issues;
}
