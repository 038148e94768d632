// Through the whole wizard on the fake backend: Cancel stops the write before its next step, one write
// at a time, and nothing the user types is lost or refused silently.
import { describe, expect, it } from "vitest";
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import type { Settings } from "../bridge/types";
import { renderWizard, type Wizard } from "../testing/renderWizard";

// A card that needs every step of the write: cloud session check, image, key set, key minting, enrolment, flash.
const everyStep: Partial<Settings> = {
  board: "rpi",
  hostname: "hawk",
  encryption: true,
  tangCloud: true,
  authKey: "tskey-api-xyz",
  sshMode: "disabled",
};
const sequence = ["cloud_list_cards", "download_image", "cloud_create_keyset", "mint_auth_key", "cloud_provision_device", "flash_image"];
const answers: Record<string, unknown> = {
  cloud_account: "me@example.com",
  cloud_list_cards: [],
  download_image: { image_path: "/cache/vexmora-v0.5.0.img.xz", checksum: "ab", cached: false },
  cloud_create_keyset: { id: "ks1", url: "https://cloud/tang/ks1", advertisement: { payload: "p" } },
  mint_auth_key: "tskey-auth-minted",
  cloud_provision_device: { issuer: "https://cloud", token: "t" },
};

// Holds one command's answer until the test lets it go.
function gate() {
  let release: (fail?: unknown) => void = () => {};
  const handler = () =>
    new Promise((resolve, reject) => {
      release = (fail?: unknown) => (fail === undefined ? resolve(answers[current] ?? { added: "1.2.0" }) : reject(fail));
    });
  let current = "";
  return { handler: (cmd: string) => ((current = cmd), handler), release: (fail?: unknown) => release(fail) };
}

async function toStorage(app: Wizard) {
  await app.ready();
  // The recovery key is confirmed on the Access step.
  await app.ask({ action: "goto", page: "access" });
  fireEvent.click(await screen.findByRole("button", { name: "I've saved it elsewhere" }));
  await app.ask({ action: "goto", page: "storage" });
  await waitFor(async () => expect((await app.state()).canFlash).toBe(true));
}

// A write that has reached the flash command, whose answer the test holds.
async function heldAtTheFlash() {
  const held = gate();
  const app = renderWizard(everyStep, { ...answers, flash_image: held.handler("flash_image") });
  await toStorage(app);
  await app.ask({ action: "flash" });
  await waitFor(() => expect(app.backend.callsOf("flash_image")).toHaveLength(1));
  return { held, app };
}

const sent = (app: Wizard) => app.backend.calls.map((c) => c.cmd).filter((cmd) => sequence.includes(cmd));

