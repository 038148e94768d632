import { useCallback, useEffect, useId, useRef, useState } from "react";
import { Check, ChevronDown, Eye, EyeOff, History, RefreshCw, TriangleAlert, Wifi } from "lucide-react";
import { commands } from "../../bridge/commands";
import { errorText } from "../../bridge/format";
import type { BackupEntry, Board, TailnetPeer } from "../../bridge/types";
import { StepFrame, type Issue } from "../../shell/blocks";
import { Button, cn, useDismiss } from "../../shell/controls";
import { GENERATED_HOSTNAME_PATTERN, HOSTNAME_MAX_LENGTH, hostnameCollision, hostnameFault, isWifiPasswordInvalid, nextFreeHostname, sameTailnetHostnames, wifiSuggestionFilter, type RestoreSelection } from "./rules";
import { RestoreSection } from "./RestoreSection";

// What the Network step shows; the wizard derives it.
export interface NetworkValues {
  board: Board | null;
  ssid: string;
  suggestions: string[];
  scanning: boolean;
  wifiPassword: string;
  showPassword: boolean;
  hostname: string;
  noWifi: boolean;
  restore: RestoreSelection | null;
  backups: BackupEntry[];
  peers: TailnetPeer[];
}

export type NetworkChange = Partial<Pick<NetworkValues, "ssid" | "wifiPassword" | "showPassword" | "hostname" | "noWifi" | "restore">>;

export interface NetworkStepProps {
  values: NetworkValues;
  onChange: (patch: NetworkChange) => void;
  issues: Issue[];
  onRescan: () => void;
  onBack: () => void;
  onNext: () => void;
}

type WifiTest =
  | { ssid: string; password: string; status: "pending" }
  | { ssid: string; password: string; status: "success"; answer: string }
  | { ssid: string; password: string; status: "error"; error: unknown };

const amber = "text-amber-500";

export function NetworkStep(props: NetworkStepProps) {
  const { values, onChange } = props;
  const { board, noWifi } = values;

  useEffect(() => {
    void commands.allowWifiNames();
  }, []);

  return (
    <StepFrame
      heading="Network"
      description={
        noWifi
          ? "What this device is called. Its network comes from Ethernet or a modem, so nothing about WiFi is written."
          : "How the device gets online, and what it's called. Written to the card and applied on first boot."
      }
      back={{ onClick: props.onBack }}
      next={{ label: "Next", onClick: props.onNext, problems: props.issues }}
    >
      <div className="grid max-w-2xl grid-cols-1 gap-6">
        <RestoreSection
          selection={values.restore}
          onChange={(restore) => onChange({ restore })}
          backups={values.backups}
          peers={values.peers}
        />
        {noWifi ? (
          <div className="grid gap-2 rounded-lg border border-border p-4 text-sm">
            <p className="font-medium">No WiFi will be written to the card</p>
            <p className="text-muted-foreground">
              {board && !board.builtinWifi
                ? `${board.name} has no built-in WiFi, so it gets its network from Ethernet or a cellular modem. Set up WiFi only if a USB WiFi adapter is plugged in.`
                : "This device gets its network from Ethernet or a cellular modem."}
            </p>
            <div>
              <Button variant="outline" size="sm" onClick={() => onChange({ noWifi: false })}>
                <Wifi className="size-4" />
                Set up WiFi instead
              </Button>
            </div>
          </div>
        ) : (
          <WifiFields {...props} />
        )}
        <HostnameField {...props} />
      </div>
    </StepFrame>
  );
}

