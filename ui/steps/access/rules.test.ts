import { describe, expect, it } from "vitest";
import { encryptionReady, fightNeedsRemote, needsHeadscaleUser } from "./rules";

describe("access readiness rules", () => {
  const tested = { url: "http://t", adv: "adv" };
  const untested = { url: "http://u", adv: " " };
  const blank = { url: " ", adv: "" };

  it.each([
    { rows: [blank], cloud: false, threshold: 1, ready: false },
    { rows: [blank], cloud: true, threshold: 1, ready: true },
    { rows: [tested, blank], cloud: false, threshold: 1, ready: true },
    { rows: [tested, untested], cloud: true, threshold: 1, ready: false },
    { rows: [tested], cloud: true, threshold: 2, ready: true },
    { rows: [tested], cloud: true, threshold: 3, ready: false },
    { rows: [tested], cloud: false, threshold: 0, ready: false },
  ])("encryptionReady %#", ({ rows, cloud, threshold, ready }) => {
    expect(encryptionReady({ rows, cloud, threshold })).toBe(ready);
  });

  it.each([
    { fightMode: false, selfHosted: false, effectiveKey: "", controlServer: "", rejoins: false, needs: false },
    { fightMode: true, selfHosted: false, effectiveKey: "", controlServer: "", rejoins: false, needs: true },
    { fightMode: true, selfHosted: false, effectiveKey: "", controlServer: "", rejoins: true, needs: false },
    { fightMode: true, selfHosted: false, effectiveKey: "tskey-auth-1", controlServer: "ignored", rejoins: false, needs: false },
    { fightMode: true, selfHosted: true, effectiveKey: "k", controlServer: " ", rejoins: false, needs: true },
    { fightMode: true, selfHosted: true, effectiveKey: "k", controlServer: "http://", rejoins: false, needs: true },
    { fightMode: true, selfHosted: true, effectiveKey: "k", controlServer: "https://hs", rejoins: false, needs: false },
  ])("fightNeedsRemote %#", ({ needs, ...input }) => {
    expect(fightNeedsRemote(input)).toBe(needs);
  });

  it("needs a Headscale user only for a Headscale API key", () => {
    expect(needsHeadscaleUser(true, " hskey-api-x", " ")).toBe(true);
    expect(needsHeadscaleUser(true, "hskey-auth-x", "")).toBe(false);
    expect(needsHeadscaleUser(false, "hskey-api-x", "")).toBe(false);
    expect(needsHeadscaleUser(true, "hskey-api-x", "pilot")).toBe(false);
  });
});