describe("Cancel during the write", () => {
  it.each([
    ["the cloud session check", "cloud_list_cards", []],
    ["the download", "download_image", []],
    ["the cloud key set", "cloud_create_keyset", ["A Vexmora Cloud key set was made for hawk."]],
    ["the key minting", "mint_auth_key", ["A Vexmora Cloud key set was made for hawk.", "A one-time tailnet key was made; it goes unused."]],
    ["the cloud enrolment", "cloud_provision_device", [
      "A Vexmora Cloud key set was made for hawk.", "A one-time tailnet key was made; it goes unused.", "hawk was enrolled in Vexmora Cloud.",
    ]],
  ])("pressed during %s: no later command is sent and the screen says what was done", async (_name, step, done) => {
    const held = gate();
    const app = renderWizard(everyStep, { ...answers, [step]: held.handler(step) });
    await toStorage(app);
    expect(await app.ask({ action: "flash" })).toEqual({ ok: true });
    await waitFor(() => expect(sent(app)).toContain(step));
    fireEvent.click(await screen.findByRole("button", { name: "Cancel" }));
    expect(app.backend.callsOf("cancel_flash")).toHaveLength(1);
    // The step finishes anyway (the backend had nothing to stop): the page starts nothing after it.
    await act(async () => held.release());
    expect(await screen.findByRole("heading", { name: "Stopped" })).toBeTruthy();
    // The background download is the page's own job, started when the release was settled, not a step after the cancel.
    const later = sequence.slice(sequence.indexOf(step) + 1).filter((cmd) => cmd !== "download_image");
    for (const cmd of later) expect(app.backend.callsOf(cmd)).toEqual([]);
    expect(screen.getByText("You cancelled before the write started. Nothing was written to the SD card.")).toBeTruthy();
    const lines = screen.queryByTestId("done-before-stop");
    expect(lines ? within(lines).getAllByRole("listitem").map((li) => li.textContent) : []).toEqual(done);
    expect(await app.state()).toMatchObject({ status: "Write stopped", writing: false, written: false });
  });

  it("pressed during the flash: the backend's stop ends the write, and a card it had begun writing is reported", async () => {
    const { held, app } = await heldAtTheFlash();
    expect(sent(app).sort()).toEqual([...sequence].sort());
    expect(await app.ask({ action: "cancel" })).toEqual({ ok: true });
    // The job's start may have lowered the flags after that cancel: its first report asks again, once.
    const progress = { phase: "writing", bytes_processed: 1, total_bytes: 4, percent: 25, speed_bps: 1 };
    await act(async () => app.backend.emit("flasher:flash-progress", progress));
    await act(async () => app.backend.emit("flasher:flash-progress", { ...progress, bytes_processed: 2 }));
    expect(app.backend.callsOf("cancel_flash")).toHaveLength(2);
    await act(async () => held.release("Flash cancelled"));
    expect(await screen.findByRole("heading", { name: "Stopped" })).toBeTruthy();
    expect(screen.getByText("You cancelled the write. The card is partly written and won't boot, so flash it again before using it.")).toBeTruthy();
    expect(within(screen.getByTestId("done-before-stop")).getAllByRole("listitem")).toHaveLength(3);
  });

  it("pressed while the write is only announced: the helper never opened the card, and the screen says so", async () => {
    const { held, app } = await heldAtTheFlash();
    // The job's own start of the writing phase, sent before the elevation prompt is answered.
    await act(async () => app.backend.emit("flasher:flash-progress", { phase: "writing", bytes_processed: 0, total_bytes: 4, percent: 0, speed_bps: 0 }));
    expect(await app.ask({ action: "cancel" })).toEqual({ ok: true });
    await act(async () => held.release("Flash cancelled"));
    expect(await screen.findByRole("heading", { name: "Stopped" })).toBeTruthy();
    expect(screen.getByText("You cancelled before the write started. Nothing was written to the SD card.")).toBeTruthy();
  });
});

describe("one write at a time", () => {
  it("a second flash request arriving with the first is refused and changes nothing", async () => {
    const app = renderWizard({ board: "rpi", useLocalImage: true, localImagePath: "/img/a.img", sshMode: "disabled" }, { flash_image: () => new Promise(() => {}) });
    await app.ready();
    await app.ask({ action: "goto", page: "storage" });
    await waitFor(async () => expect((await app.state()).canFlash).toBe(true));
    await act(async () => {
      app.backend.emit("debug://request", { id: "a", request: { action: "flash" } });
      app.backend.emit("debug://request", { id: "b", request: { action: "flash" } });
    });
    const reply = (id: string) => app.backend.callsOf("debug_reply").find((r) => r.id === id)!.result;
    expect(reply("a")).toEqual({ ok: true });
    expect(reply("b")).toEqual({ ok: false, reason: "A card is being written; cancel it first" });
    await waitFor(() => expect(app.backend.callsOf("flash_image")).toHaveLength(1));
    expect(await app.state()).toMatchObject({ page: "write", writing: true });
    expect(await app.ask({ action: "flash" })).toEqual({ ok: false, reason: "A card is being written; cancel it first" });
    expect(app.backend.callsOf("flash_image")).toHaveLength(1);
  });
});

