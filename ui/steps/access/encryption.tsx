// Disk encryption: key servers, cloud unlock, the threshold and the recovery key.
import { useState, type ReactNode } from "react";
import { Check, Download, Loader2, Plus, TriangleAlert, X } from "lucide-react";
import { commands } from "../../bridge/commands";
import { useCloudAccount } from "../../bridge/queries";
import { Button, Switch, cn, describedBy } from "../../shell/controls";
import { encryptionReady, isKeyServerRow, isTestedRow, keyServerCount, type TangRow } from "./rules";
import { CopyButton, HelpLine, inputClass, plainInput } from "./parts";
import { saveRecoveryKey, TANG_PORT, TANG_SETUP_COMMANDS } from "./recovery";

export interface EncryptionSetupProps {
  rows: TangRow[];
  threshold: number;
  cloudUnlock: boolean;
  recoveryKey: string;
  recoveryKeySaved: boolean;
  wifiUplink: boolean;
  hostname: string;
  signInButton?: ReactNode;
  onRowsChange: (rows: TangRow[]) => void;
  onThresholdChange: (n: number) => void;
  onCloudUnlockChange: (on: boolean) => void;
  onRecoveryKeySavedChange: (saved: boolean) => void;
}

export function EncryptionSetup(p: EncryptionSetupProps) {
  const ready = encryptionReady({ rows: p.rows, cloud: p.cloudUnlock, threshold: p.threshold });
  return (
    <div className="grid gap-4">
      <StepMarker n={1} title="Key server (Tang)" done={ready}>
        <TangServerList {...p} />
        <CloudUnlockToggle {...p} />
      </StepMarker>
      <StepMarker n={2} title="Recovery key" done={p.recoveryKeySaved}>
        <RecoveryKeyPanel {...p} />
      </StepMarker>
      {p.wifiUplink && (
        <div className="flex gap-2 rounded-md border border-amber-500/40 bg-amber-500/10 p-2 text-xs text-amber-500">
          <TriangleAlert className="size-4 shrink-0" />
          The Wi-Fi password stays unencrypted so the drone can connect before it unlocks. Use Ethernet if that password
          must not leak.
        </div>
      )}
    </div>
  );
}

function StepMarker({ n, title, done, children }: { n: number; title: string; done: boolean; children: ReactNode }) {
  return (
    <div className="flex gap-3">
      <span
        aria-label={done ? `Step ${n} done` : `Step ${n}`}
        role="img"
        className={cn(
          "flex size-6 shrink-0 items-center justify-center rounded-full border text-xs",
          done ? "border-green-500 text-green-500" : "border-border text-muted-foreground",
        )}
      >
        {done ? <Check className="size-3.5" /> : n}
      </span>
      <div className="grid min-w-0 flex-1 gap-2">
        <div className="text-sm font-medium">{title}</div>
        {children}
      </div>
    </div>
  );
}

function TangServerList(p: EncryptionSetupProps) {
  const [testing, setTesting] = useState(false);
  const [errors, setErrors] = useState<(string | null)[]>([]);
  const n = keyServerCount({ rows: p.rows, cloud: p.cloudUnlock });

  const edit = (i: number, url: string) => {
    p.onRowsChange(p.rows.map((r, j) => (j === i ? { url, adv: "" } : r)));
    setErrors((e) => e.map((x, j) => (j === i ? null : x)));
  };
  const remove = (i: number) => {
    p.onRowsChange(p.rows.filter((_, j) => j !== i));
    setErrors((e) => e.filter((_, j) => j !== i));
  };
  const test = async () => {
    const started = p.rows;
    setTesting(true);
    setErrors([]);
    const results = await Promise.all(
      started.map(async (row): Promise<[TangRow, string | null]> => {
        if (row.url.trim() === "") return [row, null];
        try {
          return [{ url: row.url, adv: await commands.fetchTangAdv(row.url) }, null];
        } catch (failure) {
          return [{ url: row.url, adv: "" }, typeof failure === "string" ? failure : "Could not reach this server."];
        }
      }),
    );
    p.onRowsChange(results.map(([row]) => row));
    setErrors(results.map(([, error]) => error));
    setTesting(false);
  };
  // A whole number is clamped to 1..n and stored, an empty field stores 1; anything else ("1.5") is
  // refused at the field and nothing is stored.
  const [refusedThreshold, setRefusedThreshold] = useState<string | null>(null);
  const setThreshold = (text: string) => {
    const trimmed = text.trim();
    if (trimmed !== "" && !/^\d+$/.test(trimmed)) return setRefusedThreshold(text);
    setRefusedThreshold(null);
    const value = trimmed === "" ? 1 : Number(trimmed);
    p.onThresholdChange(Math.min(n, Math.max(1, value)));
  };

  return (
    <div className="grid gap-2">
      <HelpLine tone="muted">
        The drone unlocks at boot only if it can reach this server, so away from your network it stays locked.
      </HelpLine>
      {p.rows.map((row, i) => (
        <div key={i} className="grid gap-1">
          <div className="flex items-center gap-2">
            <input
              id={`tang-server-${i}`}
              aria-label={`Tang server ${i + 1}`}
              className={inputClass}
              {...plainInput}
              placeholder={`http://10.0.0.5:${TANG_PORT}`}
              value={row.url}
              aria-invalid={errors[i] ? true : undefined}
              aria-describedby={describedBy(errors[i] && `tang-server-${i}-error`)}
              onChange={(e) => edit(i, e.target.value)}
            />
            {isTestedRow(row) && (
              <span role="img" aria-label="Reachable" title="Reachable">
                <Check className="size-4 text-green-500" />
              </span>
            )}
            {p.rows.length > 1 && (
              <Button variant="ghost" size="icon-sm" aria-label={`Remove server ${i + 1}`} onClick={() => remove(i)}>
                <X className="size-4" />
              </Button>
            )}
          </div>
          {errors[i] && (
            <p role="alert" id={`tang-server-${i}-error`} className="text-xs text-destructive">
              {errors[i]}
            </p>
          )}
        </div>
      ))}
      <div className="flex gap-2">
        <Button variant="secondary" size="sm" disabled={!p.rows.some(isKeyServerRow)} busy={testing} onClick={() => void test()}>
          {testing && <Loader2 className="size-3.5 animate-spin" data-testid="testing" />}
          Test connection
        </Button>
        <Button variant="ghost" size="sm" onClick={() => p.onRowsChange([...p.rows, { url: "", adv: "" }])}>
          <Plus className="size-3.5" />
          Add a server
        </Button>
      </div>
      <TangSetupHelp />
      {/* Also shown for a stored threshold that no longer fits, so it can be brought back in range. */}
      {(n > 1 || (n === 1 && p.threshold > n)) && (
        <div className="flex items-center gap-2 text-sm">
          <label htmlFor="threshold">Unlock with</label>
          <input
            id="threshold"
            type="number"
            inputMode="numeric"
            min={1}
            max={n}
            step={1}
            className={cn(inputClass, "w-16")}
            value={refusedThreshold ?? p.threshold}
            aria-invalid={refusedThreshold !== null}
            aria-describedby={describedBy(refusedThreshold !== null && "threshold-help")}
            onChange={(e) => setThreshold(e.target.value)}
          />
          <span className="text-muted-foreground">{`of ${n} servers`}</span>
        </div>
      )}
      {refusedThreshold !== null && (
        <HelpLine tone="error" id="threshold-help">{`Enter a whole number from 1 to ${n}.`}</HelpLine>
      )}
    </div>
  );
}