function WifiFields(props: NetworkStepProps) {
  const { board, ssid, wifiPassword: password } = props.values;
  const [touched, setTouched] = useState(false);
  const [test, setTest] = useState<WifiTest | null>(null);
  const trimmed = ssid.trim();
  const missing = trimmed === "";
  const badPassword = isWifiPasswordInvalid(password);
  const testing = test?.status === "pending";
  const tested = test !== null && test.ssid === trimmed && test.password === password;

  const runTest = () => {
    const run = { ssid: trimmed, password };
    setTest({ ...run, status: "pending" });
    commands.testWifi(run.ssid, run.password).then(
      (answer) => setTest({ ...run, status: "success", answer }),
      (error) => setTest({ ...run, status: "error", error }),
    );
  };

  return (
    <div className="grid gap-4">
      {board && !board.builtinWifi && (
        <p className={cn("flex items-start gap-2 text-xs", amber)}>
          <TriangleAlert className="mt-0.5 size-3.5 shrink-0" />
          {`${board.name} has no built-in WiFi. It joins this network only with a USB WiFi adapter plugged in.`}
        </p>
      )}
      <div className="grid gap-1.5">
        <label htmlFor="ssid" className="text-sm font-medium">
          WiFi network (SSID)
        </label>
        <div className="flex gap-2">
          <SsidField
            value={ssid}
            invalid={touched && missing}
            suggestions={props.values.suggestions}
            onChange={(text) => {
              setTouched(true);
              props.onChange({ ssid: text });
            }}
            onBlur={() => setTouched(true)}
            describedBy="ssid-help"
          />
          <Button variant="outline" onClick={props.onRescan} busy={props.values.scanning}>
            <RefreshCw className={cn("size-4", props.values.scanning && "animate-spin")} />
            {props.values.scanning ? "Scanning…" : "Rescan"}
          </Button>
        </div>
        <p id="ssid-help" className={cn("text-xs", touched && missing ? "text-destructive" : "text-muted-foreground")}>
          {missing
            ? "Enter the network the device joins on first boot — without it the device never comes online."
            : "The device joins this network on first boot."}
        </p>
      </div>

      <div className="grid gap-1.5">
        <label htmlFor="password" className="text-sm font-medium">
          WiFi password (optional)
        </label>
        <div className="flex gap-2">
          <input
            id="password"
            type={props.values.showPassword ? "text" : "password"}
            value={password}
            aria-invalid={badPassword}
            aria-describedby="password-help"
            onChange={(e) => props.onChange({ wifiPassword: e.target.value })}
            className={inputClass(badPassword)}
          />
          <Button
            variant="outline"
            size="icon"
            aria-label={props.values.showPassword ? "Hide password" : "Show password"}
            onClick={() => props.onChange({ showPassword: !props.values.showPassword })}
          >
            {props.values.showPassword ? <EyeOff className="size-4" /> : <Eye className="size-4" />}
          </Button>
        </div>
        <p id="password-help" className={cn("text-xs", badPassword ? "text-destructive" : "text-muted-foreground")}>
          {badPassword
            ? "A WiFi password is 8–63 characters — the device cannot join with this one."
            : "Leave blank for an open network."}
        </p>
      </div>

      <div className="grid gap-1.5">
        <div>
          <Button variant="outline" size="sm" onClick={runTest} disabled={missing || badPassword} busy={testing}>
            <Wifi className="size-4" />
            {testing && tested ? "Testing…" : "Test from this computer"}
          </Button>
        </div>
        <p id="wifi-test-result" className="flex items-start gap-1.5 text-xs">
          {tested && test.status === "error" ? (
            <span className="flex items-start gap-1.5 text-destructive">
              <TriangleAlert className="mt-0.5 size-3.5 shrink-0" />
              {errorText(test.error, "The test could not run.")}
            </span>
          ) : tested && test.status === "success" ? (
            <span className="flex items-start gap-1.5 text-green-500">
              <Check className="mt-0.5 size-3.5 shrink-0" />
              {test.answer}
            </span>
          ) : (
            <span className="text-muted-foreground">
              Optional: joins this network from this computer to check the password. This computer's WiFi switches
              to it.
            </span>
          )}
        </p>
      </div>

      <div>
        <Button variant="link" size="sm" wrap className="text-left" onClick={() => props.onChange({ noWifi: true })}>
          This device uses Ethernet or cellular only
        </Button>
      </div>
    </div>
  );
}

