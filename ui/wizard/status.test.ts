import { describe, expect, it } from "vitest";
import { statusText, type StatusInput } from "./status";

const idle: StatusInput = { write: "idle", usb: false, cancelRequested: false, storageShown: false, canWrite: false };

describe("status text", () => {
  it.each<[Partial<StatusInput>, string]>([
    [{}, "Configure your device"],
    [{ canWrite: true }, "Configure your device"],
    [{ storageShown: true }, "Configure your device"],
    [{ storageShown: true, canWrite: true }, "Ready to write"],
    [{ write: "pending", storageShown: true, canWrite: true }, "Writing in progress"],
    [{ write: "pending", cancelRequested: true }, "Writing in progress"],
    [{ write: "success" }, "Card written"],
    [{ write: "success", usb: true }, "Board written"],
    [{ write: "success", cancelRequested: true }, "Card written"],
    [{ write: "error" }, "Write failed"],
    [{ write: "error", cancelRequested: true }, "Write stopped"],
    [{ write: "error", storageShown: true, canWrite: true }, "Write failed"],
  ])("%j → %s", (input, text) => {
    expect(statusText({ ...idle, ...input })).toBe(text);
  });
});
