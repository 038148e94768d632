import { afterEach, describe, expect, it, vi, type Mock } from "vitest";
import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import type { FakeBackend } from "../../testing/fakeBackend";
import { description, invalidFields } from "../../testing/a11y";
import { tailnet } from "../../testing/fixtures";
import { renderStep } from "../../testing/renderWizard";
import { issueSettleMs } from "../../shell/blocks";
import { accessIssues } from "./rules";
import { AccessStep, type AccessValues } from "./AccessStep";

let backend: FakeBackend;
afterEach(() => vi.useRealTimers());

const ED25519 = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGx me@laptop";
const noMarks = { remote: false, encryption: false, fight: false, ssh: false };

const defaults: AccessValues = {
  controlServer: "",
  authKey: "",
  authKeyWrittenTo: null,
  remoteAccess: true,
  selfHosted: false,
  headscaleUser: "",
  rejoins: null,
  marks: noMarks,
  sshMode: "disabled",
  sshKey: "",
  detectedKeys: [],
  devicePassword: "",
  encryptionAvailable: true,
  encryption: false,
  tangRows: [{ url: "", adv: "" }],
  threshold: 1,
  cloudUnlock: false,
  recoveryKey: "0f".repeat(24),
  recoveryKeySaved: false,
  wifiUplink: false,
  hostname: "vexmora-01",
  fightMode: false,
  fightAvailable: true,
};

let current: AccessValues;
let next: Mock<() => void>;

// The step with the values the wizard would keep; its issues as the wizard derives them.
function show(initial: Partial<AccessValues> = {}, answers: Record<string, unknown> = {}) {
  next = vi.fn();
  const shown = renderStep(
    { ...defaults, ...initial },
    (v, onChange) => {
      current = v;
      const issues = accessIssues({
        sshMode: v.sshMode,
        sshKey: v.sshKey,
        devicePassword: v.devicePassword,
        fightMode: v.fightMode,
        rejoins: v.rejoins !== null,
        selfHosted: v.selfHosted,
        effectiveKey: v.remoteAccess && v.rejoins === null ? v.authKey : "",
        effectiveServer: v.selfHosted ? v.controlServer : "",
        controlServer: v.controlServer,
        headscaleUser: v.headscaleUser,
        encryption: { on: v.encryption, rows: v.tangRows, cloud: v.cloudUnlock, threshold: v.threshold, recoveryKeySaved: v.recoveryKeySaved },
      });
      return (
        <AccessStep
          values={v}
          onChange={onChange}
          issues={issues}
          signInButton={<button type="button">Sign in with Google</button>}
          onPickKeyFile={() => {}}
          onBack={() => {}}
          onNext={next}
        />
      );
    },
    { cloud_account: null, local_tailscale: tailnet(), identify_public_key: null, ...answers },
  );
  backend = shown.backend;
}

const problems = () =>
  screen.queryByTestId("step-problems")
    ? within(screen.getByTestId("step-problems")).getAllByRole("listitem").map((li) => li.textContent)
    : [];
// The list takes a change of the issues once they have held still.
const settledProblems = async () => {
  await act(() => new Promise((done) => setTimeout(done, issueSettleMs + 50)));
  return problems();
};
const pressNext = () => fireEvent.click(screen.getByRole("button", { name: "Next" }));
const type = (element: HTMLElement, value: string) => fireEvent.change(element, { target: { value } });
const sw = (name: string) => screen.getByRole("switch", { name }) as HTMLButtonElement;

describe("field descriptions", () => {
  it("each field marked invalid is described by the line that says why", async () => {
    show(
      { selfHosted: true, controlServer: "http://", authKey: "hskey-api-k", sshMode: "password", devicePassword: "short", encryption: true, tangRows: [{ url: "http://bad", adv: "" }] },
      { fetch_tang_adv: () => Promise.reject("Tang advertisement is not JSON") },
    );
    pressNext();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Test connection" })));
    await waitFor(() => expect(invalidFields()["tang-server-0"]).toBe("Tang advertisement is not JSON"));
    expect(invalidFields()).toEqual({
      "control-server": "Enter a full URL starting with http:// or https:// — until then remote access is skipped.",
      "device-password": "Use at least 8 characters.",
      "tang-server-0": "Tang advertisement is not JSON",
    });
    expect(description(document.getElementById("auth-key")!)).toMatch(/^Paste an API key|^Each card gets its own one-time key/);
  });

  it("a malformed SSH key and a failed user list are described by their error lines", async () => {
    show(
      { selfHosted: true, controlServer: "https://hs", authKey: "hskey-api-k", sshMode: "key-only", sshKey: "not-a-key" },
      { headscale_users: () => Promise.reject("Headscale refused the API key") },
    );
    expect(invalidFields()).toEqual({
      "ssh-key": "That doesn't look like an SSH public key — it should start with ssh-ed25519, ssh-rsa, …",
    });
    await waitFor(() => expect(description(document.getElementById("headscale-user")!)).toBe("Headscale refused the API key"));
  });
});

