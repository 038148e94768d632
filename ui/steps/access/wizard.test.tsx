import { describe, expect, it } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import type { Settings } from "../../bridge/types";
import { renderWizard, type Wizard } from "../../testing/renderWizard";

let backend: Wizard["backend"];

const KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 me@box";

function start(stored: Partial<Settings>, extra: Record<string, unknown> = {}) {
  const app = renderWizard({ useLocalImage: true, localImagePath: "/img/a.img", ...stored }, { list_boards: [], ...extra });
  backend = app.backend;
  return app;
}
async function toAccess() {
  await waitFor(() => expect(backend.listening("debug://request")).toBe(1));
  await act(async () => backend.emit("debug://request", { id: 1, request: { action: "goto", page: "access" } }));
  return screen.findByRole("heading", { name: "Access" });
}

const patches = () => backend.callsOf("update_settings").map((c) => c.patch);

describe("the Access step in the wizard", () => {
  it("rebuilds the key servers from the settings when encryption is turned on and tests them quietly", async () => {
    const app = start(
      { tangUrls: ["http://t1:7500", "http://t2:7500"] },
      { fetch_tang_adv: ({ url }: Record<string, unknown>) => (url === "http://t1:7500" ? Promise.resolve("adv1") : Promise.reject("refused")) },
    );
    await toAccess();
    fireEvent.click(screen.getByRole("switch", { name: "Disk encryption" }));
    expect(await screen.findByRole("img", { name: "Reachable" })).toBeTruthy();
    expect((screen.getByLabelText("Tang server 2") as HTMLInputElement).value).toBe("http://t2:7500");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(backend.callsOf("fetch_tang_adv")).toEqual([{ url: "http://t1:7500" }, { url: "http://t2:7500" }]);

    fireEvent.click(screen.getByRole("button", { name: "Remove server 2" }));
    await waitFor(() => expect(app.stored().tangUrls).toEqual(["http://t1:7500"]));
    fireEvent.click(screen.getByRole("button", { name: "I've saved it elsewhere" }));
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    expect(await screen.findByRole("heading", { name: "Storage" })).toBeTruthy();

    // Off and on again: the same recovery key must be confirmed again.
    await act(async () => backend.emit("debug://request", { id: 2, request: { action: "goto", page: "access" } }));
    const key = (await screen.findByLabelText("Recovery key")).textContent;
    expect(key).toMatch(/^[0-9a-f]{48}$/);
    fireEvent.click(screen.getByRole("switch", { name: "Disk encryption" }));
    await waitFor(() => expect(screen.queryByLabelText("Recovery key")).toBeNull());
    fireEvent.click(screen.getByRole("switch", { name: "Disk encryption" }));
    expect((await screen.findByLabelText("Recovery key")).textContent).toBe(key);
    expect(screen.getByRole("button", { name: "I've saved it elsewhere" })).toBeTruthy();
    expect(patches()).toContainEqual({ encryption: false });
  });

  it("stores the key, fight mode and a key file through the settings", async () => {
    const app = start(
      { authKeyWrittenTo: { hostname: "d1", at: "2026-01-01T00:00:00Z" }, authKey: "tskey-auth-old" },
      { "plugin:dialog|open": "/home/me/.ssh/id.pub", read_public_key: KEY },
    );
    await toAccess();
    expect(document.getElementById("auth-key-reused")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("API token or pre-auth key"), { target: { value: "tskey-auth-new" } });
    fireEvent.click(screen.getByRole("switch", { name: "Fight mode" }));
    expect(patches()).toEqual([
      { authKey: "tskey-auth-new", authKeyWrittenTo: null },
      { fightMode: true, remoteAccess: true },
    ]);

    fireEvent.click(screen.getByRole("button", { name: /Advanced/ }));
    fireEvent.click(screen.getByRole("button", { name: "SSH key" }));
    fireEvent.click(await screen.findByRole("button", { name: "Choose file…" }));
    await waitFor(() => expect(app.stored().authorizedKey).toBe(KEY));
    expect(backend.callsOf("plugin:dialog|open")[0]).toEqual({
      options: { multiple: false, directory: false, filters: [{ name: "SSH public key", extensions: ["pub"] }] },
    });
    expect(backend.callsOf("read_public_key")).toEqual([{ path: "/home/me/.ssh/id.pub" }]);
    expect((screen.getByLabelText("Public key", { selector: "input" }) as HTMLInputElement).value).toBe(KEY);
  });
});
