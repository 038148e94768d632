import { describe, expect, it } from "vitest";
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { renderWizard } from "../testing/renderWizard";

const focusedHeading = async (name: string) => {
  const heading = await screen.findByRole("heading", { name });
  await waitFor(() => expect(document.activeElement).toBe(heading));
};

describe("focus after a change of screen", () => {
  it("lands on each new step's heading, on a fleet view's, and on the result's title when the write ends", async () => {
    renderWizard({ board: "rpi" });
    await focusedHeading("Operating system");
    await screen.findByText(/^0\.5\.0 · vexmora-v0\.5\.0/);
    for (const [from, to] of [["Next", "Network"], ["Next", "Access"], ["Next", "Storage"]]) {
      fireEvent.click(screen.getByRole("button", { name: from }));
      await focusedHeading(to);
    }
    fireEvent.click(within(screen.getByRole("navigation", { name: "Setup steps" })).getByRole("button", { name: /Access/ }));
    await focusedHeading("Access");
    fireEvent.click(screen.getByRole("button", { name: "Devices" }));
    await focusedHeading("Devices");
    fireEvent.click(screen.getByRole("button", { name: "Devices" }));
    await focusedHeading("Access");
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    await focusedHeading("Storage");
    await screen.findByTestId("erase-warning");
    fireEvent.click(screen.getByRole("button", { name: "Flash SD Card" }));
    await focusedHeading("Card ready");
  });
});
