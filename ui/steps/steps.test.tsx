// The three steps inside the wizard: what their controls store and send.
import { describe, expect, it } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import type { Settings } from "../bridge/types";
import { release, rock5a, rock5b, rpi } from "../testing/fixtures";
import { renderWizard, type Wizard } from "../testing/renderWizard";

let backend: Wizard["backend"];

function start(stored: Partial<Settings>, extra: Record<string, unknown> = {}) {
  const app = renderWizard(stored, {
    list_boards: [rpi, rock5a, rock5b],
    list_releases: { releases: [release("0.4.0"), release("0.3.0")], min_card_bytes: 8e9 },
    list_wifi_networks: { current: "home", nearby: ["home", "cafe"], known: ["office", "cafe"], country: null },
    download_image: () => new Promise(() => {}),
    ...extra,
  });
  backend = app.backend;
  return app;
}

describe("wizard steps", () => {
  it("picks maker and model, then a version, which starts the background download", async () => {
    const app = start({});
    fireEvent.click(await screen.findByRole("button", { name: /Radxa/ }));
    fireEvent.click(screen.getByRole("button", { name: /ROCK 5B/ }));
    await waitFor(() => expect(app.stored()).toMatchObject({ board: "rock-5b", noWifi: true }));
    expect(await screen.findByText("Vexmora OS for Radxa ROCK 5B (recommended)")).toBeTruthy();
    expect(backend.callsOf("list_releases")).toEqual([{ channel: null, board: "rock-5b" }]);
    expect(backend.callsOf("download_image")).toEqual([]);
    fireEvent.click(screen.getByRole("combobox", { name: "Vexmora OS version" }));
    fireEvent.click(screen.getByRole("option", { name: /^0\.3\.0/ }));
    expect(await screen.findByText("Downloading in the background…")).toBeTruthy();
    expect(backend.callsOf("download_image")).toEqual([
      { jobId: expect.stringMatching(/^[0-9a-f]{16}$/), downloadUrl: "https://dl/0.3.0", checksumUrl: "https://dl/0.3.0.sha256" },
    ]);
    await act(async () => backend.emit("flasher:download-progress", { downloaded_bytes: 5, total_bytes: 10, percent: 50.4, speed_bps: 1 }));
    expect(screen.getByText("Downloading in the background… 50%")).toBeTruthy();
  });

  it("switching to a local image hides the download's line; switching back shows it without a new download", async () => {
    start(
      { board: "rock-5b", localImagePath: "/home/me/custom.img" },
      { download_image: { image_path: "/cache/vexmora-v0.3.0.img.xz", checksum: "ab", cached: true }, prepare_image: null, "plugin:dialog|open": "/home/me/custom.img" },
    );
    fireEvent.click(await screen.findByRole("combobox", { name: "Vexmora OS version" }));
    fireEvent.click(screen.getByRole("option", { name: /^0\.3\.0/ }));
    expect(await screen.findByText("Already on this computer — nothing to download.")).toBeTruthy();
    expect(backend.callsOf("prepare_image")).toEqual([{ imagePath: "/cache/vexmora-v0.3.0.img.xz" }]);
    fireEvent.click(screen.getByRole("button", { name: /Use custom .img/ }));
    await waitFor(() => expect(screen.queryByTestId("image-status")).toBeNull());
    fireEvent.click(screen.getByRole("button", { name: /Vexmora OS for/ }));
    expect(await screen.findByText("Already on this computer — nothing to download.")).toBeTruthy();
    expect(backend.callsOf("download_image")).toHaveLength(1);
  });

  it("a cancelled file dialog leaves the source kind; a picked file selects it", async () => {
    let path: string | null = null;
    const app = start({ board: "rpi" }, { "plugin:dialog|open": () => path });
    fireEvent.click(await screen.findByRole("button", { name: /Use custom .img/ }));
    await waitFor(() => expect(backend.callsOf("plugin:dialog|open")).toHaveLength(1));
    expect(app.stored().useLocalImage).toBe(false);
    path = "/home/me/custom.img.xz";
    fireEvent.click(screen.getByRole("button", { name: /Use custom .img/ }));
    await waitFor(() => expect(app.stored()).toMatchObject({ useLocalImage: true, localImagePath: path }));
    expect(await screen.findByText("custom.img.xz")).toBeTruthy();
  });

  it("the network step stores what is typed and picked", async () => {
    const app = start({ board: "rpi" });
    expect(await screen.findByText("Vexmora OS for Raspberry Pi (recommended)")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    expect(await screen.findByRole("heading", { name: "Network" })).toBeTruthy();
    const ssid = document.getElementById("ssid") as HTMLInputElement;
    await waitFor(() => expect(ssid.value).toBe("home"));
    fireEvent.click(screen.getByRole("button", { name: "Show suggestions" }));
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["home", "cafe", "office"]);
    fireEvent.click(screen.getByRole("option", { name: "office" }));
    fireEvent.change(document.getElementById("password")!, { target: { value: " pass word " } });
    fireEvent.change(document.getElementById("hostname")!, { target: { value: "falcon-01 " } });
    fireEvent.click(screen.getByRole("button", { name: "This device uses Ethernet or cellular only" }));
    await waitFor(() =>
      expect(app.stored()).toMatchObject({ ssid: "office", wifiPassword: " pass word ", hostname: "falcon-01 ", noWifi: true }),
    );
    expect(backend.callsOf("allow_wifi_names")).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    expect(await screen.findByRole("heading", { name: "Access" })).toBeTruthy();
  });

  it("the storage step lists the card, links the cloud row and goes back", async () => {
    const app = start({ board: "rpi" }, { cloud_account: "me@example.com" });
    await waitFor(() => expect(backend.listening("debug://request")).toBe(1));
    await act(async () => backend.emit("debug://request", { id: 1, request: { action: "goto", page: "storage" } }));
    expect(await screen.findByRole("heading", { name: "Storage" })).toBeTruthy();
    expect(await screen.findByRole("alert")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toContain("Erase SD Card (SD) · 32.0 GB?");
    const link = await screen.findByRole("switch", { name: "Link to Vexmora Cloud" });
    fireEvent.click(link);
    await waitFor(() => expect(app.stored().cloudLink).toBe(false));
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(await screen.findByRole("heading", { name: "Access" })).toBeTruthy();
  });
});
