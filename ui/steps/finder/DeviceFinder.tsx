// The checklist after a successful write, from written card to a device that is set up.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { ArrowRight, Check, Copy, Loader2, Wifi } from "lucide-react";
import { commands, track } from "../../bridge/commands";
import { errorText } from "../../bridge/format";
import { openLink } from "../../bridge/framework";
import { useLocalTailscale } from "../../bridge/queries";
import type { Board } from "../../bridge/types";
import { Button, cn } from "../../shell/controls";
import type { CloudResult } from "../../wizard/write";
import { TailnetSignIn } from "./TailnetSignIn";
import {
  COPY_CHECK_MS,
  devicePageUrl,
  docsPage,
  foundDevice,
  HOTSPOT_HINT_CYCLES,
  HOTSPOT_PASSWORD,
  notShowingUpMinutes,
  notShowingUpTips,
  useDelayFlag,
  useDeviceSearch,
  useNewTailnetPeer,
  type FoundDevice,
  type RestoreInfo,
} from "./search";

export interface DeviceFinderProps {
  hostname: string;
  usb: boolean;
  noWifi: boolean;
  remoteEnrolled: boolean;
  fightMode: boolean;
  restore: RestoreInfo | null;
  cloud: CloudResult | null;
  board: Board | null;
}

type MarkerState = "done" | "current" | "waiting" | "upcoming";

function FinderStepMarker({ state, number }: { state: MarkerState; number: number }) {
  const base = "flex size-6 shrink-0 items-center justify-center rounded-full text-xs font-medium";
  if (state === "done")
    return (
      <span className={cn(base, "bg-green-600 text-white")} role="img" aria-label="done">
        <Check className="size-3.5" aria-hidden />
      </span>
    );
  if (state === "waiting")
    return (
      <span className={base} role="img" aria-label="waiting">
        <Loader2 className="size-4 animate-spin text-primary-light" aria-hidden />
      </span>
    );
  if (state === "current") return <span className={cn(base, "bg-primary text-primary-foreground")}>{number}</span>;
  return <span className={cn(base, "border border-border text-muted-foreground")}>{number}</span>;
}

function FinderStep(props: { number: number; state: MarkerState; title: string; last?: boolean; children?: ReactNode }) {
  return (
    <li className="flex gap-3" aria-current={props.state === "current" ? "step" : undefined} data-state={props.state}>
      <div className="flex flex-col items-center">
        <FinderStepMarker state={props.state} number={props.number} />
        {!props.last && <span className="mt-1 w-px flex-1 bg-border" />}
      </div>
      <div className="grid min-w-0 flex-1 gap-1.5 pb-5">
        <p className={cn("text-sm font-medium", props.state === "upcoming" && "text-muted-foreground")}>{props.title}</p>
        {props.children && <div className="grid gap-2 text-sm text-muted-foreground">{props.children}</div>}
      </div>
    </li>
  );
}

function DevicePageLink({ device, page, children }: { device: FoundDevice; page: string; children: ReactNode }) {
  return (
    <button type="button" className="underline underline-offset-2" onClick={() => void openLink(devicePageUrl(device.url, page))}>
      {children}
    </button>
  );
}

function AddressCopyButton({ address }: { address: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = () => {
    const clipboard = navigator.clipboard;
    if (!clipboard) return;
    clipboard.writeText(address).then(
      () => {
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPY_CHECK_MS);
      },
      () => {},
    );
  };
  return (
    <button
      type="button"
      aria-label={"Copy " + address}
      onClick={copy}
      className="inline-flex w-fit items-center gap-2 rounded-md border border-border px-2 py-1 font-mono text-foreground"
    >
      {address}
      {copied ? (
        <Check className="size-3.5 text-green-500" data-testid="copied" aria-hidden />
      ) : (
        <Copy className="size-3.5" aria-hidden />
      )}
    </button>
  );
}

function FoundAddress({ device }: { device: FoundDevice }) {
  return (
    <div className="grid gap-1">
      <AddressCopyButton address={device.address} />
      {device.note !== "" && <p className="text-xs text-muted-foreground">{device.note}</p>}
    </div>
  );
}

function ContinueSetup({ device, hostname }: { device: FoundDevice; hostname: string }) {
  const local = useLocalTailscale();
  return (
    <div className="grid gap-2">
      <div>
        <Button
          onClick={() => {
            track("setup_continue_click", { via: device.via });
            void openLink(devicePageUrl(device.url, "/setup"));
          }}
        >
          Continue setup
          <ArrowRight className="size-4" aria-hidden />
        </Button>
      </div>
      <p className="text-xs">Opens {hostname} in your browser. Nothing to install.</p>
      {device.via === "lan" && <TailnetSignIn key={device.url} url={device.url} local={local} />}
    </div>
  );
}

type JoinState = { state: "idle" } | { state: "joining" } | { state: "failed"; error: string };

