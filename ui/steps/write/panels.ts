// What the running Write screen shows for the write's phase and its latest progress payload.
import { formatSize, formatSpeed } from "../../bridge/format";
import type { WritePhase } from "../../debug/actions";

export interface PanelValues {
  icon: "loader" | "drive" | "shield";
  title: string;
  subtitle: string;
  phaseLabel: string | null;
  percent: number;
  detail: string;
  determinate: boolean;
  spinner: boolean;
}

export type WriteScreen = "success" | "stopped" | "interrupted" | "sign-in" | "failed" | "download" | "write" | "starting";

export function writeScreen(s: {
  succeeded: boolean;
  cancelled: boolean;
  interrupted?: boolean;
  error: string | null;
  signedOut: boolean;
  progress: WritePhase;
}): WriteScreen {
  if (s.succeeded) return "success";
  if (s.cancelled) return "stopped";
  if (s.interrupted) return "interrupted";
  if (s.error !== null) return s.signedOut ? "sign-in" : "failed";
  if (s.progress.phase === "downloading") return "download";
  if (s.progress.phase === "flashing") return "write";
  return "starting";
}

const shownPercent = (percent: number | null | undefined) =>
  Math.max(0, Math.min(100, Math.round(typeof percent === "number" && Number.isFinite(percent) ? percent : 0)));

const detailOf = (...parts: string[]) => parts.filter((p) => p !== "").join(" · ");

export function runningPanel(progress: WritePhase, usb: boolean): PanelValues {
  if (progress.phase === "downloading") {
    const p = progress.progress;
    const sized = !!p && p.total_bytes > 0;
    return {
      icon: "drive",
      title: "Downloading image…",
      subtitle: "Fetching the OS image from Vexmora.",
      phaseLabel: "Download",
      percent: shownPercent(p?.percent),
      determinate: sized,
      detail: p
        ? detailOf(sized ? `${formatSize(p.downloaded_bytes)} / ${formatSize(p.total_bytes)}` : "", formatSpeed(p.speed_bps))
        : "",
      spinner: false,
    };
  }
  if (progress.phase === "flashing") {
    const p = progress.progress;
    const base = { percent: shownPercent(p?.percent), spinner: false };
    if (!p)
      return {
        ...base,
        icon: "drive",
        title: "Preparing…",
        subtitle: "Getting things ready.",
        phaseLabel: "Write",
        determinate: false,
        detail: "",
      };
    const counted = (p.phase === "writing" || p.phase === "verifying") && p.total_bytes > 0;
    const detail = detailOf(
      counted ? `${formatSize(p.bytes_processed)} / ${formatSize(p.total_bytes)}` : "",
      p.speed_bps > 0 ? formatSpeed(p.speed_bps) : "",
    );
    const shared = { ...base, determinate: counted, detail };
    switch (p.phase) {
      case "decompressing":
        return {
          ...shared,
          icon: "drive",
          title: "Preparing image…",
          subtitle: "Decompressing the image before writing.",
          phaseLabel: "Prepare",
        };
      case "verifying":
        return {
          ...shared,
          icon: "shield",
          title: "Verifying…",
          subtitle: "Reading the card back to confirm a clean write.",
          phaseLabel: "Verify",
        };
      case "customizing":
        return {
          ...shared,
          icon: "shield",
          title: "Applying settings…",
          subtitle: usb
            ? "Adding your network and access settings to the image."
            : "Writing your network and access settings to the card.",
          phaseLabel: "Apply settings",
        };
      default:
        return {
          ...shared,
          icon: "drive",
          title: usb ? "Writing to the board…" : "Writing to SD card…",
          subtitle: usb ? "Keep the board plugged in while writing." : "Don't remove the SD card while writing.",
          phaseLabel: "Write",
        };
    }
  }
  return {
    icon: "loader",
    title: "Starting…",
    subtitle: usb ? "Preparing to write the board." : "Preparing to flash your SD card.",
    phaseLabel: null,
    percent: 0,
    detail: "",
    determinate: false,
    spinner: true,
  };
}
