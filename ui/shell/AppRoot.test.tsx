import { describe, expect, it } from "vitest";
import { render, screen } from "@testing-library/react";
import { AppRoot } from "./AppRoot";
import { boardPhoto, boardPhotos } from "../photos";

describe("page root", () => {
  it("shows the product name", () => {
    render(<AppRoot />);
    expect(screen.getByRole("heading").textContent).toBe("Vexmora Flasher");
  });

  it("finds a board photo by id and none for an unknown id", () => {
    expect(Object.keys(boardPhotos)).toHaveLength(28);
    expect(boardPhoto("rpi")).toMatch(/rpi.*\.webp$/);
    expect(boardPhoto("no-such-board")).toBeUndefined();
    expect(boardPhoto("constructor")).toBeUndefined();
  });
});
