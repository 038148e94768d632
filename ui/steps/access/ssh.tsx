// SSH login of the image's default account: a key, a new password or no SSH at all.
import { useQuery } from "@tanstack/react-query";
import { Eye, EyeOff, FileKey } from "lucide-react";
import { commands } from "../../bridge/commands";
import { queryKeys } from "../../bridge/queries";
import type { DetectedKey, PublicKeyInfo, SshMode } from "../../bridge/types";
import { Button, cn } from "../../shell/controls";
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
  mode: SshMode;
  sshKey: string;
  detectedKeys: DetectedKey[];
  devicePassword: string;
  fightMode: boolean;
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
  if (p.mode === "disabled")
    return <HelpLine tone="muted">SSH is turned off. Manage this drone from its web dashboard instead.</HelpLine>;
  if (p.mode === "password") {
    const n = minDevicePasswordLength(p.fightMode);
    const weak = isDevicePasswordWeak(p.devicePassword, p.fightMode);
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
            value={p.devicePassword}
            aria-invalid={weak && p.blocked}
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
        ) : p.fightMode ? (
          <HelpLine tone="muted" id="device-password-help">{`At least ${n} characters — fight mode won't keep the default login.`}</HelpLine>
        ) : p.devicePassword === "" ? (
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
  const blank = p.sshKey.trim() === "";
  return (
    <div className="grid gap-2">
      <SshKeyChooser {...p} />
      {isSshKeyMalformed(p.sshKey) ? (
        <HelpLine tone="error" id="ssh-key-help">
          That doesn't look like an SSH public key — it should start with ssh-ed25519, ssh-rsa, …
        </HelpLine>
      ) : blank ? (
        <HelpLine tone="warn" id="ssh-key-help">
          {p.fightMode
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
  const trimmed = p.sshKey.trim();
  const matching = p.detectedKeys.find((k) => k.contents.trim() === trimmed);
  if (p.detectedKeys.length === 0) return <SshKeyPasteField {...p} />;
  const selected = p.anotherKey || (trimmed !== "" && !matching) ? ANOTHER : (matching?.label ?? null);
  const choose = (value: string) => {
    p.onAnotherKeyChange(value === ANOTHER);
    p.onSshKeyChange(value === ANOTHER ? "" : (p.detectedKeys.find((k) => k.label === value)?.contents ?? ""));
  };
  return (
    <div className="grid gap-2">
      <div role="radiogroup" aria-label="Public key" className="grid gap-1.5">
        {p.detectedKeys.map((k) => (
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
          value={p.sshKey}
          aria-invalid={isSshKeyMalformed(p.sshKey)}
          onChange={(e) => p.onSshKeyChange(e.target.value)}
        />
        <Button variant="secondary" onClick={p.onPickKeyFile}>
          <FileKey className="size-4" />
          Choose file…
        </Button>
      </div>
      <KeyIdentityLine sshKey={p.sshKey} />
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
