// Step 5: the running write, then its outcome and, after a success, the device finder.
import { useRef, useState, type ReactNode } from "react";
import { CircleCheck, CircleX, Download, HardDriveDownload, Loader2, OctagonX, ShieldCheck } from "lucide-react";
import { track } from "../../bridge/commands";
import { errorText } from "../../bridge/format";
import { openLink } from "../../bridge/framework";
import type { Board, EncryptionConfig, VexmoradOutcome } from "../../bridge/types";
import type { WritePhase } from "../../debug/actions";
import { Alert, useFocusOnShow } from "../../shell/blocks";
import { Button, cn } from "../../shell/controls";
import type { CloudResult } from "../../wizard/write";
import { DeviceFinder } from "../finder/DeviceFinder";
import { docsPage, type RestoreInfo } from "../finder/search";
import { runningPanel, writeScreen, type PanelValues } from "./panels";

export interface RetireInfo {
  hostnames: string[];
  keep: string;
}

// What the Write screen shows of the running or last write; the wizard derives it.
export interface WriteValues {
  hostname: string;
  board: Board | null;
  usb: boolean;
  noWifi: boolean;
  remoteEnrolled: boolean;
  fightMode: boolean;
  restore: RestoreInfo | null;
  retire: RetireInfo | null;
  encryption: EncryptionConfig | null;
  cloud: CloudResult | null;
  vexmorad: VexmoradOutcome | null;
  succeeded: boolean;
  cancelled: boolean;
  // The window stopped working while the write made something it cannot know the end of.
  interrupted: boolean;
  error: string | null;
  cardTouched: boolean;
  // What the write had done when a cancel or the window's end stopped it (a key set made, a key
  // minted, a device enrolled).
  doneBeforeStop: string[];
  signedOut: boolean;
  progress: WritePhase;
}

export interface WriteStepProps {
  values: WriteValues;
  onCancel: () => void;
  onRetry?: () => void;
  onChangeSettings: () => void;
  onFlashAnother: () => void;
  // Rejects with the reason when the folder cannot be shown.
  onShowDiagnostics: () => Promise<void>;
  onSaveRecoveryKey?: (encryption: EncryptionConfig, hostname: string) => Promise<boolean>;
  // Pieces of the cloud screens that this screen shows.
  signInButton?: (onSignedIn: () => void) => ReactNode;
  retirePanel?: (retire: RetireInfo) => ReactNode;
}

function WriteLayout({ heading, children }: { heading: string; children: ReactNode }) {
  const layout = useRef<HTMLDivElement>(null);
  const headingRef = useFocusOnShow<HTMLHeadingElement>(layout);
  return (
    <div ref={layout} className="@container/write h-full overflow-y-auto">
      <div className="flex min-h-full flex-col p-8 @max-[32em]/write:p-4">
        <h1 ref={headingRef} tabIndex={-1} className="text-2xl font-bold outline-none">
          {heading}
        </h1>
        <div className="mx-auto flex w-full max-w-xl min-w-0 flex-1 flex-col items-center justify-center gap-6 py-8 text-center">
          {children}
        </div>
      </div>
    </div>
  );
}

type Tone = "primary" | "success" | "destructive";

function StatusBadge({ tone, motion = "still", children }: { tone: Tone; motion?: "still" | "pulse" | "spin"; children: ReactNode }) {
  const tones = {
    primary: "bg-primary/15 text-primary-light",
    success: "bg-green-600/15 text-green-500",
    destructive: "bg-destructive/15 text-destructive",
  };
  return (
    <div
      data-tone={tone}
      data-motion={motion}
      className={cn(
        "flex size-16 items-center justify-center rounded-full [&>svg]:size-8",
        tones[tone],
        motion === "pulse" && "animate-pulse",
        motion === "spin" && "[&>svg]:animate-spin",
      )}
    >
      {children}
    </div>
  );
}

const panelIcons = { loader: <Loader2 aria-hidden />, drive: <HardDriveDownload aria-hidden />, shield: <ShieldCheck aria-hidden /> };

