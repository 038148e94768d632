import { afterEach, describe, expect, it } from "vitest";
import { createQueryClient } from "../bridge/queries";
import { installFakeBackend, type FakeBackend } from "../testing/fakeBackend";
import type { WritePhase } from "../debug/actions";
import { buildAccess, runWrite, type WriteRequest } from "./write";

let backend: FakeBackend;
afterEach(() => backend?.uninstall());

const request: WriteRequest = {
  jobId: "0123456789abcdef", sourceKind: "local", release: null, localPath: "/img/custom.img",
  targetDisk: "\\\\.\\PhysicalDrive2", wifi: null, hostname: "", tailscale: { controlServer: "https://hs", authKey: "hskey-api-abc" },
  headscaleUser: "ops", access: { ssh: "disabled" },
  encryption: { tangServers: [{ url: "http://tang", adv: "{}" }], threshold: 2, recoveryKey: "ab".repeat(24) },
  cloudKeyServer: true, fightMode: true, restore: { backup: "b1", sameDrone: false }, cloudAccount: "me@example.com",
};

describe("the write", () => {
  it("checks the session, adds the cloud key set, mints a key and goes on when enrolment fails", async () => {
    backend = installFakeBackend({
      cloud_list_cards: [],
      cloud_create_keyset: { id: "ks1", url: "https://cloud/tang/ks1", advertisement: { payload: "p", signatures: [] } },
      mint_auth_key: "hskey-auth-new",
      cloud_provision_device: () => { throw "could not reach Vexmora Cloud: timed out"; },
      flash_image: "builtIn",
    });
    const phases: WritePhase[] = [];
    const touched: boolean[] = [];
    const outcome = await runWrite(request, { client: createQueryClient(), setPhase: (p) => phases.push(p), touchCard: (t) => touched.push(t) });
    expect(backend.calls.map((c) => c.cmd)).toEqual(["cloud_list_cards", "cloud_create_keyset", "mint_auth_key", "cloud_provision_device", "flash_image"]);
    expect(backend.callsOf("cloud_create_keyset")).toEqual([{ label: "unnamed card" }]);
    expect(backend.callsOf("mint_auth_key")).toEqual([{ controlServer: "https://hs", apiKey: "hskey-api-abc", user: "ops" }]);
    expect(backend.callsOf("cloud_provision_device")).toEqual([{ deviceName: "unnamed card" }]);
    const [flash] = backend.callsOf("flash_image");
    expect(Object.keys(flash)).toHaveLength(12);
    expect(flash).toMatchObject({
      imagePath: "/img/custom.img",
      tailscale: { controlServer: "https://hs", authKey: "hskey-auth-new" },
      encryption: { threshold: 2, tangServers: [{ url: "http://tang", adv: "{}" }, { url: "https://cloud/tang/ks1", adv: '{"payload":"p","signatures":[]}' }] },
      cloudEnroll: null,
      initFormat: "cloud-init",
    });
    expect(outcome).toMatchObject({ cloudCard: "ks1", cloud: { error: "could not reach Vexmora Cloud: timed out" }, vexmorad: "builtIn" });
    expect(phases).toEqual([{ phase: "flashing", progress: null }]);
    expect(touched).toEqual([false, true]);
  });

  it("a failed session check ends the write before anything else", async () => {
    backend = installFakeBackend({ cloud_list_cards: () => { throw "Signed out of Vexmora Cloud — sign in again."; } });
    await expect(runWrite(request, { client: createQueryClient(), setPhase: () => {}, touchCard: () => {} })).rejects.toBe("Signed out of Vexmora Cloud — sign in again.");
    expect(backend.calls.map((c) => c.cmd)).toEqual(["cloud_list_cards"]);
    await expect(runWrite({ ...request, encryption: null, sourceKind: "vexmora" }, { client: createQueryClient(), setPhase: () => {}, touchCard: () => {} })).rejects.toBe("No Vexmora release available.");
  });

  it("builds the access member from the SSH mode", () => {
    expect(buildAccess("disabled", "k", "p")).toEqual({ ssh: "disabled" });
    expect(buildAccess("key-only", " ssh-ed25519 AAAA me ", "")).toEqual({ ssh: "key-only", authorizedKey: "ssh-ed25519 AAAA me" });
    expect(buildAccess("key-only", " ", "")).toBeNull();
    expect(buildAccess("password", "", " pw ")).toEqual({ ssh: "password", password: " pw " });
    expect(buildAccess("password", "", "")).toBeNull();
  });
});