describe("the Advanced fold while typing", () => {
  // Key by key, as a user types: each key adds to what the field shows, and the page gets a turn between keys.
  const typeEach = async (field: () => HTMLInputElement, text: string) => {
    for (const key of text) {
      fireEvent.change(field(), { target: { value: field().value + key } });
      await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    }
  };

  it("keeps the fold that opened by itself open through a long password", async () => {
    const app = renderWizard({ useLocalImage: true, localImagePath: "/img/a.img", fightMode: true, remoteAccess: true, authKey: "tskey-auth-1", sshMode: "password" });
    await app.ready();
    await app.ask({ action: "goto", page: "access" });
    const fold = await screen.findByRole("button", { name: /Advanced/ });
    expect(fold.getAttribute("aria-expanded")).toBe("true");
    const password = "correct-horse-battery-staple";
    await typeEach(() => document.getElementById("device-password") as HTMLInputElement, password);
    expect(fold.getAttribute("aria-expanded")).toBe("true");
    expect((document.getElementById("device-password") as HTMLInputElement).value).toBe(password);
    await waitFor(() => expect(app.stored().devicePassword).toBe(password));
    // The user closes it once it is fine.
    fireEvent.click(fold);
    expect(fold.getAttribute("aria-expanded")).toBe("false");
  });

  it("keeps it open through a full key typed into the empty field", async () => {
    const key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGx me@laptop";
    const app = renderWizard({ useLocalImage: true, localImagePath: "/img/a.img", fightMode: true, remoteAccess: true, authKey: "tskey-auth-1", sshMode: "key-only" });
    await app.ready();
    await app.ask({ action: "goto", page: "access" });
    const fold = await screen.findByRole("button", { name: /Advanced/ });
    expect(fold.getAttribute("aria-expanded")).toBe("true");
    await typeEach(() => screen.getByLabelText("Public key", { selector: "input" }) as HTMLInputElement, key);
    expect(fold.getAttribute("aria-expanded")).toBe("true");
    expect((screen.getByLabelText("Public key", { selector: "input" }) as HTMLInputElement).value).toBe(key);
    await waitFor(() => expect(app.stored().authorizedKey).toBe(key));
  });
});

describe("the problem list and the focus", () => {
  it("takes the focus at a blocked attempt only, not when it comes back while the user retypes", async () => {
    const app = renderWizard({ board: "rpi" });
    await app.ready();
    await app.ask({ action: "goto", page: "network" });
    const hostname = (await screen.findByLabelText("Hostname")) as HTMLInputElement;
    fireEvent.change(hostname, { target: { value: "" } });
    await waitFor(() => expect(hostname.value).toBe(""));
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    expect(document.activeElement).toBe(screen.getByTestId("step-problems"));

    hostname.focus();
    fireEvent.change(hostname, { target: { value: "falcon" } });
    await waitFor(() => expect(screen.queryByTestId("step-problems")).toBeNull());
    fireEvent.change(hostname, { target: { value: "Falcon" } });
    expect(await screen.findByTestId("step-problems")).toBeTruthy();
    await act(() => new Promise((resolve) => setTimeout(resolve, 50)));
    expect(document.activeElement).toBe(hostname);

    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    expect(document.activeElement).toBe(screen.getByTestId("step-problems"));
  });
});

describe("the unlock threshold", () => {
  it("refuses a fraction where it is typed and stores whole numbers", async () => {
    const app = renderWizard(
      { useLocalImage: true, localImagePath: "/img/a.img", encryption: true, tangCloud: true, tangUrls: ["http://t1:7500"] },
      { cloud_account: "me@example.com", fetch_tang_adv: "adv1" },
    );
    await app.ready();
    await app.ask({ action: "goto", page: "access" });
    const field = (await screen.findByLabelText("Unlock with")) as HTMLInputElement;
    fireEvent.change(field, { target: { value: "1.5" } });
    expect(screen.getByText("Enter a whole number from 1 to 2.")).toBeTruthy();
    expect(field.getAttribute("aria-invalid")).toBe("true");
    expect(app.patches().some((p) => "tangThreshold" in (p as object))).toBe(false);
    fireEvent.change(field, { target: { value: "2" } });
    expect(screen.queryByText("Enter a whole number from 1 to 2.")).toBeNull();
    await waitFor(() => expect(app.stored().tangThreshold).toBe(2));
    expect(app.patches().filter((p) => "tangThreshold" in (p as object))).toEqual([{ tangThreshold: 2 }]);
  });
});

describe("the summary's vexmorad row", () => {
  it("asks the daemon check with the release image's file name", async () => {
    const app = renderWizard(
      { board: "rock-5b" },
      { prepare_vexmorad: ({ image }: Record<string, unknown>) => (image === "vexmora-v0.4.0.img.xz" ? { added: "1.2.0" } : "builtIn") },
    );
    await app.ready();
    await app.ask({ action: "goto", page: "storage" });
    const row = await waitFor(() => {
      const found = screen.getAllByTestId("summary-row").find((r) => r.firstChild!.textContent === "vexmorad")!;
      expect(found.textContent).toContain("1.2.0 · installs on first boot if newer");
      return found;
    });
    expect(row).toBeTruthy();
    expect(app.backend.callsOf("prepare_vexmorad")).toContainEqual({ image: "vexmora-v0.4.0.img.xz" });
    expect(app.backend.callsOf("prepare_vexmorad")).not.toContainEqual({ image: "0.4.0" });
  });
});