function TangSetupHelp() {
  const [open, setOpen] = useState(false);
  if (!open)
    return (
      <Button variant="link" size="xs" className="justify-self-start" onClick={() => setOpen(true)}>
        Don't have one? Set it up in one step
      </Button>
    );
  return (
    <div className="grid gap-2 rounded-md border border-border p-3 text-xs">
      <p>On any always-on Debian, Ubuntu or Raspberry Pi OS box on the drones' network, run:</p>
      <div className="flex items-start gap-1 rounded-md bg-muted p-2">
        <pre data-testid="tang-setup-commands" className="min-w-0 flex-1 font-mono whitespace-pre-wrap break-all">
          {TANG_SETUP_COMMANDS}
        </pre>
        <CopyButton text={TANG_SETUP_COMMANDS} label="Copy setup commands" />
      </div>
      <p className="text-muted-foreground">
        Then enter <code className="font-mono">{`http://<that box's address>:${TANG_PORT}`}</code> above and press Test
        connection. You only do this once — the flasher remembers it for every card after.
      </p>
    </div>
  );
}

function CloudUnlockToggle(p: EncryptionSetupProps) {
  const account = useCloudAccount();
  const email = typeof account.data === "string" ? account.data : null;
  return (
    <div className="grid gap-2 rounded-md border border-border p-3">
      <div className="flex items-start gap-3">
        <div className="min-w-0 flex-1">
          <div className="text-sm font-medium">Also unlock through Vexmora Cloud</div>
          <p className="text-xs text-muted-foreground">
            No server to run. The trade-off: the card also unlocks anywhere it gets online, until you mark it lost under
            Cloud cards.
          </p>
        </div>
        <Switch
          label="Vexmora Cloud key server"
          checked={p.cloudUnlock}
          disabled={email === null}
          onCheckedChange={p.onCloudUnlockChange}
        />
      </div>
      {email !== null ? (
        <p className="text-xs text-muted-foreground">{`Signed in as ${email}`}</p>
      ) : (
        account.status !== "pending" && p.signInButton
      )}
    </div>
  );
}

function RecoveryKeyPanel(p: EncryptionSetupProps) {
  const [error, setError] = useState<string | null>(null);
  const download = async () => {
    setError(null);
    try {
      const saved = await saveRecoveryKey({
        rows: p.rows,
        threshold: p.threshold,
        hostname: p.hostname,
        recoveryKey: p.recoveryKey,
        cloud: p.cloudUnlock,
      });
      if (saved) p.onRecoveryKeySavedChange(true);
    } catch (failure) {
      setError(typeof failure === "string" ? failure : "Could not save the file.");
    }
  };
  return (
    <div className="grid gap-2">
      <HelpLine tone="muted">
        Unlocks the card by hand if the server is ever down. It's wiped from the card after first boot, so this is your
        only copy.
      </HelpLine>
      <div className="flex items-start gap-1 rounded-md bg-muted p-2">
        <code id="recovery-key" aria-label="Recovery key" tabIndex={-1} className="min-w-0 flex-1 font-mono text-xs break-all">
          {p.recoveryKey}
        </code>
        <CopyButton text={p.recoveryKey} label="Copy recovery key" />
      </div>
      <div className="flex gap-2">
        <Button variant="secondary" size="sm" onClick={() => void download()}>
          <Download className="size-3.5" />
          Download recovery key
        </Button>
        {p.recoveryKeySaved ? (
          <Button size="sm" onClick={() => p.onRecoveryKeySavedChange(false)}>
            <Check className="size-3.5" />
            Saved
          </Button>
        ) : (
          <Button variant="ghost" size="sm" onClick={() => p.onRecoveryKeySavedChange(true)}>
            I've saved it elsewhere
          </Button>
        )}
      </div>
      {error && (
        <p role="alert" className="text-xs text-destructive">
          {error}
        </p>
      )}
    </div>
  );
}
