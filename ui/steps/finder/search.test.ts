import { describe, expect, it } from "vitest";
import type { Board, LocalTailscale, TailnetPeer } from "../../bridge/types";
import { devicePageUrl, foundDevice, newPeer, notShowingUpTips, tailnetMismatchText } from "./search";

const peer = (hostName: string, dnsName: string, online = true): TailnetPeer => ({ hostName, dnsName, os: "linux", online, ip: "100.64.0.9", sameTailnet: true });
const board = (builtinWifi: boolean): Board => ({ id: "rock-5b", name: "Radxa ROCK 5B", maker: "Radxa", detail: "", builtinWifi, beta: false, tested: true });
const local = (p: Partial<LocalTailscale>): LocalTailscale => ({ installed: true, running: true, name: "", tailnet: "", magicDnsSuffix: "tail1.ts.net", controlUrl: "", selfHosted: false, peers: [], ...p });

describe("device finder rules", () => {
  it("builds dashboard links with the page encoded", () => {
    expect(devicePageUrl("http://10.42.0.1", "/setup")).toBe("http://10.42.0.1/fly/#device=%2Fsetup");
    expect(devicePageUrl("http://drone.tail1.ts.net//", "/settings/device")).toBe("http://drone.tail1.ts.net/fly/#device=%2Fsettings%2Fdevice");
  });

  it("prefers a probe find to a tailnet peer and describes each", () => {
    const p = peer("vexmora-03", "vexmora-03.tail1.ts.net.");
    expect(foundDevice({ url: "http://10.42.0.1", ip: "10.42.0.1" }, p, "vexmora-03")).toMatchObject({ url: "http://10.42.0.1", address: "10.42.0.1", via: "hotspot" });
    expect(foundDevice({ url: "http://vexmora-03.local", ip: "192.168.1.20" }, p, "vexmora-03")).toEqual({
      url: "http://192.168.1.20", address: "192.168.1.20", via: "lan", note: "Also answers as vexmora-03.local.",
    });
    expect(foundDevice(null, p, "Vexmora-03")).toEqual({
      url: "http://vexmora-03.tail1.ts.net", address: "vexmora-03.tail1.ts.net", via: "tailnet",
      note: "On your private network, so you can reach it from anywhere.",
    });
    expect(foundDevice(null, peer("vexmora-03-1", "vexmora-03-1.tail1.ts.net."), "vexmora-03")?.note).toBe(
      "On your private network as vexmora-03-1 — vexmora-03 was taken.",
    );
    expect(foundDevice(null, null, "vexmora-03")).toBeNull();
  });

  it("finds the first new peer whose name begins with the hostname", () => {
    const peers = [peer("vexmora-03", "old.ts.net."), peer("laptop", "laptop.ts.net."), peer("VEXMORA-03-2", "new.ts.net.")];
    expect(newPeer(peers, new Set(["old.ts.net."]), " vexmora-03 ")?.dnsName).toBe("new.ts.net.");
    expect(newPeer(peers, new Set(["old.ts.net.", "new.ts.net."]), "vexmora-03")).toBeNull();
  });

  it.each([
    ["fight mode, rejoins", { fightMode: true, restore: { host: "hawk", rejoins: true }, board: null, noWifi: false, usb: false },
      ["Check it has power and is in range of its WiFi — it rejoins as hawk with the identity from the backup."]],
    ["fight mode, new key", { fightMode: true, restore: null, board: null, noWifi: false, usb: false },
      ["The pre-auth key was probably expired or already used on another card. Make a fresh key and write the card again."]],
    ["board without WiFi", { fightMode: false, restore: null, board: board(false), noWifi: false, usb: false },
      ["Radxa ROCK 5B has no built-in WiFi. Plug in a USB WiFi adapter or an Ethernet cable, then power it on again.",
        "This card holds the Radxa ROCK 5B image. It won't start on a different board."]],
    ["written without WiFi over USB", { fightMode: false, restore: null, board: board(false), noWifi: true, usb: true }, []],
    ["no board", { fightMode: false, restore: null, board: null, noWifi: false, usb: false }, []],
  ] as const)("tips: %s", (_name, input, tips) => {
    expect(notShowingUpTips(input)).toEqual(tips);
  });

  it.each([
    ["not installed", local({ installed: false, running: false }), "", "Tailscale isn't installed on this computer — you need it here too to reach the drone from another network.", true],
    ["not running", local({ running: false }), "", "Tailscale is installed here but not signed in. Open it and sign in to the same account you use for the drone.", false],
    ["same tailnet", local({}), "drone.tail1.ts.net", null, false],
    ["no device name", local({}), "", null, false],
    ["no suffix", local({ magicDnsSuffix: "" }), "drone.other.ts.net", null, false],
    ["other tailnet", local({}), "drone.other.ts.net", "This computer is on a different tailnet (tail1.ts.net). Sign in to the same account you used for the drone.", false],
  ] as const)("tailnet mismatch: %s", (_name, client, name, text, download) => {
    const mismatch = tailnetMismatchText(client, name);
    expect(mismatch?.text ?? null).toBe(text);
    if (mismatch) expect(mismatch.download).toBe(download);
  });
});
