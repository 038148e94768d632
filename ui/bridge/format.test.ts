import { describe, expect, it } from "vitest";
import { backupLabel, errorMessage, errorText, formatAgo, formatSize, formatSpeed, formatWhen } from "./format";

describe("formatters", () => {
  it.each([
    [0, "—"],
    [-5, "—"],
    [NaN, "—"],
    [Infinity, "—"],
    ["12" as unknown as number, "—"],
    [999_999_999, "1000 MB"],
    [1_000_000_000, "1.0 GB"],
    [9_960_000_000, "10.0 GB"],
    [10_000_000_000, "10 GB"],
    [31_914_983_424, "32 GB"],
    [4_500_000, "5 MB"],
    [1_000_000, "1 MB"],
    [999_999, "1.0 MB"],
    [400_000, "0.4 MB"],
    [1_000, "< 0.1 MB"],
  ])("formatSize(%s) is %s", (bytes, text) => expect(formatSize(bytes)).toBe(text));

  it("formatSpeed", () => {
    expect(formatSpeed(0)).toBe("");
    expect(formatSpeed(NaN)).toBe("");
    expect(formatSpeed(12_345_678)).toBe("12.3 MB/s");
  });

  it.each([
    [59_000, "just now"],
    [-3_600_000, "just now"],
    [60_000, "1 minute ago"],
    [3 * 3_600_000 + 5, "3 hours ago"],
    [25 * 3_600_000, "1 day ago"],
    [49 * 3_600_000, "2 days ago"],
  ])("formatAgo of an age of %s ms is %s", (age, text) => {
    const now = Date.parse("2026-03-01T12:00:00Z");
    expect(formatAgo(new Date(now - age).toISOString(), now)).toBe(text);
  });

  it("texts that are no date come back unchanged", () => {
    expect(formatAgo("yesterday-ish")).toBe("yesterday-ish");
    expect(formatWhen("soon")).toBe("soon");
    expect(backupLabel({ hostname: "falcon-01", created: "soon" })).toBe("falcon-01 · soon");
  });

  it("error texts: a text as is, an error's message, else the fallback", () => {
    expect(errorText("Flash cancelled", "Flashing failed.")).toBe("Flash cancelled");
    expect(errorText(new Error("boom"), "Flashing failed.")).toBe("boom");
    expect(errorText({ code: 3 }, "Flashing failed.")).toBe("Flashing failed.");
    expect(errorMessage(null)).toBe("Something went wrong.");
  });
});
