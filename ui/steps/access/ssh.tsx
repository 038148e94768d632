// SSH login of the image's default account: a key, a new password or no SSH at all.
import { useQuery } from "@tanstack/react-query";
import { Eye, EyeOff, FileKey } from "lucide-react";
import { commands } from "../../bridge/commands";
import { queryKeys } from "../../bridge/queries";
import type { DetectedKey, PublicKeyInfo } from "../../bridge/types";
import type { AccessValues } from "./AccessStep";
import { Button, cn, describedBy } from "../../shell/controls";
import { isDevicePasswordWeak, isSshKeyMalformed, minDevicePasswordLength } from "./rules";
import { HelpLine, inputClass, plainInput } from "./parts";

export function useKeyIdentity(key: string): PublicKeyInfo | null {
  const trimmed = key.trim();
  const query = useQuery({
    queryKey: queryKeys.sshKeyIdentity(trimmed),
    queryFn: () => commands.identifyPublicKey(trimmed),
    enabled: trimmed !== "",
    staleTime: Infinity,
    retry: false,
  });
  return trimmed === "" ? null : (query.data ?? null);
}

export interface SshFieldsProps {
  // The step's values: the SSH mode, key, detected keys, device password and fight mode.
  values: Pick<AccessValues, "sshMode" | "sshKey" | "detectedKeys" | "devicePassword" | "fightMode">;
  passwordMarked: boolean;
  blocked: boolean;
  showPassword: boolean;
  onShowPasswordChange: (shown: boolean) => void;
  anotherKey: boolean;
  onAnotherKeyChange: (on: boolean) => void;
  onSshKeyChange: (key: string) => void;
  onDevicePasswordChange: (password: string) => void;
  onPickKeyFile: () => void;
}

export function SshLoginFields(p: SshFieldsProps) {
  const shown = p.showPassword;
  if (p.values.sshMode === "disabled")
    return <HelpLine tone="muted">SSH is turned off. Manage this drone from its web dashboard instead.</HelpLine>;
  if (p.values.sshMode === "password") {
    const n = minDevicePasswordLength(p.values.fightMode);
    const weak = isDevicePasswordWeak(p.values.devicePassword, p.values.fightMode);
    return (
      <div className="grid gap-1.5">
        <label htmlFor="device-password" className="text-xs font-medium">
          New password for pi
        </label>
        {p.passwordMarked && (
          <HelpLine tone="muted" id="device-password-hint">
            Backups don't carry the drone's password — set one for this card.
          </HelpLine>
        )}
        <div className="flex gap-2">
          <input
            id="device-password"
            type={shown ? "text" : "password"}
            className={inputClass}
            {...plainInput}
            value={p.values.devicePassword}
            aria-invalid={weak && p.blocked}
            aria-describedby={describedBy(p.passwordMarked && "device-password-hint", "device-password-help")}
            onChange={(e) => p.onDevicePasswordChange(e.target.value)}
          />
          <Button
            variant="ghost"
            size="icon"
            aria-label={shown ? "Hide password" : "Show password"}
            onClick={() => p.onShowPasswordChange(!shown)}
          >
            {shown ? <EyeOff /> : <Eye />}
          </Button>
        </div>
        {weak && p.blocked ? (
          <HelpLine tone="error" id="device-password-help">{`Use at least ${n} characters.`}</HelpLine>
        ) : p.values.fightMode ? (
          <HelpLine tone="muted" id="device-password-help">{`At least ${n} characters — fight mode won't keep the default login.`}</HelpLine>
        ) : p.values.devicePassword === "" ? (
          <HelpLine tone="warn" id="device-password-help">
            Blank keeps the default pi / quillmote login.
          </HelpLine>
        ) : (
          <HelpLine tone="muted" id="device-password-help">
            Replaces the default password on the pi account.
          </HelpLine>
        )}
      </div>
    );
  }
  const blank = p.values.sshKey.trim() === "";
  return (
    <div className="grid gap-2">
      <SshKeyChooser {...p} />
      {isSshKeyMalformed(p.values.sshKey) ? (
        <HelpLine tone="error" id="ssh-key-help">
          That doesn't look like an SSH public key — it should start with ssh-ed25519, ssh-rsa, …
        </HelpLine>
      ) : blank ? (
        <HelpLine tone="warn" id="ssh-key-help">
          {p.values.fightMode
            ? "No key yet — add one, pick Password, or turn SSH off. Fight mode won't leave the default login on."
            : "No key yet — the default pi / quillmote login stays on."}
        </HelpLine>
      ) : (
        <HelpLine tone="muted" id="ssh-key-help">
          Password login is turned off, so only this key gets in. Lose it and you'll need to re-flash.
        </HelpLine>
      )}
    </div>
  );
}