function SsidField(props: {
  value: string;
  invalid: boolean;
  suggestions: string[];
  onChange: (text: string) => void;
  onBlur: () => void;
  describedBy: string;
}) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useDismiss(box, open, useCallback(() => setOpen(false), []));
  const listId = useId();
  const listed = wifiSuggestionFilter(props.value, props.suggestions);
  const pick = (name: string) => {
    props.onChange(name);
    setOpen(false);
  };
  return (
    <div ref={box} className="flex-1">
      <div className="flex">
        <input
          id="ssid"
          role="combobox"
          aria-expanded={open}
          aria-controls={listId}
          aria-autocomplete="list"
          aria-invalid={props.invalid}
          aria-describedby={props.describedBy}
          autoComplete="off"
          placeholder="Pick a network nearby or type one"
          value={props.value}
          onChange={(e) => {
            props.onChange(e.target.value);
            setOpen(true);
          }}
          onFocus={() => setOpen(true)}
          onBlur={() => {
            setOpen(false);
            props.onBlur();
          }}
          className={cn(inputClass(props.invalid), "rounded-r-none")}
        />
        <button
          type="button"
          aria-label="Show suggestions"
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => setOpen((o) => !o)}
          className="rounded-r-md border border-l-0 border-border px-2"
        >
          <ChevronDown className="size-4" />
        </button>
      </div>
      {/* In the flow, so it pushes the password field down rather than covering it. */}
      {open && (
        <ul
          id={listId}
          role="listbox"
          className="mt-1 grid max-h-60 w-full gap-0.5 overflow-y-auto rounded-md border border-border bg-popover p-1 shadow"
        >
          {listed.length === 0 ? (
            <li className="px-2 py-1 text-xs text-muted-foreground">No matching network — it'll be saved as typed.</li>
          ) : (
            listed.map((name) => (
              <li
                key={name}
                role="option"
                aria-selected={name === props.value}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => pick(name)}
                className="flex cursor-default items-center gap-2 rounded px-2 py-1 text-sm hover:bg-accent"
              >
                <Wifi className="size-3.5" />
                {name}
              </li>
            ))
          )}
        </ul>
      )}
    </div>
  );
}

function HostnameField(props: NetworkStepProps) {
  const { hostname, peers, restore, backups } = props.values;
  const trimmed = hostname.trim();
  const fault = hostnameFault(hostname);
  const valid = fault === null;
  const colliding = valid && hostnameCollision(hostname, peers, restore, backups);
  const suggestion = colliding ? nextFreeHostname(trimmed, sameTailnetHostnames(peers)) : null;

  let help;
  if (fault === "empty") help = <span className="text-destructive">Enter a hostname to continue.</span>;
  else if (colliding)
    help = (
      <span className={amber}>
        <strong>{trimmed}</strong> is already on your tailnet — Tailscale will name this one{" "}
        <strong>{`${trimmed}-1`}</strong>, so the address above won't be the one it answers on.
      </span>
    );
  else if (valid)
    help = (
      <span className="text-muted-foreground">
        Reachable at <strong>{`${trimmed}.local`}</strong>
      </span>
    );
  else if (fault === "length")
    help = (
      <span className="text-destructive">{`A hostname is at most ${HOSTNAME_MAX_LENGTH} characters — this one has ${trimmed.length}.`}</span>
    );
  else help = <span className="text-destructive">Use lowercase letters, numbers, and hyphens only (e.g. falcon-01).</span>;

  return (
    <div className="grid gap-1.5">
      <label htmlFor="hostname" className="text-sm font-medium">
        Hostname
      </label>
      <input
        id="hostname"
        placeholder="e.g. falcon-01"
        required
        autoCapitalize="none"
        autoCorrect="off"
        spellCheck={false}
        value={hostname}
        aria-invalid={!valid}
        aria-describedby="hostname-help"
        onChange={(e) => props.onChange({ hostname: e.target.value })}
        onFocus={(e) => {
          if (GENERATED_HOSTNAME_PATTERN.test(e.target.value.trim())) e.target.select();
        }}
        className={inputClass(!valid)}
      />
      <p id="hostname-help" data-testid="hostname-help" className="text-xs">
        {help}
      </p>
      {suggestion && (
        <div>
          <Button variant="outline" size="sm" onClick={() => props.onChange({ hostname: suggestion })}>
            <History className="size-4" />
            {`Use ${suggestion}`}
          </Button>
        </div>
      )}
    </div>
  );
}

export function inputClass(invalid: boolean): string {
  return cn(
    "h-9 w-full rounded-md border bg-transparent px-3 text-sm",
    invalid ? "border-destructive" : "border-border",
  );
}
