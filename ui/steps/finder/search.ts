// Where the new device turns up: probes on the local network and its hotspot, and new tailnet peers.
import { useEffect, useRef, useState } from "react";
import { commands, track } from "../../bridge/commands";
import type { Board, LocalTailscale, TailnetPeer } from "../../bridge/types";
import { DOCS_SITE } from "../access/remote";

export const HOTSPOT_URL = "http://10.42.0.1";
// The pass phrase the written image gives its fallback hotspot on first start.
import { HOTSPOT_PASSWORD } from "../../bridge/site";
export { HOTSPOT_PASSWORD };
export const PROBE_CYCLE_GAP_MS = 3000;
export const HOTSPOT_HINT_CYCLES = 5;
export const TAILNET_STATUS_POLL_MS = 3000;
export const COPY_CHECK_MS = 2000;

export const docsPage = (path: string) => DOCS_SITE + path;

export const notShowingUpMinutes = (restore: boolean) => (restore ? 15 : 10);

export interface FoundDevice {
  url: string;
  address: string;
  via: "hotspot" | "lan" | "tailnet";
  note: string;
}

export interface ProbeResult {
  url: string;
  ip: string;
}

export interface RestoreInfo {
  host: string;
  rejoins: boolean;
}

export function devicePageUrl(url: string, page: string): string {
  return url.replace(/\/+$/, "") + "/fly/#device=" + encodeURIComponent(page);
}

const localUrl = (hostname: string) => `http://${hostname}.local`;

function probe(url: string): Promise<string | null> {
  return commands.probeDevice(url).then(
    (ip) => (typeof ip === "string" && ip !== "" ? ip : null),
    () => null,
  );
}

// Probe cycles until the device answers; none at all in fight mode.
export function useDeviceSearch(hostname: string, fightMode: boolean) {
  const [result, setResult] = useState<ProbeResult | null>(null);
  const [cycles, setCycles] = useState(0);
  useEffect(() => {
    if (fightMode) return;
    let alive = true;
    let pause: ReturnType<typeof setTimeout> | undefined;
    const cycle = async () => {
      const urls = [localUrl(hostname), HOTSPOT_URL];
      const answers = await Promise.all(urls.map(probe));
      if (!alive) return;
      const winner = answers.findIndex((ip) => ip !== null);
      if (winner >= 0) {
        setResult({ url: urls[winner], ip: answers[winner]! });
        track("device_found", { via: urls[winner] === HOTSPOT_URL ? "hotspot" : "lan" });
        return;
      }
      setCycles((n) => n + 1);
      pause = setTimeout(() => void cycle(), PROBE_CYCLE_GAP_MS);
    };
    void cycle();
    return () => {
      alive = false;
      clearTimeout(pause);
    };
  }, [hostname, fightMode]);
  return { result, cycles };
}

const countingPeers = (local: LocalTailscale, rejoins: boolean) =>
  rejoins ? local.peers.filter((p) => p.online) : local.peers;

// The peers already there when the finder first sees the tailnet are not the new device.
export function useNewTailnetPeer(local: LocalTailscale | null, hostname: string, rejoins: boolean): TailnetPeer | null {
  const starting = useRef<Set<string> | null>(null);
  if (!local) return null;
  const peers = countingPeers(local, rejoins);
  if (starting.current === null) {
    starting.current = new Set(peers.map((p) => p.dnsName));
    return null;
  }
  return newPeer(peers, starting.current, hostname);
}

export function newPeer(peers: TailnetPeer[], starting: Set<string>, hostname: string): TailnetPeer | null {
  const prefix = hostname.trim().toLowerCase();
  return peers.find((p) => !starting.has(p.dnsName) && p.hostName.toLowerCase().startsWith(prefix)) ?? null;
}

export function foundDevice(probed: ProbeResult | null, peer: TailnetPeer | null, hostname: string): FoundDevice | null {
  if (probed && probed.url === HOTSPOT_URL)
    return {
      url: HOTSPOT_URL,
      address: probed.ip,
      via: "hotspot",
      note: "You're on its hotspot, so it has no internet yet. Setup starts by joining it to your WiFi.",
    };
  if (probed)
    return { url: "http://" + probed.ip, address: probed.ip, via: "lan", note: `Also answers as ${hostname}.local.` };
  if (peer) {
    const name = peer.dnsName.replace(/\.+$/, "");
    return {
      url: "http://" + name,
      address: name,
      via: "tailnet",
      note:
        peer.hostName.toLowerCase() === hostname.toLowerCase()
          ? "On your private network, so you can reach it from anywhere."
          : `On your private network as ${peer.hostName} — ${hostname} was taken.`,
    };
  }
  return null;
}

export interface TipInput {
  fightMode: boolean;
  restore: RestoreInfo | null;
  board: Board | null;
  noWifi: boolean;
  usb: boolean;
}

export function notShowingUpTips({ fightMode, restore, board, noWifi, usb }: TipInput): string[] {
  const tips: string[] = [];
  if (fightMode)
    tips.push(
      restore?.rejoins
        ? `Check it has power and is in range of its WiFi — it rejoins as ${restore.host} with the identity from the backup.`
        : "The pre-auth key was probably expired or already used on another card. Make a fresh key and write the card again.",
    );
  if (board && !board.builtinWifi && !noWifi)
    tips.push(`${board.name} has no built-in WiFi. Plug in a USB WiFi adapter or an Ethernet cable, then power it on again.`);
  if (board && !usb) tips.push(`This card holds the ${board.name} image. It won't start on a different board.`);
  return tips;
}

export type TailnetMismatch = { text: string; download: boolean } | null;

export function tailnetMismatchText(local: LocalTailscale, deviceName: string): TailnetMismatch {
  if (!local.installed)
    return {
      text: "Tailscale isn't installed on this computer — you need it here too to reach the drone from another network.",
      download: true,
    };
  if (!local.running)
    return {
      text: "Tailscale is installed here but not signed in. Open it and sign in to the same account you use for the drone.",
      download: false,
    };
  const suffix = local.magicDnsSuffix;
  if (deviceName === "" || suffix === "" || deviceName.endsWith("." + suffix)) return null;
  return {
    text: `This computer is on a different tailnet (${suffix}). Sign in to the same account you used for the drone.`,
    download: false,
  };
}

// Turns true once after the given time and stays true.
export function useDelayFlag(ms: number): boolean {
  const [passed, setPassed] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setPassed(true), ms);
    return () => clearTimeout(timer);
  }, [ms]);
  return passed;
}