const ANOTHER = "\u0000another";

function SshKeyChooser(p: SshFieldsProps) {
  const trimmed = p.values.sshKey.trim();
  const matching = p.values.detectedKeys.find((k) => k.contents.trim() === trimmed);
  if (p.values.detectedKeys.length === 0) return <SshKeyPasteField {...p} />;
  const selected = p.anotherKey || (trimmed !== "" && !matching) ? ANOTHER : (matching?.label ?? null);
  const choose = (value: string) => {
    p.onAnotherKeyChange(value === ANOTHER);
    p.onSshKeyChange(value === ANOTHER ? "" : (p.values.detectedKeys.find((k) => k.label === value)?.contents ?? ""));
  };
  return (
    <div className="grid gap-2">
      <div role="radiogroup" aria-label="Public key" className="grid gap-1.5">
        {p.values.detectedKeys.map((k) => (
          <DetectedKeyOption key={k.label} detected={k} checked={selected === k.label} onChoose={choose} />
        ))}
        <label className={cn("flex items-center gap-2 rounded-md border p-2 text-sm", selected === ANOTHER ? "border-primary" : "border-border")}>
          <input type="radio" name="ssh-public-key" checked={selected === ANOTHER} onChange={() => choose(ANOTHER)} />
          Another key
        </label>
      </div>
      {selected === ANOTHER && <SshKeyPasteField {...p} />}
    </div>
  );
}

function DetectedKeyOption({ detected, checked, onChoose }: { detected: DetectedKey; checked: boolean; onChoose: (v: string) => void }) {
  const identity = useKeyIdentity(detected.contents);
  const title = identity && identity.comment !== "" ? identity.comment : detected.label;
  return (
    <label className={cn("flex items-start gap-2 rounded-md border p-2 text-sm", checked ? "border-primary" : "border-border")}>
      <input type="radio" name="ssh-public-key" className="mt-1" checked={checked} onChange={() => onChoose(detected.label)} />
      <span className="grid min-w-0 gap-0.5">
        <span>
          {title}
          <span className="text-muted-foreground">{` · ${detected.label}`}</span>
        </span>
        {identity && <span className="truncate font-mono text-xs text-muted-foreground">{identity.fingerprint}</span>}
      </span>
    </label>
  );
}

function SshKeyPasteField(p: SshFieldsProps) {
  return (
    <div className="grid gap-1.5">
      <div className="flex gap-2">
        <input
          id="ssh-key"
          aria-label="Public key"
          className={cn(inputClass, "font-mono")}
          {...plainInput}
          placeholder="Paste a key — ssh-ed25519 AAAA… you@host"
          value={p.values.sshKey}
          aria-invalid={isSshKeyMalformed(p.values.sshKey)}
          aria-describedby="ssh-key-help"
          onChange={(e) => p.onSshKeyChange(e.target.value)}
        />
        <Button variant="secondary" onClick={p.onPickKeyFile}>
          <FileKey className="size-4" />
          Choose file…
        </Button>
      </div>
      <KeyIdentityLine sshKey={p.values.sshKey} />
    </div>
  );
}

function KeyIdentityLine({ sshKey }: { sshKey: string }) {
  const identity = useKeyIdentity(sshKey);
  if (!identity) return null;
  return (
    <div data-testid="key-identity" className="rounded-md border border-border bg-muted px-2 py-1 text-xs">
      <div>{`${identity.comment || "No comment"} · ${identity.algorithm}`}</div>
      <div className="font-mono text-muted-foreground">{identity.fingerprint}</div>
    </div>
  );
}
