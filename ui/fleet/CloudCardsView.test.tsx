import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { createQueryClient, queryKeys } from "../bridge/queries";
import type { CloudCard } from "../bridge/types";
import { installFakeBackend, type FakeBackend } from "../testing/fakeBackend";
import { CloudCardsView, CloudSignInButton, RetireOldCards, cardStateLine, waitForSignIn } from "./CloudCardsView";
import { formatTimestamp } from "../bridge/format";

let backend: FakeBackend;
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  backend?.uninstall();
});

const card = (id: string, label: string, extra: Partial<CloudCard> = {}): CloudCard => ({
  id, label, createdAt: "2026-01-01T10:00:00Z", lostAt: null, lastUnlockAt: null, lastUnlockIp: null, ...extra,
});

function mount(ui: React.ReactNode, answers: Record<string, unknown>): QueryClient {
  backend = installFakeBackend(answers);
  const client = createQueryClient();
  render(<QueryClientProvider client={client}>{ui}</QueryClientProvider>);
  return client;
}

describe("cloud card state lines", () => {
  const t = (s: string) => formatTimestamp(s);
  it.each([
    [{ lostAt: "2026-03-01T00:00:00Z", lastUnlockAt: "2026-02-01T00:00:00Z" }, `Marked lost ${t("2026-03-01T00:00:00Z")} — it can no longer unlock`],
    [{ lastUnlockAt: "2026-02-01T00:00:00Z", lastUnlockIp: "203.0.113.7" }, `Last unlocked ${t("2026-02-01T00:00:00Z")} from 203.0.113.7`],
    [{ lastUnlockAt: "2026-02-01T00:00:00Z", lastUnlockIp: "" }, `Last unlocked ${t("2026-02-01T00:00:00Z")}`],
    [{ lastUnlockAt: "2026-02-01T00:00:00Z" }, `Last unlocked ${t("2026-02-01T00:00:00Z")}`],
    [{}, `Flashed ${t("2026-01-01T10:00:00Z")} — not unlocked yet`],
  ])("%o", (extra, line) => {
    expect(cardStateLine(card("c", "hawk", extra))).toBe(line);
  });
});

