import { afterEach, describe, expect, it } from "vitest";
import { installFakeBackend, type FakeBackend } from "../../testing/fakeBackend";
import { recoveryKeyFileText, saveRecoveryKey, TANG_SETUP_COMMANDS, withCloudKeyset } from "./recovery";

const key = "ab".repeat(24);
const now = new Date("2026-03-04T05:06:07.089Z");
const tested = { url: " http://10.0.0.5:7500 ", adv: '{"payload":"x"}' };
const untested = { url: "http://10.0.0.6:7500", adv: "" };
const blank = { url: "  ", adv: "" };

const header = [
  "Vexmora disk-encryption recovery key",
  "KEEP THIS SECRET. It unlocks the device's data partition by hand if the",
  "key servers are unreachable. The card holds it only until its first boot.",
  "",
];

describe("recoveryKeyFileText", () => {
  it.each([
    {
      name: "tested rows only, in order",
      input: { rows: [tested, untested, blank], threshold: 1, hostname: " drone-1 ", cloud: false },
      device: "drone-1",
      unlock: "Unlock:    1 of 1 key server(s):",
      servers: ["  - http://10.0.0.5:7500"],
    },
    {
      name: "cloud alone",
      input: { rows: [blank], threshold: 1, hostname: "d", cloud: true },
      device: "d",
      unlock: "Unlock:    1 of 1 key server(s):",
      servers: ["  - Vexmora Cloud (this card's own key set)"],
    },
    {
      name: "nothing tested, blank hostname",
      input: { rows: [untested], threshold: 2, hostname: " ", cloud: false },
      device: "(unnamed device)",
      unlock: "Unlock:    2 of 0 key server(s):",
      servers: [""],
    },
  ])("$name", ({ input, device, unlock, servers }) => {
    const text = recoveryKeyFileText({ ...input, recoveryKey: key }, now);
    expect(text).toBe(
      [
        ...header,
        `Device:    ${device}`,
        "Saved:     2026-03-04T05:06:07.089Z",
        unlock,
        ...servers,
        "",
        `Recovery key: ${key}`,
        "",
      ].join("\n"),
    );
  });
});

describe("saveRecoveryKey", () => {
  let backend: FakeBackend;
  afterEach(() => backend.uninstall());

  it.each([
    [" drone-7 ", "drone-7-recovery-key.txt"],
    ["", "vexmora-recovery-key.txt"],
  ])("names the file after the hostname %j", async (hostname, defaultName) => {
    backend = installFakeBackend({ save_recovery_file: false });
    const saved = await saveRecoveryKey({ rows: [tested], threshold: 1, hostname, recoveryKey: key, cloud: false });
    expect(saved).toBe(false);
    const [args] = backend.callsOf("save_recovery_file");
    expect(Object.keys(args).sort()).toEqual(["contents", "defaultName"]);
    expect(args.defaultName).toBe(defaultName);
    expect(args.contents).toContain(`Recovery key: ${key}\n`);
  });
});

it("adds the cloud key set as the last server, its advertisement as compact JSON", () => {
  const config = { tangServers: [{ url: "http://a", adv: "A" }], threshold: 2, recoveryKey: key };
  const next = withCloudKeyset(config, { id: "k1", url: "https://cloud/tang/k1", advertisement: { payload: "p", signatures: [1] } });
  expect(next).toEqual({
    tangServers: [
      { url: "http://a", adv: "A" },
      { url: "https://cloud/tang/k1", adv: '{"payload":"p","signatures":[1]}' },
    ],
    threshold: 2,
    recoveryKey: key,
  });
  expect(config.tangServers).toHaveLength(1);
});

it("sets Tang up on port 7500 with printf's escapes left for printf", () => {
  const lines = TANG_SETUP_COMMANDS.split("\n");
  expect(lines).toHaveLength(5);
  expect(lines[2]).toBe(
    "printf '[Socket]\\nListenStream=\\nListenStream=7500\\n' | sudo tee /etc/systemd/system/tangd.socket.d/port.conf",
  );
});
