// Through the whole wizard on the fake backend: what the screens show and poll.
import { describe, expect, it } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { renderWizard } from "../testing/renderWizard";

const pause = (ms: number) => act(() => new Promise((resolve) => setTimeout(resolve, ms)));

describe("menus and lists", () => {
  it("the WiFi suggestions close on Escape and on a press outside, and sit in the flow above the password", async () => {
    const app = renderWizard({ board: "rpi" }, { list_wifi_networks: { current: "home", nearby: ["home", "cafe"], known: [], country: null } });
    await app.ready();
    await app.ask({ action: "goto", page: "network" });
    const toggle = await screen.findByRole("button", { name: "Show suggestions" });
    fireEvent.click(toggle);
    const list = screen.getByRole("listbox");
    expect(list.className).not.toContain("absolute");
    expect(list.compareDocumentPosition(document.getElementById("password")!) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.click(toggle);
    expect(screen.getByRole("listbox")).toBeTruthy();
    fireEvent.mouseDown(screen.getByRole("heading", { name: "Network" }));
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("the version menu closes on Escape and on a press outside", async () => {
    renderWizard({ board: "rock-5b" });
    const button = await screen.findByRole("combobox", { name: "Vexmora OS version" });
    fireEvent.click(button);
    expect(screen.getByRole("listbox", { name: "Vexmora OS version" })).toBeTruthy();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    fireEvent.click(button);
    fireEvent.mouseDown(screen.getByRole("heading", { name: "Operating system" }));
    expect(screen.queryByRole("listbox")).toBeNull();
  });
});

describe("the Storage step's polls", () => {
  it("stop while a fleet view covers the step and run again when it is shown", async () => {
    const app = renderWizard({ board: "rpi", useLocalImage: true, localImagePath: "/img/a.img" });
    await app.ready();
    await app.ask({ action: "goto", page: "storage" });
    await waitFor(() => expect(app.backend.callsOf("list_block_devices").length).toBeGreaterThan(0));
    await app.ask({ action: "goto", page: "devices" });
    const disks = app.backend.callsOf("list_block_devices").length;
    const boards = app.backend.callsOf("list_running_boards").length;
    await pause(2600);
    expect(app.backend.callsOf("list_block_devices")).toHaveLength(disks);
    expect(app.backend.callsOf("list_running_boards")).toHaveLength(boards);
    fireEvent.click(screen.getByRole("button", { name: "Devices" }));
    await waitFor(() => expect(app.backend.callsOf("list_block_devices").length).toBeGreaterThan(disks));
  });
});

describe("the Headscale user", () => {
  it("shows the stored user when the user list fails to load", async () => {
    const app = renderWizard(
      { useLocalImage: true, localImagePath: "/img/a.img", selfHosted: true, controlServer: "https://hs.example", authKey: "hskey-api-1", headscaleUser: "pilot" },
      { headscale_users: () => Promise.reject("Headscale returned 500") },
    );
    await app.ready();
    await app.ask({ action: "goto", page: "access" });
    expect(await screen.findByText("Headscale returned 500")).toBeTruthy();
    const select = screen.getByLabelText("Headscale user") as HTMLSelectElement;
    expect(select.value).toBe("pilot");
    expect(select.selectedOptions[0].textContent).toBe("pilot");
  });
});

describe("the finder's remote line", () => {
  it("follows what the card got: a control server that is not a URL gives it no tailnet settings", async () => {
    const app = renderWizard({
      board: "rpi", useLocalImage: true, localImagePath: "/img/a.img", sshMode: "disabled",
      selfHosted: true, controlServer: "hs.example", authKey: "hskey-auth-1",
    });
    await app.ready();
    await app.ask({ action: "goto", page: "storage" });
    await waitFor(async () => expect((await app.state()).canFlash).toBe(true));
    await app.ask({ action: "flash" });
    expect(await screen.findByRole("heading", { name: "Card ready" })).toBeTruthy();
    expect(app.backend.callsOf("flash_image")[0].tailscale).toBeNull();
    expect(screen.getByText(/Keep this computer on the same network\./)).toBeTruthy();
    expect(screen.queryByText(/from this network or your private one/)).toBeNull();
  });
});

describe("the sidebar", () => {
  it("shows the logo at 24 pixels", async () => {
    renderWizard({});
    const logo = await waitFor(() => document.querySelector('img[src="/vexmora-logo.png"]') as HTMLImageElement);
    expect([logo.width, logo.height]).toEqual([24, 24]);
  });
});

describe("the write's error details", () => {
  it("let a long word break", async () => {
    const app = renderWizard(
      { board: "rpi", useLocalImage: true, localImagePath: "/img/a.img", sshMode: "disabled" },
      { flash_image: () => Promise.reject("x".repeat(300)) },
    );
    await app.ready();
    await app.ask({ action: "goto", page: "storage" });
    await waitFor(async () => expect((await app.state()).canFlash).toBe(true));
    await app.ask({ action: "flash" });
    const word = await screen.findByText("x".repeat(300));
    expect(word.className).toContain("[overflow-wrap:anywhere]");
  });
});