describe("remote access", () => {
  it.each([
    { selfHosted: false, key: "", text: "Paste an API access token and each card gets its own one-time key: Get a token opens" },
    { selfHosted: false, key: "tskey-api-abc", text: "The token itself lasts at most 90 days — when Tailscale refuses it, generate a new one." },
    { selfHosted: true, key: "", text: "Paste an API key and each card gets its own one-time key. Make one on your server with:" },
    { selfHosted: true, key: " hskey-api-abc", text: "Each card gets its own one-time key, valid for 90 days." },
  ])("explains the key for headscale=$selfHosted key=$key", ({ selfHosted, key, text }) => {
    show({ selfHosted, authKey: key, controlServer: "https://hs.example" }, { headscale_users: ["pilot"] });
    expect(document.getElementById("auth-key-help")!.textContent).toContain(text);
    expect(screen.getByText(selfHosted ? "API key or pre-auth key" : "API token or pre-auth key")).toBeTruthy();
    expect(!!screen.queryByRole("button", { name: "Copy command" })).toBe(selfHosted && key === "");
    expect(screen.getByText(`Reach it from anywhere over ${selfHosted ? "Headscale" : "Tailscale"}`)).toBeTruthy();
  });

  it("checks the Headscale URL, and lists users only for a usable one", async () => {
    show({ selfHosted: true, authKey: "hskey-api-secret", controlServer: "" }, { headscale_users: ["pilot"] });
    const error = () => document.getElementById("control-server-error")?.textContent;
    expect(error()).toBe("Enter your control server URL — without it the key is sent to Tailscale, not your server.");
    expect(problems()).toEqual([]);
    type(screen.getByLabelText("Control server URL"), "http://");
    expect(error()).toBe("Enter a full URL starting with http:// or https:// — until then remote access is skipped.");
    expect(screen.getByLabelText("Control server URL").getAttribute("aria-invalid")).toBe("true");
    expect((screen.getByLabelText("Headscale user") as HTMLSelectElement).disabled).toBe(true);
    expect(backend.callsOf("headscale_users")).toEqual([]);

    type(screen.getByLabelText("Control server URL"), " https://hs.example ");
    await waitFor(() => expect(current.headscaleUser).toBe("pilot"));
    expect(backend.callsOf("headscale_users")).toEqual([{ controlServer: " https://hs.example ", apiKey: "hskey-api-secret" }]);
    expect(error()).toBeUndefined();
  });

  it.each([
    { users: ["a", "b"], stored: "gone", after: "" },
    { users: ["a", "b"], stored: "b", after: "b" },
    { users: ["only"], stored: "", after: "only" },
  ])("keeps the Headscale user only when listed: $users / $stored", async ({ users, stored, after }) => {
    show(
      { selfHosted: true, authKey: "hskey-api-k", controlServer: "https://hs", headscaleUser: stored },
      { headscale_users: users },
    );
    const select = (await screen.findByRole("option", { name: users[0] })).closest("select")!;
    await waitFor(() => expect(current.headscaleUser).toBe(after));
    expect(select.disabled).toBe(false);
    expect(select.getAttribute("aria-invalid")).toBe(String(after === ""));
    if (after === "") {
      expect(problems()).toEqual([]);
      pressNext();
      expect(problems()).toContain("Pick the Headscale user the drone joins as");
      fireEvent.change(select, { target: { value: "a" } });
      expect(current.headscaleUser).toBe("a");
    }
  });

  it("shows why the users could not be listed", async () => {
    show(
      { selfHosted: true, authKey: "hskey-api-k", controlServer: "https://hs" },
      { headscale_users: () => Promise.reject("Headscale refused the API key") },
    );
    expect((await screen.findByText("Headscale refused the API key")).id).toBe("headscale-user-error");
    expect((screen.getByLabelText("Headscale user") as HTMLSelectElement).disabled).toBe(true);
  });

  it("warns about a key already written until the key changes", () => {
    show({ authKey: "tskey-auth-1", authKeyWrittenTo: { hostname: "", at: "2026-05-01T10:20:00Z" } });
    expect(document.getElementById("auth-key-reused")!.textContent).toMatch(
      /^Already written to a card on .+\. A one-time or short-lived key won't let another card in/,
    );
    type(screen.getByLabelText("API token or pre-auth key"), "tskey-auth-2");
    expect(document.getElementById("auth-key-reused")).toBeNull();
    expect(current.authKeyWrittenTo).toBeNull();
  });

  it("offers Tailscale itself only when it is not installed, and opens pages with their events", async () => {
    show({}, { local_tailscale: { installed: false, peers: [] }, "plugin:opener|open_url": null });
    fireEvent.click(await screen.findByRole("button", { name: "Get Tailscale" }));
    fireEvent.click(screen.getByRole("button", { name: "Get a token" }));
    expect(backend.callsOf("track").map((t) => t.event)).toEqual([
      "tailscale_client_download_click",
      "tailscale_keys_page_click",
    ]);
    const urls = backend.callsOf("plugin:opener|open_url").map((c) => c.url as string);
    expect(urls[0]).toMatch(/^https:\/\/.+\/docs\/software\/tailscale$/);
    expect(urls[1]).toMatch(/^https:\/\/.+\/admin\/settings\/keys$/);
  });

  it("locks remote access on for a card that rejoins, without key fields or remote issues", () => {
    show({ rejoins: "hawk", remoteAccess: false, fightMode: true, sshMode: "disabled" });
    expect(sw("Remote access").getAttribute("aria-checked")).toBe("true");
    expect(sw("Remote access").disabled).toBe(true);
    expect(document.getElementById("remote-rejoins")!.textContent).toContain("The backup holds hawk's tailnet identity");
    expect(screen.getByText("Restored from the backup — no key needed")).toBeTruthy();
    expect(document.getElementById("auth-key")).toBeNull();
    pressNext();
    expect(next).toHaveBeenCalled();
  });
});

