import { describe, expect, it, vi } from "vitest";
import { runDebugAction, type DebugHandle, type DebugView } from "./actions";

const view: DebugView = {
  page: "os", boards: ["rock-5b", "rpi"], board: "rock-5b", sourceKind: "vexmora", versions: ["0.4.0"],
  version: "0.4.0", hostname: "vexmora-01", ssid: "home", noWifi: false, wifiPasswordSet: true,
  remoteAccess: true, authKeySet: true, sshMode: "disabled", devicePasswordSet: false, encryption: false,
  fightMode: false, disks: [], disk: "", problems: ["Insert an SD card"], canFlash: false,
  status: "Configure your device", progress: { phase: "idle" }, writing: false, written: false, error: null,
};

function handle(extra: Partial<DebugView> = {}): DebugHandle {
  return {
    view: { ...view, ...extra }, setConsent: vi.fn(), goTo: vi.fn(), pickBoard: vi.fn(), selectVersion: vi.fn(),
    chooseTarget: vi.fn(), setText: vi.fn(), setSwitch: vi.fn(), setSshMode: vi.fn(), startWrite: vi.fn(() => true), cancelWrite: vi.fn(),
  };
}

const actionList = "action must be one of: state, consent, goto, set, flash, cancel";

describe("debug actions", () => {
  it.each<[unknown, object]>([
    [{ action: "set" }, { ok: false, reason: "set needs at least one setting" }],
    [{ action: "set", hostname: 5, noWifi: "yes" }, { ok: false, reason: "hostname must be text; noWifi must be true or false" }],
    [{ action: "set", disk: "/dev/sdz" }, { ok: false, reason: "disk must be one of the offered cards: none" }],
    [{ action: "set", board: "x", sshMode: "open", colour: 1 }, { ok: false, reason: "board must be one of: rock-5b, rpi; sshMode must be one of: key-only, password, disabled; unknown setting colour" }],
    [{ action: "goto", page: "write" }, { ok: false, reason: "page must be one of: os, network, access, storage, devices, cloud" }],
    [{ action: "consent", share: "yes" }, { ok: false, reason: "consent needs share: true or false" }],
    [{ action: "flash" }, { ok: false, reason: "Not ready to write", problems: ["Insert an SD card"] }],
    [{ action: "cancel" }, { ok: false, reason: "Nothing is being written" }],
    [{ action: "dance" }, { ok: false, reason: actionList }],
    [5, { ok: false, reason: actionList }],
    ["state", { ok: false, reason: actionList }],
    [[{ action: "state" }], { ok: false, reason: actionList }],
  ])("%j is refused and changes nothing", (request, answer) => {
    const h = handle();
    expect(runDebugAction(request, h)).toEqual(answer);
    for (const fn of Object.values(h)) if (typeof fn === "function") expect(fn).not.toHaveBeenCalled();
  });

  it("textSize is not an action", () => {
    expect(runDebugAction({ action: "textSize", percent: 200 }, handle())).toEqual({ ok: false, reason: actionList });
    expect(document.documentElement.style.fontSize).toBe("");
  });

  it("a null request answers with the error's message", () => {
    const answer = runDebugAction(null, handle());
    expect(answer.ok).toBe(false);
    expect(answer.reason).toMatch(/null/);
  });

  it("state carries the view at the top level", () => {
    expect(runDebugAction({ action: "state" }, handle())).toEqual({ ok: true, ...view });
  });

  it("set checks against the view from before the request and applies in order", () => {
    const h = handle();
    expect(runDebugAction({ action: "set", board: "rpi", version: "0.9.0" }, h)).toEqual({ ok: false, reason: "version must be one of: 0.4.0" });
    expect(h.pickBoard).not.toHaveBeenCalled();
    const answer = runDebugAction({ action: "set", sshMode: "password", authKey: "k", fightMode: true, board: "rpi" }, h);
    expect(answer).toEqual({ ok: true, applied: ["sshMode", "authKey", "fightMode", "board"] });
    expect(h.setSshMode).toHaveBeenCalledWith("password");
    expect(h.setText).toHaveBeenCalledWith("authKey", "k");
    expect(h.setSwitch).toHaveBeenCalledWith("fightMode", true);
    expect(h.pickBoard).toHaveBeenCalledWith("rpi");
  });

  it("goto, flash and cancel while a card is being written", () => {
    const h = handle({ writing: true, canFlash: true, problems: [] });
    expect(runDebugAction({ action: "goto", page: "os" }, h)).toEqual({ ok: false, reason: "A card is being written; cancel it first" });
    // Only one write at a time: a second flash is refused and starts nothing.
    expect(runDebugAction({ action: "flash" }, h)).toEqual({ ok: false, reason: "A card is being written; cancel it first" });
    expect(h.startWrite).not.toHaveBeenCalled();
    expect(runDebugAction({ action: "cancel" }, h)).toEqual({ ok: true });
    expect(h.cancelWrite).toHaveBeenCalledTimes(1);
    const idle = handle({ canFlash: true, problems: [] });
    expect(runDebugAction({ action: "flash" }, idle)).toEqual({ ok: true });
    expect(idle.startWrite).toHaveBeenCalledTimes(1);
    // A write started by an earlier request in the same turn, before the view shows it.
    vi.mocked(idle.startWrite).mockReturnValueOnce(false);
    expect(runDebugAction({ action: "flash" }, idle)).toEqual({ ok: false, reason: "A card is being written; cancel it first" });
    expect(runDebugAction({ action: "goto", page: "cloud" }, idle)).toEqual({ ok: true });
    expect(idle.goTo).toHaveBeenCalledWith("cloud");
    expect(runDebugAction({ action: "consent", share: false }, idle)).toEqual({ ok: true });
    expect(idle.setConsent).toHaveBeenCalledWith(false);
  });
});
