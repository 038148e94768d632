// The recovery-key file, the Tang setup commands and the cloud key set added to the encryption.
import { commands } from "../../bridge/commands";
import type { CloudKeyset, EncryptionConfig } from "../../bridge/types";
import { isTestedRow, type TangRow } from "./rules";

export const TANG_PORT = 7500;

export const TANG_SETUP_COMMANDS = [
  "sudo apt-get install -y tang",
  "sudo mkdir -p /etc/systemd/system/tangd.socket.d",
  `printf '[Socket]\\nListenStream=\\nListenStream=${TANG_PORT}\\n' | sudo tee /etc/systemd/system/tangd.socket.d/port.conf`,
  "sudo systemctl daemon-reload",
  "sudo systemctl enable --now tangd.socket",
].join("\n");

export interface RecoveryFileInput {
  rows: TangRow[];
  threshold: number;
  hostname: string;
  recoveryKey: string;
  cloud: boolean;
}

export function recoveryKeyFileText(input: RecoveryFileInput, now: Date = new Date()): string {
  const servers = input.rows.filter(isTestedRow).map((r) => `  - ${r.url.trim()}`);
  if (input.cloud) servers.push("  - Vexmora Cloud (this card's own key set)");
  const device = input.hostname.trim() || "(unnamed device)";
  return [
    "Vexmora disk-encryption recovery key",
    "KEEP THIS SECRET. It unlocks the device's data partition by hand if the",
    "key servers are unreachable. The card holds it only until its first boot.",
    "",
    `Device:    ${device}`,
    `Saved:     ${now.toISOString()}`,
    `Unlock:    ${input.threshold} of ${servers.length} key server(s):`,
    ...(servers.length > 0 ? servers : [""]),
    "",
    `Recovery key: ${input.recoveryKey}`,
    "",
  ].join("\n");
}

export const recoveryFileName = (hostname: string) => `${hostname.trim() || "vexmora"}-recovery-key.txt`;

// True when the file was written, false when the user cancelled the dialog.
export function saveRecoveryKey(input: RecoveryFileInput): Promise<boolean> {
  return commands.saveRecoveryFile(recoveryFileName(input.hostname), recoveryKeyFileText(input));
}

export function withCloudKeyset(config: EncryptionConfig, keyset: CloudKeyset): EncryptionConfig {
  return {
    ...config,
    tangServers: [...config.tangServers, { url: keyset.url, adv: JSON.stringify(keyset.advertisement) }],
  };
}
