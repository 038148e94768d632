import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { SettingsNotice } from "./SettingsNotice";
import { installFakeBackend, type FakeBackend } from "../testing/fakeBackend";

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
});