function ProgressPanel({ panel, onCancel }: { panel: PanelValues; onCancel: () => void }) {
  return (
    <div className="flex w-full flex-col items-center gap-4">
      <StatusBadge tone="primary" motion={panel.spinner ? "spin" : panel.determinate ? "still" : "pulse"}>
        {panelIcons[panel.icon]}
      </StatusBadge>
      {/* A screen reader hears each phase once, when it begins, and not every percent. */}
      <p role="status" data-testid="write-phase" className="sr-only">
        {panel.title}
      </p>
      <div className="grid gap-1">
        {panel.phaseLabel && <p className="text-xs font-medium tracking-wide text-muted-foreground uppercase">{panel.phaseLabel}</p>}
        <h2 className="text-lg font-semibold">{panel.title}</h2>
        <p className="text-sm text-muted-foreground">{panel.subtitle}</p>
      </div>
      <div className="grid w-full gap-1.5">
        {panel.determinate ? (
          <div
            role="progressbar"
            aria-label={panel.title}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={panel.percent}
            className="h-1.5 w-full overflow-hidden rounded-full bg-secondary"
          >
            <div className="h-full bg-primary transition-[width]" style={{ width: `${panel.percent}%` }} />
          </div>
        ) : (
          <div role="progressbar" aria-label="Working" className="relative h-1.5 w-full overflow-hidden rounded-full bg-secondary">
            <div className="absolute inset-y-0 w-1/4 animate-pulse rounded-full bg-primary" />
          </div>
        )}
        <div className="flex justify-between text-xs text-muted-foreground tabular-nums">
          <span>{panel.determinate ? `${panel.percent}%` : "Working…"}</span>
          {panel.detail !== "" && <span>{panel.detail}</span>}
        </div>
      </div>
      <Button variant="ghost" onClick={onCancel}>
        Cancel
      </Button>
    </div>
  );
}

function EncryptedCardNotice(props: {
  encryption: EncryptionConfig;
  hostname: string;
  save?: WriteStepProps["onSaveRecoveryKey"];
}) {
  const [saved, setSaved] = useState(false);
  const download = () => {
    if (!props.save) return;
    props.save(props.encryption, props.hostname).then(
      (done) => setSaved(done),
      () => setSaved(false),
    );
  };
  return (
    <div className="grid w-full gap-3 rounded-lg border border-border p-4 text-left text-sm">
      <p className="flex items-center gap-2 font-medium">
        <ShieldCheck className="size-4 text-green-500" aria-hidden />
        This card encrypts on first boot
      </p>
      <p className="text-muted-foreground">
        Keep its recovery key — it's your only way in if the key servers are unreachable. The card holds it only until its first boot, which wipes it from the card.
      </p>
      <code className="rounded-md bg-secondary px-3 py-2 font-mono text-xs break-all">{props.encryption.recoveryKey}</code>
      <div>
        <Button variant="secondary" onClick={download}>
          <Download className="size-4" aria-hidden />
          {saved ? "Saved" : "Download recovery key"}
        </Button>
      </div>
    </div>
  );
}

// When a write ends the focus moves from the running screen to the result's title.
function Outcome({ tone, icon, title, children }: { tone: Tone; icon: ReactNode; title: string; children: ReactNode }) {
  const titleRef = useFocusOnShow<HTMLHeadingElement>();
  return (
    <>
      <StatusBadge tone={tone}>{icon}</StatusBadge>
      <div className="grid gap-2">
        <h2 ref={titleRef} tabIndex={-1} className="text-xl font-semibold outline-none">
          {title}
        </h2>
        {children}
      </div>
    </>
  );
}