describe("CloudCardsView", () => {
  it("checks the sign-in first, with no header buttons", async () => {
    mount(<CloudCardsView />, { cloud_account: () => new Promise(() => {}) });
    expect(await screen.findByText("Checking your Vexmora Cloud sign-in…")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Refresh" })).toBeNull();
  });

  it("signed out: explains and offers the sign-in, not Refresh or Sign out", async () => {
    mount(<CloudCardsView />, { cloud_account: null });
    expect(await screen.findByRole("button", { name: "Sign in with Google" })).toBeTruthy();
    screen.getByText(/Sign in to Vexmora Cloud to see the cards bound to its key server/);
    expect(screen.queryByRole("button", { name: "Refresh" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Sign out" })).toBeNull();
  });

  it.each([
    [[], "No cards use the Vexmora Cloud key server yet. Turn it on under Disk encryption when you flash one."],
    [() => Promise.reject("Signed out of Vexmora Cloud — sign in again."), "Signed out of Vexmora Cloud — sign in again."],
  ])("shows an empty or failed list in the panel (%#)", async (answer, text) => {
    mount(<CloudCardsView />, { cloud_account: "pilot@example.com", cloud_list_cards: answer });
    expect(await screen.findByText(text)).toBeTruthy();
  });

  it("marks a card lost after confirming; Cancel sends nothing; a lost card has no button", async () => {
    let lost = false;
    let fail = false;
    mount(<CloudCardsView />, {
      cloud_account: "pilot@example.com",
      cloud_list_cards: () => [card("k1", "hawk", lost ? { lostAt: "2026-03-01T00:00:00Z" } : {}), card("k0", "owl", { lostAt: "2026-02-01T00:00:00Z", lastUnlockAt: "2026-01-02T00:00:00Z" })],
      cloud_mark_lost: () => (fail ? Promise.reject("could not reach Vexmora Cloud: timed out") : ((lost = true), null)),
    });
    const owl = within((await screen.findByText("owl")).closest("[data-card-id]") as HTMLElement);
    expect(owl.queryByRole("button")).toBeNull();
    owl.getByRole("img", { name: "Lost" });
    const hawk = within(screen.getByText("hawk").closest("[data-card-id]") as HTMLElement);

    fireEvent.click(hawk.getByRole("button", { name: "Mark lost" }));
    fireEvent.click(hawk.getByRole("button", { name: "Cancel" }));
    expect(backend.callsOf("cloud_mark_lost")).toEqual([]);

    fail = true;
    fireEvent.click(hawk.getByRole("button", { name: "Mark lost" }));
    fireEvent.click(hawk.getByRole("button", { name: "Mark lost — can't be undone" }));
    expect((await hawk.findByRole("alert")).textContent).toBe("could not reach Vexmora Cloud: timed out");
    await waitFor(() => expect(backend.callsOf("cloud_list_cards").length).toBe(2));
    hawk.getByRole("button", { name: "Mark lost" });

    fail = false;
    fireEvent.click(hawk.getByRole("button", { name: "Mark lost" }));
    fireEvent.click(hawk.getByRole("button", { name: "Mark lost — can't be undone" }));
    expect(await hawk.findByText(/^Marked lost .* — it can no longer unlock$/)).toBeTruthy();
    expect(backend.callsOf("cloud_mark_lost")).toEqual([{ id: "k1" }, { id: "k1" }]);
    expect(hawk.queryByRole("button")).toBeNull();
  });

  it("signs out, drops the list, and fetches it anew after the next sign-in", async () => {
    const client = mount(<CloudCardsView />, {
      cloud_account: "pilot@example.com",
      cloud_list_cards: [card("k1", "hawk")],
      cloud_sign_out: null,
      cloud_sign_in_start: { token: "tok", authUrl: "https://cloud.example/auth?x=1" },
      "plugin:opener|open_url": null,
      cloud_sign_in_poll: { status: "signedIn", email: "other@example.com" },
    });
    expect(await screen.findByText("hawk")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Sign out" }).getAttribute("title")).toBe("Signed in as pilot@example.com");
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    expect(await screen.findByRole("button", { name: "Sign in with Google" })).toBeTruthy();
    expect(client.getQueryData(queryKeys.cloudCards)).toBeUndefined();

    fireEvent.click(screen.getByRole("button", { name: "Sign in with Google" }));
    expect(await screen.findByText("hawk")).toBeTruthy();
    expect(backend.callsOf("plugin:opener|open_url")).toEqual([{ url: "https://cloud.example/auth?x=1" }]);
    expect(backend.callsOf("cloud_sign_in_poll")).toEqual([{ token: "tok" }]);
    expect(backend.callsOf("cloud_list_cards").length).toBe(2);
    expect(screen.getByRole("button", { name: "Sign out" }).getAttribute("title")).toBe("Signed in as other@example.com");
  });

  it("a failed sign-out keeps the view signed in without a message", async () => {
    mount(<CloudCardsView />, { cloud_account: "pilot@example.com", cloud_list_cards: [], cloud_sign_out: () => Promise.reject("nope") });
    fireEvent.click(await screen.findByRole("button", { name: "Sign out" }));
    await waitFor(() => expect(backend.callsOf("cloud_sign_out").length).toBe(1));
    screen.getByRole("button", { name: "Refresh" });
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("cloud sign-in", () => {
  it("polls every 2000 ms until the backend reports the sign-in", async () => {
    vi.useFakeTimers();
    const answers = [{ status: "pending" }, { status: "pending" }, { status: "signedIn", email: "pilot@example.com" }];
    backend = installFakeBackend({ cloud_sign_in_poll: () => answers.shift() });
    const done = waitForSignIn("tok");
    await vi.advanceTimersByTimeAsync(0);
    expect(backend.callsOf("cloud_sign_in_poll").length).toBe(1);
    await vi.advanceTimersByTimeAsync(1999);
    expect(backend.callsOf("cloud_sign_in_poll").length).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(backend.callsOf("cloud_sign_in_poll").length).toBe(2);
    await vi.advanceTimersByTimeAsync(2000);
    await expect(done).resolves.toBe("pilot@example.com");
  });

  it("waits on an abandoned sign-in until it expires, then shows why", async () => {
    let expired = false;
    const onSignedIn = vi.fn();
    mount(<CloudSignInButton onSignedIn={onSignedIn} />, {
      cloud_sign_in_start: { token: "tok", authUrl: "https://cloud.example/auth" },
      "plugin:opener|open_url": null,
      cloud_sign_in_poll: () => (expired ? Promise.reject("The sign-in expired. Start it again.") : { status: "pending" }),
    });
    vi.useFakeTimers();
    fireEvent.click(screen.getByRole("button", { name: "Sign in with Google" }));
    await act(() => vi.advanceTimersByTimeAsync(4000));
    const waiting = screen.getByRole("button", { name: "Waiting for Google sign-in…" });
    expect(waiting.hasAttribute("disabled")).toBe(true);
    expect(backend.callsOf("cloud_sign_in_poll").length).toBe(3);
    expired = true;
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(screen.getByRole("alert").textContent).toBe("The sign-in expired. Start it again.");
    screen.getByRole("button", { name: "Sign in with Google" });
    expect(onSignedIn).not.toHaveBeenCalled();
  });

  it("runs the follow-up action after a sign-in and fails cleanly when the browser can't open", async () => {
    const onSignedIn = vi.fn();
    const client = mount(<CloudSignInButton size="large" onSignedIn={onSignedIn} />, {
      cloud_sign_in_start: { token: "tok", authUrl: "https://cloud.example/auth" },
      "plugin:opener|open_url": null,
      cloud_sign_in_poll: { status: "signedIn", email: "pilot@example.com" },
    });
    fireEvent.click(screen.getByRole("button", { name: "Sign in with Google" }));
    await waitFor(() => expect(onSignedIn).toHaveBeenCalled());
    expect(client.getQueryData(queryKeys.cloudAccount)).toBe("pilot@example.com");

    backend.on("plugin:opener|open_url", () => Promise.reject(new Error("no browser")));
    fireEvent.click(screen.getByRole("button", { name: "Sign in with Google" }));
    expect((await screen.findByRole("alert")).textContent).toBe("no browser");
    expect(onSignedIn).toHaveBeenCalledTimes(1);
  });
});

describe("RetireOldCards", () => {
  const live = (cards: CloudCard[], lost: Set<string>) => () => cards.map((c) => (lost.has(c.id) ? { ...c, lostAt: "2026-03-01T00:00:00Z" } : c));

  it("with one candidate it is checked and marks it lost, then confirms", async () => {
    const lost = new Set<string>();
    mount(<RetireOldCards hostnames={["hawk", "hawk"]} keptId="new" />, {
      cloud_list_cards: live([card("new", "hawk"), card("old", "hawk", { lastUnlockAt: "2026-02-01T00:00:00Z" })], lost),
      cloud_mark_lost: ({ id }: Record<string, unknown>) => void lost.add(id as string),
    });
    expect(await screen.findByText("Retire hawk's old card")).toBeTruthy();
    expect((screen.getByRole("checkbox", { name: /hawk/ }) as HTMLInputElement).checked).toBe(true);
    screen.getByText(/· last unlocked /);
    fireEvent.click(screen.getByRole("button", { name: "Mark lost" }));
    fireEvent.click(screen.getByRole("button", { name: "Mark lost — can't be undone" }));
    expect(await screen.findByText("hawk's old card is marked lost — it can never unlock again.")).toBeTruthy();
    expect(backend.callsOf("cloud_mark_lost")).toEqual([{ id: "old" }]);
  });

  it("with two candidates nothing is checked; marking one keeps the other in the panel", async () => {
    const lost = new Set<string>();
    mount(<RetireOldCards hostnames={["falcon", "hawk"]} keptId="new" />, {
      cloud_list_cards: live([card("a", "falcon"), card("b", "hawk"), card("new", "hawk"), card("c", "owl")], lost),
      cloud_mark_lost: ({ id }: Record<string, unknown>) => void lost.add(id as string),
    });
    expect(await screen.findByText("Retire falcon's old cards")).toBeTruthy();
    const boxes = screen.getAllByRole("checkbox") as HTMLInputElement[];
    expect(boxes.map((b) => b.checked)).toEqual([false, false]);
    expect(screen.getByRole("button", { name: "Mark lost" }).hasAttribute("disabled")).toBe(true);
    fireEvent.click(boxes[0]);
    fireEvent.click(boxes[1]);
    expect(screen.getByRole("button", { name: "Mark 2 cards lost" })).toBeTruthy();
    fireEvent.click(boxes[1]);
    fireEvent.click(screen.getByRole("button", { name: "Mark lost" }));
    fireEvent.click(screen.getByRole("button", { name: "Mark lost — can't be undone" }));
    await waitFor(() => expect(screen.queryByText("falcon")).toBeNull());
    expect(screen.getByText("Retire falcon's old card")).toBeTruthy();
    expect(backend.callsOf("cloud_mark_lost")).toEqual([{ id: "a" }]);
  });

  it("sends all marks together and shows the first failure", async () => {
    mount(<RetireOldCards hostnames={[" "]} keptId="new" />, {
      cloud_list_cards: [card("a", "unnamed card"), card("b", "unnamed card")],
      cloud_mark_lost: ({ id }: Record<string, unknown>) => (id === "b" ? Promise.reject("Signed out of Vexmora Cloud — sign in again.") : null),
    });
    expect(await screen.findByText("Retire this drone's old cards")).toBeTruthy();
    for (const box of screen.getAllByRole("checkbox")) fireEvent.click(box);
    fireEvent.click(screen.getByRole("button", { name: "Mark 2 cards lost" }));
    fireEvent.click(screen.getByRole("button", { name: "Mark lost — can't be undone" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Signed out of Vexmora Cloud — sign in again.");
    expect(backend.callsOf("cloud_mark_lost")).toEqual([{ id: "a" }, { id: "b" }]);
    await waitFor(() => expect(backend.callsOf("cloud_list_cards").length).toBe(2));
  });

  it("shows nothing without candidates", async () => {
    mount(<RetireOldCards hostnames={["hawk"]} keptId="new" />, { cloud_list_cards: [card("new", "hawk")] });
    await waitFor(() => expect(backend.callsOf("cloud_list_cards").length).toBe(1));
    expect(document.getElementById("retire-cards")).toBeNull();
  });
});
