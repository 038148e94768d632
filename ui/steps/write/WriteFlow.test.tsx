import { describe, expect, it } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { disk, rpi } from "../../testing/fixtures";
import { renderWizard, type Wizard } from "../../testing/renderWizard";

let backend: Wizard["backend"];

// A local image onto the one SD card, started through the debug action as the harness does.
async function writeLocalImage(flash: () => unknown) {
  const app = renderWizard(
    { board: "rpi", useLocalImage: true, localImagePath: "/images/custom.img", hostname: "hawk" },
    {
      list_boards: [{ ...rpi, detail: "" }],
      list_releases: { releases: [], min_card_bytes: 8e9 },
      list_wifi_networks: { current: null, nearby: [], known: [], country: null },
      list_block_devices: [disk("/dev/sdc", { name: "SD Card" })],
      flash_image: flash,
    },
  );
  backend = app.backend;
  await app.ready();
  await app.ask({ action: "goto", page: "storage" });
  await waitFor(async () => expect((await app.state()).canFlash).toBe(true));
  expect(await app.ask({ action: "flash" })).toEqual({ ok: true });
}

const button = (name: string) => screen.getByRole("button", { name });

describe("the write screen in the wizard", () => {
  it("reports a failed write, retries it with a new job and leaves for the Storage step", async () => {
    let attempts = 0;
    await writeLocalImage(() => {
      attempts += 1;
      // The helper opened the card and began writing it.
      backend.emit("flasher:flash-progress", { phase: "writing", bytes_processed: 1, total_bytes: 10, percent: 10, speed_bps: 1 });
      throw "flash_image: /dev/sdc is busy";
    });
    expect(await screen.findByRole("heading", { name: "Flash failed" })).toBeTruthy();
    expect(screen.getByText("Something went wrong while writing the SD card. It is partly written and won't boot, so flash it again before using it.")).toBeTruthy();
    expect(screen.getByText("flash_image: /dev/sdc is busy")).toBeTruthy();

    await act(async () => fireEvent.click(button("Show diagnostics")));
    expect(backend.callsOf("reveal_event_log")).toHaveLength(1);

    await act(async () => fireEvent.click(button("Try again")));
    await waitFor(() => expect(attempts).toBe(2));
    const [first, second] = backend.callsOf("flash_image");
    expect(second.jobId).not.toBe(first.jobId);
    expect({ ...second, jobId: first.jobId }).toEqual(first);

    await screen.findByRole("heading", { name: "Flash failed" });
    fireEvent.click(button("Change settings"));
    expect(await screen.findByRole("heading", { name: "Storage" })).toBeTruthy();
  });

  it("says nothing was written when the job failed before opening the card", async () => {
    await writeLocalImage(() => {
      backend.emit("flasher:flash-progress", { phase: "decompressing", bytes_processed: 1, total_bytes: 10, percent: 10, speed_bps: 1 });
      throw "The elevated helper was refused: authorisation failed";
    });
    expect(await screen.findByRole("heading", { name: "Flash failed" })).toBeTruthy();
    expect(screen.getByText("Something went wrong before the write started. Nothing was written to the SD card.")).toBeTruthy();
    expect(screen.queryByText(/partly written/)).toBeNull();
  });

  it("says why Show diagnostics opened nothing", async () => {
    await writeLocalImage(() => {
      throw "x";
    });
    backend.on("reveal_event_log", () => {
      throw "No file manager answered";
    });
    await screen.findByRole("heading", { name: "Flash failed" });
    await act(async () => fireEvent.click(button("Show diagnostics")));
    expect(await screen.findByText("Couldn't open the diagnostics folder: No file manager answered")).toBeTruthy();
  });

  it("shows the success screen with the finder for the written hostname", async () => {
    await writeLocalImage(() => ({ skipped: "no network" }));
    expect(await screen.findByRole("heading", { name: "Card ready" })).toBeTruthy();
    expect(screen.getByText("A few more steps and hawk is flying.")).toBeTruthy();
    expect(screen.getByText("Looking for hawk…")).toBeTruthy();
    await waitFor(() => expect(backend.callsOf("probe_device").map((c) => c.url)).toEqual(["http://hawk.local", "http://10.42.0.1"]));
  });
});
