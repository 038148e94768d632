import { afterEach, describe, expect, it } from "vitest";
import { act, renderHook, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { createQueryClient, useSettings } from "./queries";
import { installFakeBackend, type FakeBackend } from "../testing/fakeBackend";
import { settingsDefaults } from "./types";

let backend: FakeBackend;
afterEach(() => backend?.uninstall());

function twoHooks() {
  const client = createQueryClient();
  const wrapper = ({ children }: { children: ReactNode }) => (
    <QueryClientProvider client={client}>{children}</QueryClientProvider>
  );
  return renderHook(() => ({ a: useSettings(), b: useSettings() }), { wrapper });
}

describe("useSettings", () => {
  it("an update before the settings are loaded yields false and sends nothing", async () => {
    backend = installFakeBackend({ read_settings: () => new Promise(() => {}) });
    const { result } = twoHooks();
    expect(result.current.a.settings).toEqual(settingsDefaults);
    expect(result.current.a.loaded).toBe(false);
    let answer: boolean | undefined;
    await act(async () => { answer = await result.current.a.update({ ssid: "x" }); });
    expect(answer).toBe(false);
    expect(backend.callsOf("update_settings")).toEqual([]);
  });

  it("a patch shows on every screen at once, and stays when storing it fails", async () => {
    const stored = { ...settingsDefaults, tangThreshold: 0, flashedHostnames: ["a"] };
    let fail = false;
    backend = installFakeBackend({
      read_settings: stored,
      update_settings: () => { if (fail) throw "Failed to write settings: disk full"; return stored; },
    });
    const { result } = twoHooks();
    await waitFor(() => expect(result.current.a.loaded).toBe(true));
    expect(result.current.b.settings.tangThreshold).toBe(0);

    let answer: boolean | undefined;
    await act(async () => { answer = await result.current.a.update({ ssid: "home", flashedHostnames: ["b"] }); });
    expect(answer).toBe(true);
    await waitFor(() => expect(result.current.b.settings.ssid).toBe("home"));
    expect(result.current.b.settings.flashedHostnames).toEqual(["b"]);

    fail = true;
    await act(async () => { answer = await result.current.b.update({ noWifi: true }); });
    expect(answer).toBe(false);
    await waitFor(() => expect(result.current.a.settings).toMatchObject({ ssid: "home", noWifi: true }));
    expect(backend.callsOf("update_settings")).toEqual([
      { patch: { ssid: "home", flashedHostnames: ["b"] } },
      { patch: { noWifi: true } },
    ]);
    expect(backend.callsOf("read_settings")).toHaveLength(1);
  });

  it("a failed read leaves the defaults and refuses every update", async () => {
    backend = installFakeBackend({ read_settings: () => { throw "No config directory: gone"; } });
    const { result } = twoHooks();
    await waitFor(() => expect(backend.callsOf("read_settings")).toHaveLength(1));
    await act(async () => {});
    expect(result.current.a.loaded).toBe(false);
    let answer: boolean | undefined;
    await act(async () => { answer = await result.current.a.update({ ssid: "x" }); });
    expect(answer).toBe(false);
    expect(result.current.a.settings).toEqual(settingsDefaults);
  });
});