describe("fight mode", () => {
  it("locks remote access, and asks for the tailnet while it is missing", async () => {
    // The switch asks for fight mode alone; the wizard's one change turns remote access on with it.
    show({ remoteAccess: true, sshMode: "disabled" });
    fireEvent.click(sw("Fight mode"));
    expect(current.fightMode).toBe(true);
    expect(sw("Remote access").disabled).toBe(true);
    expect(screen.getByText("The only way in while fight mode is on")).toBeTruthy();
    expect(document.getElementById("fight-mode-help")!.textContent).toBe(
      "Finish Remote access above to continue. In fight mode the tailnet is the only way into this drone.",
    );
    pressNext();
    expect(problems()).toEqual(["Add a pre-auth key — in fight mode the tailnet is the only way in"]);

    fireEvent.click(screen.getByRole("button", { name: "Headscale" }));
    type(screen.getByLabelText("API key or pre-auth key"), "hskey-auth-1");
    expect(await settledProblems()).toEqual(["Enter your control server URL — in fight mode the tailnet is the only way in"]);
    type(screen.getByLabelText("Control server URL"), "https://hs");
    expect(document.getElementById("fight-mode-help")).toBeNull();
    expect(screen.queryByTestId("step-problems")).toBeNull();
  });

  it("opens the SSH fold and asks for a key when key-only has none", () => {
    show({ fightMode: true, authKey: "tskey-auth-1", sshMode: "key-only" });
    expect(screen.getByRole("button", { name: /Advanced/ }).getAttribute("aria-expanded")).toBe("true");
    expect(document.getElementById("ssh-key-help")!.textContent).toBe(
      "No key yet — add one, pick Password, or turn SSH off. Fight mode won't leave the default login on.",
    );
    pressNext();
    expect(problems()).toEqual([
      "Add an SSH key, pick Password, or turn SSH off — in fight mode the image's default login would stay on",
    ]);
  });

  it.each([
    { encryptionAvailable: false, fightAvailable: false },
    { encryptionAvailable: true, fightAvailable: true },
  ])("follows the image's version: $encryptionAvailable", ({ encryptionAvailable, fightAvailable }) => {
    show({ encryptionAvailable, fightAvailable });
    expect(sw("Disk encryption").disabled).toBe(!encryptionAvailable);
    expect(sw("Fight mode").disabled).toBe(!fightAvailable);
    expect(screen.queryAllByText("Needs Vexmora OS v0.3.6 or newer — pick it in Operating system")).toHaveLength(
      encryptionAvailable ? 0 : 2,
    );
    expect(!!screen.queryByText("A pulled card gives nothing away")).toBe(encryptionAvailable);
    expect(!!screen.queryByText("No logs on the drone")).toBe(fightAvailable);
  });
});

