// The one harness of the wizard tests: the whole page on the fake backend, driven by clicks or debug requests.
import { afterEach, expect } from "vitest";
import { act, cleanup, render, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { useState, type ReactElement } from "react";
import { createQueryClient } from "../bridge/queries";
import type { Settings } from "../bridge/types";
import { FlasherApp } from "../wizard/FlasherApp";
import { installFakeBackend, type FakeBackend } from "./fakeBackend";
import { storedSettings, wizardAnswers } from "./fixtures";

let installed: FakeBackend | undefined;
afterEach(() => {
  cleanup();
  installed?.uninstall();
  installed = undefined;
});

export interface Wizard {
  backend: FakeBackend;
  // The settings file as the backend holds it now.
  stored: () => Settings;
  // Sends a debug request and returns the page's answer.
  ask: (request: unknown) => Promise<Record<string, unknown>>;
  state: () => Promise<Record<string, unknown>>;
  // Waits until the debug listener is registered.
  ready: () => Promise<void>;
  // The settings patches sent so far.
  patches: () => unknown[];
}

let nextId = 1;

// The wizard with the stored settings (diagnostics already answered unless `telemetry` is given) and the usual answers.
export function renderWizard(stored: Partial<Settings> = {}, answers: Record<string, unknown> = {}): Wizard {
  let settings = storedSettings(stored);
  const backend = installFakeBackend({
    read_settings: () => settings,
    update_settings: ({ patch }: Record<string, unknown>) => (settings = { ...settings, ...(patch as Partial<Settings>) }),
    ...wizardAnswers(),
    ...answers,
  });
  installed = backend;
  render(
    <QueryClientProvider client={createQueryClient()}>
      <FlasherApp />
    </QueryClientProvider>,
  );
  const ask = async (request: unknown) => {
    const id = nextId++;
    await act(async () => backend.emit("debug://request", { id, request }));
    return backend.callsOf("debug_reply").find((r) => r.id === id)!.result as Record<string, unknown>;
  };
  return {
    backend,
    stored: () => settings,
    ask,
    state: () => ask({ action: "state" }),
    ready: () => waitFor(() => expect(backend.listening("debug://request")).toBe(1)),
    patches: () => backend.callsOf("update_settings").map((c) => c.patch),
  };
}

// One step on its own, on the fake backend: its values held in a state and each change merged in, as the
// wizard does.
export function renderStep<V extends object>(
  initial: V,
  view: (values: V, onChange: (patch: Partial<V>) => void) => ReactElement,
  answers: Record<string, unknown> = {},
) {
  installed?.uninstall();
  const backend = installFakeBackend({ track: null, ...answers });
  installed = backend;
  const seen = { current: initial };
  function Harness() {
    const [values, setValues] = useState(initial);
    seen.current = values;
    return view(values, (patch) => setValues((prev) => ({ ...prev, ...patch })));
  }
  const result = render(
    <QueryClientProvider client={createQueryClient()}>
      <Harness />
    </QueryClientProvider>,
  );
  return { ...result, backend, values: () => seen.current };
}