function HotspotHint({ hostname }: { hostname: string }) {
  const [join, setJoin] = useState<JoinState>({ state: "idle" });
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const press = () => {
    track("hotspot_join_attempt");
    setJoin({ state: "joining" });
    commands.joinWifi(hostname, HOTSPOT_PASSWORD).then(
      () => alive.current && setJoin({ state: "idle" }),
      (failure) => {
        if (!alive.current) return;
        const error = errorText(failure, "Could not join the hotspot.");
        track("hotspot_join_failed", { error });
        setJoin({ state: "failed", error });
      },
    );
  };
  return (
    <div className="grid gap-2">
      <p>
        If it couldn't find your WiFi it starts a hotspot named <span className="font-mono">{hostname}</span> (password{" "}
        <span className="font-mono">{HOTSPOT_PASSWORD}</span>) — joining it moves this computer off your network.
      </p>
      <div className="flex flex-wrap items-center gap-2">
        <Button variant="secondary" size="sm" disabled={join.state === "joining"} onClick={press}>
          {join.state === "joining" ? (
            <Loader2 className="size-4 animate-spin" aria-hidden />
          ) : (
            <Wifi className="size-4" aria-hidden />
          )}
          Join its hotspot
        </Button>
        {join.state === "failed" && <span className="text-xs text-destructive">{join.error}</span>}
      </div>
    </div>
  );
}

function FirstStartNotes(props: DeviceFinderProps & { cycles: number }) {
  const { restore, hostname } = props;
  if (props.fightMode)
    return (
      <>
        {restore && (
          <p id="finder-restore">
            This card is restoring {restore.host}'s settings, so it restarts once more on first boot — allow a few extra
            minutes.
          </p>
        )}
        <p>
          Fight mode turns off its hotspot and blocks every other network, so it only shows up once it{" "}
          {restore?.rejoins ? `rejoins your private network as ${restore.host}.` : "joins your private network."}
        </p>
      </>
    );
  const start = restore
    ? `The first start takes a few minutes and it restarts twice, the second time to restore ${restore.host}'s settings — don't unplug it.`
    : "The first start takes a few minutes and it restarts once — don't unplug it.";
  const where = restore?.rejoins
    ? `It rejoins your private network as ${restore.host}, with the identity from the backup.`
    : props.remoteEnrolled
      ? "It shows up here from this network or your private one."
      : "Keep this computer on the same network.";
  return (
    <>
      <p>
        {start} {where}
      </p>
      {props.cycles >= HOTSPOT_HINT_CYCLES && <HotspotHint hostname={hostname} />}
    </>
  );
}

function NotShowingUpHelp(props: DeviceFinderProps) {
  const minutes = notShowingUpMinutes(props.restore !== null);
  const tips = notShowingUpTips(props);
  return (
    <div id="not-showing-up" className="grid gap-1">
      <p className="font-medium text-foreground">Still not here after {minutes} minutes?</p>
      <ul className="list-disc space-y-1 pl-5">
        {tips.map((tip) => (
          <li key={tip}>{tip}</li>
        ))}
        {props.board && (
          <li>
            <button
              type="button"
              className="underline underline-offset-2"
              onClick={() => void openLink(docsPage("/docs/hardware/boards"))}
            >
              Setup notes for each board
            </button>
          </li>
        )}
      </ul>
    </div>
  );
}

export function DeviceFinder(props: DeviceFinderProps) {
  const { hostname, usb, cloud } = props;
  const local = useLocalTailscale();
  const search = useDeviceSearch(hostname, props.fightMode);
  const peer = useNewTailnetPeer(local, hostname, props.restore?.rejoins === true);
  const device = foundDevice(search.result, peer, hostname);
  const patient = useDelayFlag(notShowingUpMinutes(props.restore !== null) * 60_000);
  const account = cloud && "account" in cloud ? cloud.account : null;
  const cloudError = cloud && "error" in cloud ? cloud.error : null;

  return (
    <ol className="grid w-full max-w-md text-left" aria-label="Next steps">
      <FinderStep number={1} state="done" title={usb ? "Vexmora OS installed" : "Card written and checked"} />
      <FinderStep
        number={2}
        state={device || usb ? "done" : "current"}
        title={
          usb
            ? "Board restarting into Vexmora OS"
            : device
              ? "Card in the drone and powered on"
              : "Put the card in the drone and power it on"
        }
      />
      <FinderStep
        number={3}
        state={device ? "done" : "waiting"}
        title={device ? `${hostname} is online` : `Looking for ${hostname}…`}
      >
        {device ? (
          <FoundAddress device={device} />
        ) : (
          <>
            <FirstStartNotes {...props} cycles={search.cycles} />
            {patient && <NotShowingUpHelp {...props} />}
          </>
        )}
      </FinderStep>
      <FinderStep
        number={4}
        state={account !== null ? "done" : device ? "current" : "upcoming"}
        title={account !== null ? `Linked to ${account}` : "Connect it to your Vexmora account"}
      >
        {account !== null ? (
          <p>It signs in to Vexmora Cloud on its first start.</p>
        ) : (
          <p>
            {cloudError !== null && `Linking it while writing failed: ${cloudError}. `}
            Do it from{" "}
            {device ? (
              <DevicePageLink device={device} page="/settings/device">
                the device page
              </DevicePageLink>
            ) : (
              "the device page, once it's online"
            )}
            .
          </p>
        )}
      </FinderStep>
      <FinderStep number={5} state={device ? "current" : "upcoming"} title={`Finish setting up ${hostname}`} last>
        <p>
          Add a camera on{" "}
          {device ? (
            <DevicePageLink device={device} page="/streaming">
              the device page
            </DevicePageLink>
          ) : (
            "the device page"
          )}
          , then the flight controller, and you're flying.
        </p>
        {device && <ContinueSetup device={device} hostname={hostname} />}
      </FinderStep>
    </ol>
  );
}
