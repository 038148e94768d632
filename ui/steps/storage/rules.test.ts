import { describe, expect, it } from "vitest";
import type { Board, DiskInfo } from "../../bridge/types";
import { encryptionIssues } from "../access/rules";
import type { DerivedSettings } from "../access/rules";
import { derivedSettings, withDerived } from "../../testing/fixtures";
import { fitsBoard, pickTarget, type WriteIssueInput, writeIssues } from "./rules";

const board = (id: string, detail: string, extra: Partial<Board> = {}): Board => ({
  id, name: id, maker: "Radxa", detail, builtinWifi: true, beta: false, tested: true, ...extra,
});
const disk = (path: string, size = 32e9): DiskInfo => ({
  path, name: path, size, size_human: "", removable: true, mounted: false, mount_points: [],
});

describe("targets and write issues", () => {
  const rk3588 = board("rock-5b", "RK3588");
  it("a board in flashing mode fits only a board of its SoC family", () => {
    expect(fitsBoard(disk("usb:rk3588"), rk3588)).toBe(true);
    expect(fitsBoard(disk("usb:rk356x"), rk3588)).toBe(false);
    expect(fitsBoard(disk("usb:rk356x"), null)).toBe(true);
    expect(fitsBoard(disk("usb:rk356x"), board("rpi", "BCM2711"))).toBe(false);
    expect(fitsBoard(disk("\\\\.\\PhysicalDrive2"), rk3588)).toBe(true);
  });

  it("chooses the only fitting target and keeps a chosen one while it is there", () => {
    const a = disk("a"), b = disk("b");
    expect(pickTarget([a, b], "")).toBe("");
    expect(pickTarget([a], "")).toBe("a");
    expect(pickTarget([a, b], "b")).toBe("b");
    expect(pickTarget([a], "b")).toBe("a");
  });

  const ready: WriteIssueInput = {
    imageChosen: true, target: "a", fittingCount: 1, board: rk3588, tooSmall: false, settings: derivedSettings(),
    restore: [], goToStep: () => {},
  };
  type Change = Partial<Omit<WriteIssueInput, "settings"> & DerivedSettings>;
  const messages = (extra: Change) => writeIssues(withDerived(ready, extra)).map((i) => i.message);

  it.each<[Change, string[]]>([
    [{}, []],
    [{ imageChosen: false }, ["Pick the operating system to write"]],
    [{ target: "", fittingCount: 2 }, ["Pick where to write"]],
    [{ target: "", fittingCount: 0 }, ["Insert an SD card or connect the board in flashing mode"]],
    [{ target: "", fittingCount: 0, board: board("rpi", "BCM2711") }, ["Insert an SD card"]],
    [{ tooSmall: true }, ["This card is too small for the image — insert a bigger one"]],
    [{ fightMode: true }, ["Fight mode needs Remote access with a pre-auth key — the tailnet is the only way in"]],
    [{ fightMode: true, rejoins: true }, []],
    [{ fightMode: true, effectiveKey: "tskey-auth-1", sshMode: "password", devicePassword: " 12345678901 " },
      ["Fight mode needs an SSH key, a password of 12+ characters, or SSH turned off — the image's default login would stay on"]],
    [{ selfHosted: true, effectiveKey: "hskey-api-abc", effectiveServer: "https://hs" }, ["Pick the Headscale user the drone joins as"]],
    [{ restore: ["Pick the drone whose backup goes on this card"] }, ["Pick the drone whose backup goes on this card"]],
  ])("write issues for %j", (extra, expected) => expect(messages(extra)).toEqual(expected));

  it("encryption issues count the cloud as a key server", () => {
    const enc = (rows: { url: string; adv: string }[], cloud: boolean, threshold: number, saved = true) =>
      encryptionIssues({ on: true, rows, cloud, threshold, recoveryKeySaved: saved });
    expect(enc([{ url: "", adv: "" }], false, 1)).toEqual([{ field: "tang-server-0", message: "Add a key server for disk encryption, or turn on unlock through Vexmora Cloud" }]);
    expect(enc([{ url: "http://a", adv: "{}" }, { url: "http://b", adv: " " }], false, 1)[0]).toEqual({ field: "tang-server-1", message: "Test the connection to your key server" });
    expect(enc([{ url: "http://a", adv: "{}" }], true, 3)[0].message).toBe("Set the key servers needed to unlock between 1 and 2");
    expect(enc([{ url: "", adv: "" }], true, 1, false)).toEqual([{ field: "recovery-key", message: "Save the recovery key — download it, or confirm you saved it elsewhere" }]);
    expect(encryptionIssues({ on: false, rows: [], cloud: false, threshold: 0, recoveryKeySaved: false })).toEqual([]);
  });
});

