import { describe, expect, it } from "vitest";
import type { DownloadProgress, FlashProgress } from "../../bridge/types";
import { runningPanel, writeScreen } from "./panels";

const dl = (p: Partial<DownloadProgress>): DownloadProgress => ({ downloaded_bytes: 0, total_bytes: 0, percent: null, speed_bps: 0, ...p });
const fl = (p: Partial<FlashProgress>): FlashProgress => ({ phase: "writing", bytes_processed: 0, total_bytes: 0, percent: null, speed_bps: 0, ...p });

describe("running panel", () => {
  it.each([
    ["no payload yet", { phase: "downloading", progress: null }, false, { title: "Downloading image…", percent: 0, determinate: false, detail: "" }],
    ["sized download, percent over 100", { phase: "downloading", progress: dl({ downloaded_bytes: 2e9, total_bytes: 4e9, percent: 100.6, speed_bps: 5e6 }) }, false,
      { percent: 100, determinate: true, detail: "2.0 GB / 4.0 GB · 5.0 MB/s", phaseLabel: "Download" }],
    ["download of unknown size", { phase: "downloading", progress: dl({ downloaded_bytes: 1e9, percent: 12, speed_bps: 3e6 }) }, false, { determinate: false, detail: "3.0 MB/s" }],
    ["unknown size and no speed", { phase: "downloading", progress: dl({ downloaded_bytes: 1e9 }) }, false, { determinate: false, detail: "" }],
    ["flash before the first payload", { phase: "flashing", progress: null }, false, { title: "Preparing…", subtitle: "Getting things ready.", phaseLabel: "Write", determinate: false }],
    ["writing a card, null percent", { phase: "flashing", progress: fl({ bytes_processed: 1e9, total_bytes: 4e9, speed_bps: 2e7 }) }, false,
      { title: "Writing to SD card…", percent: 0, determinate: true, detail: "1.0 GB / 4.0 GB · 20.0 MB/s", icon: "drive" }],
    ["writing a board", { phase: "flashing", progress: fl({ percent: 40.4, total_bytes: 4e9 }) }, true,
      { title: "Writing to the board…", subtitle: "Keep the board plugged in while writing.", percent: 40 }],
    ["writing of unknown size", { phase: "flashing", progress: fl({ percent: 10 }) }, false, { determinate: false, detail: "" }],
    ["verifying", { phase: "flashing", progress: fl({ phase: "verifying", total_bytes: 4e9, bytes_processed: 4e9, percent: 100 }) }, false,
      { title: "Verifying…", phaseLabel: "Verify", icon: "shield", determinate: true }],
    ["decompressing is never determinate", { phase: "flashing", progress: fl({ phase: "decompressing", total_bytes: 4e9, bytes_processed: 1e9, speed_bps: 1e6 }) }, false,
      { title: "Preparing image…", phaseLabel: "Prepare", determinate: false, detail: "1.0 MB/s" }],
    ["customizing a board", { phase: "flashing", progress: fl({ phase: "customizing" }) }, true,
      { title: "Applying settings…", subtitle: "Adding your network and access settings to the image.", phaseLabel: "Apply settings", icon: "shield" }],
    ["starting", { phase: "idle" }, false, { title: "Starting…", subtitle: "Preparing to flash your SD card.", spinner: true, phaseLabel: null }],
    ["starting a board", { phase: "idle" }, true, { subtitle: "Preparing to write the board." }],
  ] as const)("%s", (_name, progress, usb, expected) => {
    expect(runningPanel(progress, usb)).toMatchObject(expected);
  });
});

describe("which screen shows", () => {
  const base = { succeeded: false, cancelled: false, error: null as string | null, signedOut: false, progress: { phase: "idle" } as const };
  it.each([
    ["a success outranks a late cancel", { succeeded: true, cancelled: true }, "success"],
    ["a cancel outranks the signed-out failure", { cancelled: true, error: "x", signedOut: true }, "stopped"],
    ["signed out", { error: "Not signed in", signedOut: true }, "sign-in"],
    ["failed", { error: "boom" }, "failed"],
    ["downloading", { progress: { phase: "downloading", progress: null } }, "download"],
    ["flashing", { progress: { phase: "flashing", progress: null } }, "write"],
    ["nothing yet", {}, "starting"],
  ] as const)("%s", (_name, change, screen) => {
    expect(writeScreen({ ...base, ...change })).toBe(screen);
  });
});
