import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "../../bridge/queries";
import { installFakeBackend, type FakeBackend } from "../../testing/fakeBackend";
import type { DownloadProgress, FlashProgress } from "../../bridge/types";
import { WriteStep, type WriteStepProps, type WriteValues } from "./WriteStep";

let backend: FakeBackend;
afterEach(() => {
  cleanup();
  backend?.uninstall();
});

const base: WriteValues = {
  hostname: "vexmora-03", board: null, usb: false, noWifi: false, remoteEnrolled: false, fightMode: false, restore: null, retire: null,
  encryption: null, cloud: null, vexmorad: null, succeeded: false, cancelled: false, interrupted: false, error: null, cardTouched: false, doneBeforeStop: [], signedOut: false,
  progress: { phase: "idle" },
};
const actionNames = ["onCancel", "onRetry", "onChangeSettings", "onFlashAnother", "onShowDiagnostics", "onSaveRecoveryKey", "signInButton", "retirePanel"];

// The screen with these values and actions (any member named like an action is one).
function show(given: Partial<WriteValues & Omit<WriteStepProps, "values">>) {
  backend = installFakeBackend({ track: null, "plugin:opener|open_url": null, probe_device: null, local_tailscale: null });
  const entries = Object.entries(given);
  const values = { ...base, ...Object.fromEntries(entries.filter(([k]) => !actionNames.includes(k))) } as WriteValues;
  const actions = Object.fromEntries(entries.filter(([k]) => actionNames.includes(k)));
  return render(
    <QueryClientProvider client={createQueryClient()}>
      <WriteStep values={values} onCancel={() => {}} onChangeSettings={() => {}} onFlashAnother={() => {}} onShowDiagnostics={async () => {}} {...actions} />
    </QueryClientProvider>,
  );
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

describe("write step", () => {
  it("shows the running write with Cancel", () => {
    const onCancel = vi.fn();
    const { container } = show({ onCancel, progress: { phase: "flashing", progress: null } });
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Writing");
    expect(container.textContent).toContain("Preparing…");
    expect(screen.getByRole("progressbar", { name: "Working" })).toBeTruthy();
    fireEvent.click(button("Cancel"));
    fireEvent.click(button("Cancel"));
    expect(onCancel).toHaveBeenCalledTimes(2);
  });

  it("announces each phase once, politely, and not its progress", () => {
    const download = (percent: number): DownloadProgress => ({ downloaded_bytes: percent, total_bytes: 100, percent, speed_bps: 5 });
    const flash = (phase: FlashProgress["phase"], percent: number): FlashProgress => ({ phase, bytes_processed: percent, total_bytes: 100, percent, speed_bps: 5 });
    const steps: WriteValues["progress"][] = [
      { phase: "idle" },
      { phase: "downloading", progress: null },
      ...[10, 60, 100].map((p) => ({ phase: "downloading" as const, progress: download(p) })),
      { phase: "flashing", progress: null },
      ...[0, 40, 100].map((p) => ({ phase: "flashing" as const, progress: flash("writing", p) })),
      ...[30, 90].map((p) => ({ phase: "flashing" as const, progress: flash("verifying", p) })),
      { phase: "flashing", progress: flash("customizing", 0) },
      { phase: "flashing", progress: flash("customizing", 50) },
    ];
    const view = show({ progress: steps[0] });
    const region = screen.getByRole("status");
    expect(region.getAttribute("aria-live") ?? "polite").toBe("polite");
    const heard: string[] = [];
    // Each change of the region's text is one announcement.
    const observer = new MutationObserver(() => {});
    observer.observe(region, { subtree: true, childList: true, characterData: true });
    for (const progress of steps.slice(1)) {
      view.rerender(
        <QueryClientProvider client={createQueryClient()}>
          <WriteStep values={{ ...base, progress }} onCancel={() => {}} onChangeSettings={() => {}} onFlashAnother={() => {}} onShowDiagnostics={async () => {}} />
        </QueryClientProvider>,
      );
      if (observer.takeRecords().length > 0) heard.push(region.textContent ?? "");
    }
    observer.disconnect();
    expect(screen.getByRole("status")).toBe(region);
    expect(heard).toEqual(["Downloading image…", "Preparing…", "Writing to SD card…", "Verifying…", "Applying settings…"]);
  });

  it.each([
    ["stopped before the card", { cancelled: true, error: "Download cancelled" }, "Stopped",
      "You cancelled before the write started. Nothing was written to the SD card."],
    ["stopped on a board", { cancelled: true, error: "x", cardTouched: true, usb: true, signedOut: true }, "Stopped",
      "You cancelled the write. The board is partly written and won't boot, so flash it again before using it."],
    ["failed before the card", { error: "could not reach Vexmora Cloud" }, "Flash failed",
      "Something went wrong before the write started. Nothing was written to the SD card."],
    ["failed while writing a board", { error: "write failed", cardTouched: true, usb: true }, "Flash failed",
      "Something went wrong while writing the board. It is partly written and won't boot, so flash it again before using it."],
    ["signed out", { error: "Not signed in", signedOut: true }, "Sign in to Vexmora Cloud",
      "Your Vexmora Cloud sign-in ended before the write started, so nothing was written to the SD card. Sign in and the write starts again."],
  ] as const)("outcome: %s", (_name, props, title, line) => {
    show(props);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Write");
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe(title);
    expect(screen.getByText(line)).toBeTruthy();
  });

  it("offers retry, settings and diagnostics after a failure", () => {
    const actions = { onRetry: vi.fn(), onChangeSettings: vi.fn(), onShowDiagnostics: vi.fn(async () => {}) };
    show({ error: "flash_image: target is busy\nunmount it first", cardTouched: true, ...actions });
    expect(screen.getByRole("alert").textContent).toBe("Error detailsflash_image: target is busy\nunmount it first");
    fireEvent.click(button("Try again"));
    fireEvent.click(button("Change settings"));
    fireEvent.click(button("Show diagnostics"));
    expect([actions.onRetry, actions.onChangeSettings, actions.onShowDiagnostics].map((f) => f.mock.calls.length)).toEqual([1, 1, 1]);
    cleanup();
    show({ cancelled: true, error: "x" });
    expect(button("Write again").disabled).toBe(true);
  });

  it("hands the signed-out outcome's sign-in the retry", () => {
    const onRetry = vi.fn();
    show({ error: "Not signed in", signedOut: true, onRetry, signInButton: (done) => <button onClick={done}>Sign in with Google</button> });
    fireEvent.click(button("Sign in with Google"));
    expect(onRetry).toHaveBeenCalledOnce();
  });

  it.each([
    ["a card, vexmorad skipped", { vexmorad: { skipped: "no network during download" } }, "Card ready",
      "vexmorad wasn't added: no network during download. The card will use the vexmorad version built into the image."],
    ["a board, vexmorad added", { usb: true, vexmorad: { added: "1.2.0" } }, "Vexmora OS installed", null],
    ["built in", { vexmorad: "builtIn" }, "Card ready", null],
  ] as const)("success: %s", (_name, props, title, line) => {
    const { container } = show({ succeeded: true, ...props });
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe(title);
    expect(container.textContent).toContain("A few more steps and vexmora-03 is flying.");
    expect(container.textContent.includes("vexmorad wasn't added")).toBe(line !== null);
    if (line) expect(screen.getByText(line)).toBeTruthy();
  });

  it("saves the written recovery key, links the ground station and moves on", async () => {
    const encryption = { tangServers: [{ url: "https://cloud/tang/ks1", adv: "{}" }], threshold: 1, recoveryKey: "c0ffee".repeat(8) };
    const answers = [false, true];
    const saveRecoveryKey = vi.fn(async () => answers.shift()!);
    const onFlashAnother = vi.fn();
    const retirePanel = vi.fn(() => <p>retire panel</p>);
    show({ succeeded: true, encryption, onSaveRecoveryKey: saveRecoveryKey, onFlashAnother, retire: { hostnames: ["hawk", "hawk"], keep: "ks1" }, retirePanel });
    expect(screen.getByText("This card encrypts on first boot")).toBeTruthy();
    // Until first boot the boot partition holds the key for the encryption seed; the notice says so.
    expect(screen.getByText(/The card holds it only until its first boot, which wipes it from the card\./)).toBeTruthy();
    expect(screen.getByText(encryption.recoveryKey)).toBeTruthy();
    await act(async () => fireEvent.click(button("Download recovery key")));
    expect(button("Download recovery key")).toBeTruthy();
    await act(async () => fireEvent.click(button("Download recovery key")));
    expect(button("Saved")).toBeTruthy();
    expect(saveRecoveryKey).toHaveBeenCalledWith(encryption, "vexmora-03");
    expect(retirePanel).toHaveBeenCalledWith({ hostnames: ["hawk", "hawk"], keep: "ks1" });

    await act(async () => fireEvent.click(button("Prefer a desktop app? Get Vexmora QGroundControl")));
    expect(backend.callsOf("track")).toEqual([{ event: "qgc_download_click", props: {} }]);
    expect(backend.callsOf("plugin:opener|open_url")[0].url).toMatch(/^https:\/\/.+\/docs\/software\/qgroundcontrol$/);
    fireEvent.click(button("Flash another"));
    expect(onFlashAnother).toHaveBeenCalledOnce();
  });
});