describe("SSH login", () => {
  const openFold = () => fireEvent.click(screen.getByRole("button", { name: /Advanced/ }));

  it("shows the mode in the fold's summary and raises nothing while SSH is off", () => {
    show();
    const fold = screen.getByRole("button", { name: /Advanced/ });
    expect(fold.textContent).toBe("Advanced· SSH login: Off");
    expect(fold.getAttribute("aria-expanded")).toBe("false");
    openFold();
    expect(screen.getByText("SSH is turned off. Manage this drone from its web dashboard instead.")).toBeTruthy();
    pressNext();
    expect(next).toHaveBeenCalled();
  });

  it("selects a detected key equal apart from blanks, and empties the key for Another key", async () => {
    const keys = [
      { label: "id_ed25519.pub", contents: ED25519 },
      { label: "id_rsa.pub", contents: "ssh-rsa AAAAB3 me@rsa" },
    ];
    show(
      { sshMode: "key-only", sshKey: `  ${ED25519}\n`, detectedKeys: keys },
      { identify_public_key: ({ key }: Record<string, unknown>) => (key === ED25519 ? { algorithm: "ED25519", comment: "me@laptop", fingerprint: "SHA256:abc" } : null) },
    );
    openFold();
    const group = screen.getByRole("radiogroup", { name: "Public key" });
    const radios = within(group).getAllByRole("radio") as HTMLInputElement[];
    expect(radios.map((r) => r.checked)).toEqual([true, false, false]);
    expect(await within(group).findByText("me@laptop")).toBeTruthy();
    expect(within(group).getByText("SHA256:abc")).toBeTruthy();

    fireEvent.click(radios[1]);
    expect(current.sshKey).toBe("ssh-rsa AAAAB3 me@rsa");
    fireEvent.click(within(group).getByLabelText("Another key"));
    expect(current.sshKey).toBe("");
    expect(screen.getByLabelText("Public key", { selector: "input" })).toBeTruthy();
    expect(document.getElementById("ssh-key-help")!.textContent).toBe("No key yet — the default pi / quillmote login stays on.");
    expect(problems()).toEqual([]);
  });

  it("flags a text that is no public key at once, keeping the fold open; shows a decoded key's identity", async () => {
    show(
      { sshMode: "key-only", sshKey: "ssh-ed25519AAAA" },
      { identify_public_key: ({ key }: Record<string, unknown>) => (key === ED25519 ? { algorithm: "ED25519", comment: "", fingerprint: "SHA256:zz" } : null) },
    );
    const fold = screen.getByRole("button", { name: /Advanced/ });
    expect(fold.getAttribute("aria-expanded")).toBe("true");
    fireEvent.click(fold);
    expect(fold.getAttribute("aria-expanded")).toBe("true");
    const field = screen.getByLabelText("Public key", { selector: "input" });
    expect(field.getAttribute("aria-invalid")).toBe("true");
    expect(document.getElementById("ssh-key-help")!.textContent).toContain("That doesn't look like an SSH public key");
    pressNext();
    expect(problems()).toEqual(["Paste a full SSH public key — it starts with ssh-ed25519, ssh-rsa, …"]);
    expect(screen.queryByTestId("key-identity")).toBeNull();

    // The user closed the fold: once the key is fine it closes.
    type(field, ED25519);
    expect(fold.getAttribute("aria-expanded")).toBe("false");
    expect(screen.queryByTestId("step-problems")).toBeNull();
    fireEvent.click(fold);
    expect((await screen.findByTestId("key-identity")).textContent).toBe("No comment · ED25519SHA256:zz");
    expect(backend.callsOf("identify_public_key").at(-1)).toEqual({ key: ED25519 });
  });

  it.each([
    { fight: false, password: "", issue: false, help: "Blank keeps the default pi / quillmote login." },
    { fight: false, password: "1234567", issue: true, help: "Use at least 8 characters." },
    { fight: false, password: "12345678", issue: false, help: "Replaces the default password on the pi account." },
    { fight: true, password: "  12345678901  ", issue: true, help: "Use at least 12 characters." },
    { fight: true, password: " 123456789012 ", issue: false, help: "At least 12 characters — fight mode won't keep the default login." },
  ])("password $password with fight=$fight", ({ fight, password, issue, help }) => {
    show({ sshMode: "password", devicePassword: password, fightMode: fight, authKey: "tskey-auth-1" });
    if (!issue) openFold();
    pressNext();
    expect(document.getElementById("device-password-help")!.textContent).toBe(help);
    expect(problems()).toEqual(issue ? [`Make the device password at least ${fight ? 12 : 8} characters`] : []);
    expect(next).toHaveBeenCalledTimes(issue ? 0 : 1);
  });

  it("turns the weak-password help into an error only after a blocked Next, and shows the password on request", () => {
    show({ sshMode: "password", devicePassword: "short" });
    const field = screen.getByLabelText("New password for pi") as HTMLInputElement;
    expect(field.type).toBe("password");
    expect(document.getElementById("device-password-help")!.textContent).toBe("Replaces the default password on the pi account.");
    pressNext();
    expect(document.getElementById("device-password-help")!.textContent).toBe("Use at least 8 characters.");
    expect(field.getAttribute("aria-invalid")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Show password" }));
    expect(field.type).toBe("text");
    expect(screen.getByRole("button", { name: "Hide password" })).toBeTruthy();
  });
});

describe("disk encryption", () => {
  it("asks for a key server and the recovery key when nothing is set", () => {
    show({ encryption: true });
    pressNext();
    expect(problems()).toEqual([
      "Add a key server for disk encryption, or turn on unlock through Vexmora Cloud",
      "Save the recovery key — download it, or confirm you saved it elsewhere",
    ]);
    expect((screen.getByRole("button", { name: "Test connection" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByRole("img", { name: "Step 1" })).toBeTruthy();
  });

  it("tests every row at once, keeps failures under their rows and makes an edited row untested", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    show(
      { encryption: true, recoveryKeySaved: true, tangRows: [{ url: "http://good:7500", adv: "" }, { url: "", adv: "" }, { url: "http://bad", adv: "" }] },
      {
        fetch_tang_adv: async ({ url }: Record<string, unknown>) => {
          await gate;
          if (url === "http://bad") throw "could not reach Tang at http://bad/adv: refused";
          return '{"payload":"p","signatures":[]}';
        },
      },
    );
    pressNext();
    expect(problems()).toEqual(["Test the connection to your key server"]);
    const testButton = screen.getByRole("button", { name: "Test connection" }) as HTMLButtonElement;
    testButton.focus();
    fireEvent.click(testButton);
    // Still focusable while it works, and a second press starts nothing.
    expect([testButton.disabled, testButton.getAttribute("aria-disabled")]).toEqual([false, "true"]);
    fireEvent.click(testButton);
    expect(screen.getByTestId("testing")).toBeTruthy();
    await act(async () => release());
    expect([testButton.getAttribute("aria-disabled"), document.activeElement]).toEqual([null, testButton]);
    expect(await screen.findByText("could not reach Tang at http://bad/adv: refused")).toBeTruthy();
    expect(backend.callsOf("fetch_tang_adv")).toEqual([{ url: "http://good:7500" }, { url: "http://bad" }]);
    expect(screen.getAllByRole("img", { name: "Reachable" })).toHaveLength(1);
    expect(current.tangRows.map((r) => r.adv !== "")).toEqual([true, false, false]);
    expect(await settledProblems()).toEqual(["Test the connection to your key server"]);
    fireEvent.click(screen.getByRole("button", { name: "Test the connection to your key server" }));
    await waitFor(() => expect(document.activeElement?.id).toBe("tang-server-2"));

    // Removing the blank row keeps the failure with its own row.
    fireEvent.click(screen.getByRole("button", { name: "Remove server 2" }));
    expect(screen.getByText("could not reach Tang at http://bad/adv: refused")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Remove server 2" }));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("img", { name: "Step 1 done" })).toBeTruthy();
    expect(screen.queryByTestId("step-problems")).toBeNull();

    type(screen.getByLabelText("Tang server 1"), "http://good:750");
    expect(screen.queryByRole("img", { name: "Reachable" })).toBeNull();
    expect(await settledProblems()).toEqual(["Test the connection to your key server"]);
  });

  it.each([
    ["5", 2],
    ["", 1],
    ["0", 1],
    ["2", 2],
  ])("clamps the threshold %j to %d with a tested server and cloud unlock", (text, stored) => {
    show(
      { encryption: true, cloudUnlock: true, tangRows: [{ url: "http://t", adv: "adv" }] },
      { cloud_account: "me@example.com" },
    );
    const field = screen.getByLabelText("Unlock with") as HTMLInputElement;
    expect(field.max).toBe("2");
    expect(screen.getByText("of 2 servers")).toBeTruthy();
    type(field, text);
    expect(current.threshold).toBe(stored);
  });

  it("hides the threshold with one key server, unless a stored one no longer fits", () => {
    show({ encryption: true, recoveryKeySaved: true, tangRows: [{ url: "http://t", adv: "adv" }] });
    expect(screen.queryByLabelText("Unlock with")).toBeNull();
    cleanup();
    show({ encryption: true, recoveryKeySaved: true, threshold: 2, tangRows: [{ url: "http://t", adv: "adv" }] });
    pressNext();
    expect(problems()).toEqual(["Set the key servers needed to unlock between 1 and 1"]);
    type(screen.getByLabelText("Unlock with"), "3");
    expect(current.threshold).toBe(1);
    expect(screen.queryByTestId("step-problems")).toBeNull();
    expect(screen.queryByLabelText("Unlock with")).toBeNull();
  });

  it("offers cloud unlock only when signed in", async () => {
    show({ encryption: true });
    expect(await screen.findByRole("button", { name: "Sign in with Google" })).toBeTruthy();
    expect(sw("Vexmora Cloud key server").disabled).toBe(true);
    cleanup();
    backend.uninstall();
    show({ encryption: true }, { cloud_account: "me@example.com" });
    expect(await screen.findByText("Signed in as me@example.com")).toBeTruthy();
    expect(sw("Vexmora Cloud key server").disabled).toBe(false);
    fireEvent.click(sw("Vexmora Cloud key server"));
    expect(current.cloudUnlock).toBe(true);
    expect(screen.queryByRole("button", { name: "Sign in with Google" })).toBeNull();
  });

  it("downloads the recovery key: saved on true, unchanged on cancel, the failure text on error", async () => {
    const answers: (() => unknown)[] = [() => false, () => Promise.reject("could not write /x/y.txt: Permission denied"), () => true];
    show({ encryption: true, hostname: "" }, { save_recovery_file: () => answers.shift()!() });
    const download = () => fireEvent.click(screen.getByRole("button", { name: "Download recovery key" }));
    download();
    await waitFor(() => expect(backend.callsOf("save_recovery_file")).toHaveLength(1));
    expect(backend.callsOf("save_recovery_file")[0].defaultName).toBe("vexmora-recovery-key.txt");
    expect(current.recoveryKeySaved).toBe(false);
    download();
    expect((await screen.findByRole("alert")).textContent).toBe("could not write /x/y.txt: Permission denied");
    download();
    await waitFor(() => expect(current.recoveryKeySaved).toBe(true));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("img", { name: "Step 2 done" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Saved" }));
    expect(screen.getByRole("button", { name: "I've saved it elsewhere" })).toBeTruthy();
  });

  it("copies the recovery key with a check for two seconds; a refused clipboard shows nothing", async () => {
    const writeText = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce(new Error("denied"));
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    show({ encryption: true, wifiUplink: true });
    expect(screen.getByText(/The Wi-Fi password stays unencrypted/)).toBeTruthy();
    expect(screen.getByLabelText("Recovery key").textContent).toBe("0f".repeat(24));
    vi.useFakeTimers();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy recovery key" })));
    expect(writeText).toHaveBeenCalledWith("0f".repeat(24));
    expect(screen.getByTestId("copied")).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(2000));
    expect(screen.queryByTestId("copied")).toBeNull();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy recovery key" })));
    expect(screen.queryByTestId("copied")).toBeNull();
  });

  it("shows the Tang setup commands on request", () => {
    show({ encryption: true });
    fireEvent.click(screen.getByRole("button", { name: "Don't have one? Set it up in one step" }));
    expect(screen.getByTestId("tang-setup-commands").textContent).toContain("sudo systemctl enable --now tangd.socket");
    expect(screen.getByRole("button", { name: "Copy setup commands" })).toBeTruthy();
    expect(screen.getByText("http://<that box's address>:7500")).toBeTruthy();
  });
});
