import { describe, expect, it } from "vitest";
import { boardPhoto, boardPhotos } from "../photos";

describe("board photos", () => {
  it("finds a board photo by id and none for an unknown id", () => {
    expect(Object.keys(boardPhotos)).toHaveLength(28);
    expect(boardPhoto("rpi")).toMatch(/rpi.*\.webp$/);
    expect(boardPhoto("no-such-board")).toBeUndefined();
    expect(boardPhoto("constructor")).toBeUndefined();
  });
});
