// The sidebar's status text, first match wins.
export interface StatusInput {
  write: "idle" | "pending" | "success" | "error";
  // The last request's target is a board over USB.
  usb: boolean;
  cancelRequested: boolean;
  // Step 4 is shown (no fleet view over it).
  storageShown: boolean;
  canWrite: boolean;
}

export function statusText(i: StatusInput): string {
  if (i.write === "pending") return "Writing in progress";
  if (i.write === "success") return i.usb ? "Board written" : "Card written";
  if (i.write === "error") return i.cancelRequested ? "Write stopped" : "Write failed";
  if (i.storageShown && i.canWrite) return "Ready to write";
  return "Configure your device";
}
