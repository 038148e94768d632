import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { UpdateBanner } from "./UpdateBanner";
import { installFakeBackend, type FakeBackend } from "../testing/fakeBackend";

let backend: FakeBackend;
afterEach(() => {
  cleanup();
  backend?.uninstall();
});

describe("update banner", () => {
  it("reports a failed check as no update and shows nothing", async () => {
    backend = installFakeBackend({ "plugin:updater|check": () => { throw "offline"; } });
    const { container } = render(<UpdateBanner suspended={false} />);
    await waitFor(() => expect(backend.callsOf("track")).toEqual([{ event: "update_check", props: { offered: false, version: null } }]));
    expect(container.textContent).toBe("");
  });

  it("counts the download, and on failure offers to try again", async () => {
    let fail: (e: unknown) => void = () => {};
    backend = installFakeBackend({
      "plugin:updater|check": { rid: 3, version: "0.4.0", currentVersion: "0.3.10" },
      "plugin:updater|download_and_install": () => new Promise((_, reject) => (fail = reject)),
    });
    const { rerender } = render(<UpdateBanner suspended={false} />);
    expect(await screen.findByText("v0.4.0")).toBeTruthy();
    expect(backend.callsOf("track")).toEqual([{ event: "update_check", props: { offered: true, version: "0.4.0" } }]);

    rerender(<UpdateBanner suspended={true} />);
    expect(screen.queryByText("v0.4.0")).toBeNull();
    rerender(<UpdateBanner suspended={false} />);

    fireEvent.click(screen.getByRole("button", { name: "Update & restart" }));
    const button = await screen.findByRole("button", { name: "Downloading…" });
    expect((button as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByRole("button", { name: "Later" })).toBeNull();
    await waitFor(() => expect(backend.listening("updater://download/3")).toBe(1));
    act(() => backend.emit("updater://download/3", { event: "Started", data: { contentLength: 200 } }));
    expect(screen.getByRole("button", { name: "Downloading 0%" })).toBeTruthy();
    act(() => backend.emit("updater://download/3", { event: "Progress", data: { chunkLength: 101 } }));
    expect(screen.getByRole("button", { name: "Downloading 51%" })).toBeTruthy();
    // While installing, a write does not hide the banner.
    rerender(<UpdateBanner suspended={true} />);
    expect(screen.getByRole("button", { name: "Downloading 51%" })).toBeTruthy();
    rerender(<UpdateBanner suspended={false} />);

    await act(async () => fail("The update's signature is not valid: bad"));
    expect(await screen.findByText("Update to v0.4.0 failed: The update's signature is not valid: bad")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Try again" })).toBeTruthy();
    expect(backend.callsOf("plugin:process|restart")).toEqual([]);
    const failed = backend.callsOf("track").find((t) => t.event === "update_install")!;
    expect(failed.props).toMatchObject({ version: "0.4.0", outcome: "failed", error: "The update's signature is not valid: bad" });
    expect(typeof (failed.props as { duration_ms: unknown }).duration_ms).toBe("number");

    fireEvent.click(screen.getByRole("button", { name: "Later" }));
    expect(screen.queryByText(/v0\.4\.0/)).toBeNull();
  });
});
