import { describe, expect, it } from "vitest";
import { act, screen, waitFor } from "@testing-library/react";
import { release } from "../testing/fixtures";
import { renderWizard } from "../testing/renderWizard";

// An answer the test gives later, as a job that ends while the page watches.
function later<T>() {
  let settle!: { resolve: (v: T) => void; reject: (e: unknown) => void };
  const promise = new Promise<T>((resolve, reject) => (settle = { resolve, reject }));
  return { promise, ...settle };
}

const writing = (bytes: number) => ({ phase: "writing", bytes_processed: bytes, total_bytes: 100, percent: bytes, speed_bps: 1e6 });

// What the backend keeps of a flash job whose page ended: its arguments without their secrets.
const orphanedFlash = (ended = false) => ({
  jobId: "0011223344556677",
  args: {
    jobId: "0011223344556677", imagePath: "/cache/vexmora-v0.5.0.img", targetDisk: "/dev/sdb",
    wifi: { ssid: "home", password: "", country: "DE" }, hostname: "hawk", tailscale: null,
    access: { ssh: "disabled" }, encryption: null, fightMode: false, restore: null, cloudEnroll: null,
    initFormat: "cloud-init",
  },
  progress: writing(40),
  ended,
});

describe("a page loaded while its predecessor's job still runs", () => {
  it("shows the running write with its progress and then its end, and remembers the hostname", async () => {
    const end = later<unknown>();
    const app = renderWizard({ board: "rpi" }, {
      current_jobs: { download: null, flash: orphanedFlash() },
      await_job: () => end.promise,
    });
    await app.ready();
    await waitFor(async () => expect((await app.state()).page).toBe("write"));
    let state = await app.state();
    expect(state).toMatchObject({ writing: true, status: "Writing in progress", progress: { phase: "flashing", progress: writing(40) } });
    expect(app.backend.callsOf("await_job")).toEqual([{ kind: "flash", jobId: "0011223344556677" }]);
    await act(async () => app.backend.emit("flasher:flash-progress", writing(70)));
    expect((await app.state()).progress).toEqual({ phase: "flashing", progress: writing(70) });

    await act(async () => end.resolve({ added: "1.2.0" }));
    expect(await screen.findByRole("heading", { name: "Card ready" })).toBeTruthy();
    state = await app.state();
    expect(state).toMatchObject({ writing: false, written: true, status: "Card written" });
    expect(app.patches()).toContainEqual({ flashedHostnames: ["hawk"] });
    // This page never started anything itself.
    expect(app.backend.callsOf("flash_image")).toEqual([]);
  });

  it("shows a write that failed meanwhile as failed, without offering to repeat a request it never had", async () => {
    const app = renderWizard({ board: "rpi" }, {
      current_jobs: { download: null, flash: orphanedFlash(true) },
      await_job: () => Promise.reject("write to device: No space left on device (os error 28)"),
    });
    expect(await screen.findByRole("heading", { name: "Flash failed" })).toBeTruthy();
    expect(screen.getByText("write to device: No space left on device (os error 28)")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Try again" }) as HTMLButtonElement).disabled).toBe(true);
    expect((await app.state()).status).toBe("Write failed");
  });

  it("takes a running download's end for its release instead of downloading again", async () => {
    const end = later<unknown>();
    const app = renderWizard({ board: "rpi" }, {
      current_jobs: {
        flash: null,
        download: { jobId: "aa", args: { jobId: "aa", downloadUrl: release("0.5.0").image.download_url, checksumUrl: "c" }, progress: null, ended: false },
      },
      await_job: () => end.promise,
    });
    await app.ready();
    await waitFor(async () => expect((await app.state()).version).toBe("0.5.0"));
    expect(app.backend.callsOf("await_job")).toEqual([{ kind: "download", jobId: "aa" }]);
    await act(async () => end.resolve({ image_path: "/cache/vexmora-v0.5.0.img.xz", checksum: "ab", cached: false }));
    await waitFor(() => expect(app.backend.callsOf("prepare_image")).toEqual([{ imagePath: "/cache/vexmora-v0.5.0.img.xz" }]));
    expect(app.backend.callsOf("download_image")).toEqual([]);
  });
});
