// Joins a device found on the local network to a tailnet through its own Tailscale sign-in.
import { useEffect, useRef, useState } from "react";
import { Check, Download, Loader2, Network } from "lucide-react";
import { commands, track } from "../../bridge/commands";
import { errorText } from "../../bridge/format";
import { openLink } from "../../bridge/framework";
import type { LocalTailscale } from "../../bridge/types";
import { Button } from "../../shell/controls";
import { docsPage, TAILNET_STATUS_POLL_MS, tailnetMismatchText } from "./search";

type SignInState =
  | { state: "idle" }
  | { state: "starting" }
  | { state: "signing-in" }
  | { state: "failed"; error: string }
  | { state: "connected"; name: string };

const helpLines = {
  idle: "Opens the sign-in page in your browser, then authorizes this device.",
  starting: "Asking Tailscale for a sign-in link — this can take a few seconds.",
  "signing-in": "Finish signing in in your browser. This updates on its own; click again for a fresh link.",
} as const;

// Mounted with the device URL as its key, so a new URL starts over from idle.
export function TailnetSignIn({ url, local }: { url: string; local: LocalTailscale | null }) {
  const [sign, setSignState] = useState<SignInState>({ state: "idle" });
  // Each state change gets a new generation; answers for an older one are dropped.
  const generation = useRef(0);
  const alive = useRef(true);
  const setSign = (next: SignInState) => {
    generation.current += 1;
    setSignState(next);
  };
  const server = local?.selfHosted ? local.controlUrl : "";

  useEffect(() => {
    alive.current = true;
    const entered = generation.current;
    commands.tailscaleStatus(url).then(
      (status) => {
        if (alive.current && generation.current === entered && status.connected)
          setSign({ state: "connected", name: status.name });
      },
      () => {},
    );
    return () => {
      alive.current = false;
    };
  }, [url]);

  useEffect(() => {
    if (sign.state !== "signing-in") return;
    const entered = generation.current;
    const timer = setInterval(() => {
      commands.tailscaleStatus(url).then(
        (status) => {
          if (!alive.current || generation.current !== entered || !status.connected) return;
          track("tailscale_login_connected");
          setSign({ state: "connected", name: status.name });
        },
        () => {},
      );
    }, TAILNET_STATUS_POLL_MS);
    return () => clearInterval(timer);
  }, [sign, url]);

  const start = async () => {
    setSign({ state: "starting" });
    const started = generation.current;
    const current = () => alive.current && generation.current === started;
    track("tailscale_login_attempt", { selfHosted: server !== "" });
    try {
      if (server !== "") await commands.setDeviceControlServer(url, server);
      const link = await commands.tailscaleLogin(url);
      if (!current()) return;
      if (link === "") {
        const status = await commands.tailscaleStatus(url);
        if (current()) setSign({ state: "connected", name: status.name });
        return;
      }
      void openLink(link);
      setSign({ state: "signing-in" });
    } catch (failure) {
      if (!current()) return;
      const error = errorText(failure, "Couldn't start Tailscale sign-in.");
      track("tailscale_login_failed", { error });
      setSign({ state: "failed", error });
    }
  };

  if (sign.state === "connected")
    return (
      <div className="grid gap-2">
        <p className="flex items-center gap-1.5 text-sm">
          <Check className="size-4 text-green-500" aria-hidden />
          On your tailnet
          {sign.name !== "" && (
            <>
              {" as "}
              <span className="font-mono">{sign.name}</span>
            </>
          )}
        </p>
        <TailnetMismatchNote local={local} deviceName={sign.name} />
      </div>
    );

  const busy = sign.state === "starting" || sign.state === "signing-in";
  const label =
    sign.state === "starting"
      ? "Getting a sign-in link…"
      : sign.state === "signing-in"
        ? "Waiting for sign-in…"
        : server === ""
          ? "Connect to Tailscale"
          : "Connect to " + server.replace(/^https?:\/\//, "");
  return (
    <div className="grid gap-2">
      <div>
        <Button variant="ghost" size="sm" disabled={sign.state === "starting"} onClick={() => void start()}>
          {busy ? <Loader2 className="size-4 animate-spin" aria-hidden /> : <Network className="size-4" aria-hidden />}
          {label}
        </Button>
      </div>
      {sign.state === "failed" ? (
        <p className="text-xs text-destructive">{sign.error}</p>
      ) : (
        <p className="text-xs text-muted-foreground">{helpLines[sign.state]}</p>
      )}
      <TailnetMismatchNote local={local} deviceName="" />
    </div>
  );
}

export function TailnetMismatchNote({ local, deviceName }: { local: LocalTailscale | null; deviceName: string }) {
  if (!local) return null;
  const mismatch = tailnetMismatchText(local, deviceName);
  if (!mismatch) return null;
  return (
    <div className="grid gap-2 rounded-md border border-amber-500/60 px-3 py-2 text-xs">
      <p>{mismatch.text}</p>
      {mismatch.download && (
        <div>
          <Button
            variant="secondary"
            size="xs"
            onClick={() => {
              track("tailscale_client_download_click");
              void openLink(docsPage("/docs/software/tailscale"));
            }}
          >
            <Download className="size-3" aria-hidden />
            Get Tailscale
          </Button>
        </div>
      )}
    </div>
  );
}