export function WriteStep({ values, ...props }: WriteStepProps) {
  const [diagnosticsError, setDiagnosticsError] = useState<string | null>(null);
  const showDiagnostics = () => {
    setDiagnosticsError(null);
    Promise.resolve(props.onShowDiagnostics()).catch((failure: unknown) =>
      setDiagnosticsError(errorText(failure, "no file manager answered")),
    );
  };
  const screen = writeScreen(values);
  const { usb, hostname } = values;
  const the = usb ? "the board" : "the SD card";

  if (screen === "starting" || screen === "download" || screen === "write")
    return (
      <WriteLayout heading="Writing">
        <ProgressPanel panel={runningPanel(values.progress, usb)} onCancel={props.onCancel} />
      </WriteLayout>
    );

  if (screen === "success") {
    const skipped = values.vexmorad && typeof values.vexmorad === "object" && "skipped" in values.vexmorad ? values.vexmorad.skipped : null;
    return (
      <WriteLayout heading="Write">
        <Outcome tone="success" icon={<CircleCheck aria-hidden />} title={usb ? "Vexmora OS installed" : "Card ready"}>
          <p className="text-sm text-muted-foreground">A few more steps and {hostname} is flying.</p>
          {skipped !== null && (
            <p className="text-xs text-muted-foreground">
              vexmorad wasn't added: {skipped}. The card will use the vexmorad version built into the image.
            </p>
          )}
        </Outcome>
        {values.encryption && (
          <EncryptedCardNotice encryption={values.encryption} hostname={hostname} save={props.onSaveRecoveryKey} />
        )}
        <DeviceFinder
          hostname={hostname}
          usb={usb}
          noWifi={values.noWifi}
          remoteEnrolled={values.remoteEnrolled}
          fightMode={values.fightMode}
          restore={values.restore}
          cloud={values.cloud}
          board={values.board}
        />
        {values.retire && props.retirePanel?.(values.retire)}
        <div className="flex flex-col items-center gap-2">
          <Button variant="secondary" size="lg" onClick={props.onFlashAnother}>
            Flash another
          </Button>
          <button
            type="button"
            className="text-xs text-muted-foreground hover:underline"
            onClick={() => {
              track("qgc_download_click");
              void openLink(docsPage("/docs/software/qgroundcontrol"));
            }}
          >
            Prefer a desktop app? Get Vexmora QGroundControl
          </button>
        </div>
      </WriteLayout>
    );
  }

  const changeSettings = (
    <Button variant="secondary" size="lg" onClick={props.onChangeSettings}>
      Change settings
    </Button>
  );
  // What the write had already made when it stopped, and the way on: the same after a cancel and
  // after a window that stopped mid-write.
  const doneBeforeStop = values.doneBeforeStop.length > 0 && (
    <ul data-testid="done-before-stop" className="grid gap-0.5 text-xs text-muted-foreground">
      {values.doneBeforeStop.map((line) => (
        <li key={line}>{line}</li>
      ))}
    </ul>
  );
  const writeAgainRow = (
    <div className="flex flex-wrap justify-center gap-2">
      <Button size="lg" disabled={!props.onRetry} onClick={props.onRetry}>
        Write again
      </Button>
      {changeSettings}
    </div>
  );

  if (screen === "stopped")
    return (
      <WriteLayout heading="Write">
        <Outcome tone="destructive" icon={<OctagonX aria-hidden />} title="Stopped">
          <p className="text-sm text-muted-foreground">
            {values.cardTouched
              ? `You cancelled the write. ${usb ? "The board" : "The card"} is partly written and won't boot, so flash it again before using it.`
              : `You cancelled before the write started. Nothing was written to ${the}.`}
          </p>
          {doneBeforeStop}
        </Outcome>
        {writeAgainRow}
      </WriteLayout>
    );

  if (screen === "interrupted")
    return (
      <WriteLayout heading="Write">
        <Outcome tone="destructive" icon={<OctagonX aria-hidden />} title="Write interrupted">
          <p className="text-sm text-muted-foreground">
            {`The Flasher window stopped working while this write was making its keys or its cloud enrolment, before anything was written to ${the}, so the write did not go on. Write again to start it afresh.`}
          </p>
          {doneBeforeStop}
        </Outcome>
        {writeAgainRow}
      </WriteLayout>
    );

  if (screen === "sign-in")
    return (
      <WriteLayout heading="Write">
        <Outcome tone="destructive" icon={<CircleX aria-hidden />} title="Sign in to Vexmora Cloud">
          <p className="text-sm text-muted-foreground">
            Your Vexmora Cloud sign-in ended before the write started, so nothing was written to the SD card. Sign in and the
            write starts again.
          </p>
        </Outcome>
        <div className="flex flex-wrap justify-center gap-2">
          {props.signInButton?.(() => props.onRetry?.())}
          {changeSettings}
        </div>
      </WriteLayout>
    );

  return (
    <WriteLayout heading="Write">
      <Outcome tone="destructive" icon={<CircleX aria-hidden />} title="Flash failed">
        <p className="text-sm text-muted-foreground">
          {values.cardTouched
            ? `Something went wrong while writing ${the}. It is partly written and won't boot, so flash it again before using it.`
            : `Something went wrong before the write started. Nothing was written to ${the}.`}
        </p>
      </Outcome>
      <Alert
        tone="destructive"
        className="w-full text-left"
        title="Error details"
        description={<span className="whitespace-pre-wrap [overflow-wrap:anywhere]">{values.error}</span>}
      />
      <div className="flex flex-wrap justify-center gap-2">
        <Button size="lg" disabled={!props.onRetry} onClick={props.onRetry}>
          Try again
        </Button>
        {changeSettings}
        <Button variant="ghost" size="lg" onClick={showDiagnostics}>
          Show diagnostics
        </Button>
      </div>
      {diagnosticsError !== null && (
        <p role="status" className="text-xs text-destructive [overflow-wrap:anywhere]">
          {`Couldn't open the diagnostics folder: ${diagnosticsError}`}
        </p>
      )}
    </WriteLayout>
  );
}
