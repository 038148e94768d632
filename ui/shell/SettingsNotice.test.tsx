import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { SettingsNotice } from "./SettingsNotice";
import { installFakeBackend, type FakeBackend } from "../testing/fakeBackend";
import { renderWizard } from "../testing/renderWizard";

let backend: FakeBackend;
afterEach(() => {
  cleanup();
  backend?.uninstall();
});

const kept = "Earlier settings could not be read; they were kept in /home/u/.config/com.vexmora.flasher/settings.json.bad.";

describe("settings notice", () => {
  it("asks once the settings are loaded, shows the text once and can be dismissed", async () => {
    backend = installFakeBackend({ settings_notice: kept });
    const { rerender } = render(<SettingsNotice loaded={false} />);
    expect(backend.callsOf("settings_notice")).toEqual([]);
    rerender(<SettingsNotice loaded={true} />);
    expect(await screen.findByText(kept)).toBeTruthy();
    rerender(<SettingsNotice loaded={true} />);
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByText(kept)).toBeNull();
    expect(backend.callsOf("settings_notice")).toEqual([{}]);
  });

  it("shows nothing without a notice or when the command fails", async () => {
    for (const answer of [null, () => { throw "Command settings_notice not found"; }]) {
      backend = installFakeBackend({ settings_notice: answer });
      const { container } = render(<SettingsNotice loaded={true} />);
      await waitFor(() => expect(backend.callsOf("settings_notice")).toEqual([{}]));
      expect(container.textContent).toBe("");
      cleanup();
      backend.uninstall();
    }
  });

  // The backend tells of a file it could not read once, to the page that first asks: that page shows it on the
  // first-start question, before anything can be written, and keeps it up through the wizard until dismissed.
  it("shows on the first-start question of the session that found the file and stays until dismissed", async () => {
    let told = false;
    const app = renderWizard({ telemetry: null }, { settings_notice: () => (told ? null : ((told = true), kept)) });
    expect(await screen.findByTestId("consent-step")).toBeTruthy();
    expect(await screen.findByText(kept)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Share" }));
    expect(await screen.findByRole("heading", { name: "Operating system" })).toBeTruthy();
    expect(screen.getByText(kept)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByText(kept)).toBeNull();
    expect(app.backend.callsOf("settings_notice")).toEqual([{}]);
  });
});
