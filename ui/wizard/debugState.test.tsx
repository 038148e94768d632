import { describe, expect, it } from "vitest";
import { renderWizard } from "../testing/renderWizard";

// What the harness reads of the page: these members and no others, and the six actions.
const members = [
  "page", "boards", "board", "sourceKind", "versions", "version", "hostname", "ssid", "noWifi", "wifiPasswordSet",
  "remoteAccess", "authKeySet", "sshMode", "devicePasswordSet", "encryption", "fightMode", "disks", "disk",
  "problems", "canFlash", "status", "progress", "writing", "written", "error",
];

describe("the page's debug answers", () => {
  it("state carries exactly the view's members, and an unknown action names the six", async () => {
    const app = renderWizard({ board: "rpi" });
    await app.ready();
    expect(Object.keys(await app.state())).toEqual(["ok", ...members]);
    expect(await app.ask({ action: "textSize", percent: 200 })).toEqual({
      ok: false,
      reason: "action must be one of: state, consent, goto, set, flash, cancel",
    });
  });
});
