import { describe, expect, it } from "vitest";
import type { Board, Release } from "../../bridge/types";
import { chosenRelease, imageStatusLine, osIssues, supportsEncryption } from "./rules";

const board = (id: string, detail: string, extra: Partial<Board> = {}): Board => ({
  id, name: id, maker: "Radxa", detail, builtinWifi: true, beta: false, tested: true, ...extra,
});
const release = (version: string, prerelease = false): Release => ({
  version, prerelease, created_at: "2026-01-01T00:00:00Z",
  image: { filename: `v${version}.img.xz`, extension: "xz", size: 1, uncompressed_size: null, download_url: `https://d/${version}`, checksum_url: "c" },
});

describe("releases and version gates", () => {
  it("picks the chosen version, else the first stable, else the first", () => {
    const list = [release("0.5.0-beta.1", true), release("0.4.0"), release("0.3.0")];
    expect(chosenRelease(list, null)?.version).toBe("0.4.0");
    expect(chosenRelease(list, "0.3.0")?.version).toBe("0.3.0");
    expect(chosenRelease(list, "9.9.9")?.version).toBe("0.4.0");
    expect(chosenRelease([release("1.0.0-rc.1", true), release("1.0.0-rc.2", true)], null)?.version).toBe("1.0.0-rc.1");
    expect(chosenRelease([], null)).toBeNull();
  });

  it.each([
    ["0.3.6-0", true], ["0.3.6-alpha", true], ["0.3.6-beta.1", true], ["0.3.6", true], ["v0.3.7", true],
    [" 0.4.0+build ", true], ["0.3.5", false], ["0.3.5-rc.1", false], ["0.3", false], ["", false], ["vv0.4.0", false],
  ])("supportsEncryption(%j) is %s", (version, ok) => expect(supportsEncryption(version)).toBe(ok));

  it("status line of the background download", () => {
    const progress = { downloaded_bytes: 5, total_bytes: 10, percent: 100.4, speed_bps: 1 };
    const image = { image_path: "/c/i.img.xz", checksum: "ab", cached: false };
    expect(imageStatusLine({ wanted: false, download: { status: "pending" }, unpacking: false, progress })).toBeNull();
    expect(imageStatusLine({ wanted: true, download: { status: "pending" }, unpacking: false, progress: null })).toBe("Downloading in the background…");
    expect(imageStatusLine({ wanted: true, download: { status: "pending" }, unpacking: false, progress: { ...progress, total_bytes: 0 } })).toBe("Downloading in the background…");
    expect(imageStatusLine({ wanted: true, download: { status: "pending" }, unpacking: false, progress })).toBe("Downloading in the background… 100%");
    expect(imageStatusLine({ wanted: true, download: { status: "error" }, unpacking: false, progress })).toBe("Download failed — it retries when you write the card.");
    expect(imageStatusLine({ wanted: true, download: { status: "success", data: image }, unpacking: true, progress })).toBe("Downloaded — unpacking in the background…");
    expect(imageStatusLine({ wanted: true, download: { status: "success", data: { ...image, cached: true } }, unpacking: false, progress })).toBe("Already on this computer — nothing to download.");
    expect(imageStatusLine({ wanted: true, download: { status: "success", data: image }, unpacking: false, progress })).toBe("Downloaded — ready to write.");
  });

  it("operating system issues", () => {
    const base = { sourceKind: "vexmora" as const, localImagePath: null, boards: [board("rock-5b", "RK3588")], chosenBoard: null, activeMaker: null, release: null, releasesLoading: false, pickFile: () => {} };
    const messages = (extra: object) => osIssues({ ...base, ...extra }).map((i) => i.message);
    expect(messages({})).toEqual(["Choose the board this card is for"]);
    expect(messages({ activeMaker: "Radxa", boards: [board("a", ""), board("b", "")] })).toEqual(["Choose the Radxa model"]);
    expect(messages({ chosenBoard: base.boards[0], releasesLoading: true })).toEqual(["Wait for the Vexmora OS releases to load"]);
    expect(messages({ chosenBoard: base.boards[0] })).toEqual(["Vexmora OS isn't available right now — choose a local image file instead"]);
    expect(messages({ chosenBoard: base.boards[0], release: release("0.4.0") })).toEqual([]);
    expect(messages({ sourceKind: "local" })).toEqual(["Choose the image file to write"]);
    expect(messages({ sourceKind: "local", localImagePath: "C:\\x.img" })).toEqual([]);
  });
});

