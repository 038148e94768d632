import { afterEach, describe, expect, it } from "vitest";
import { invoke, listen, openFile } from "./ipc";

type Win = { __VEXMORA_IPC__?: unknown };

afterEach(() => {
  delete (window as unknown as Win).__VEXMORA_IPC__;
});

describe("bridge calls", () => {
  it("passes the command and arguments and hands back the answer or the error text", async () => {
    const calls: [string, unknown][] = [];
    (window as unknown as Win).__VEXMORA_IPC__ = {
      invoke: (cmd: string, args: unknown) => {
        calls.push([cmd, args]);
        return cmd === "bad" ? Promise.reject("Command bad not found") : Promise.resolve({ ok: 1 });
      },
      listen: () => Promise.resolve(() => {}),
    };
    await expect(invoke("list_boards")).resolves.toEqual({ ok: 1 });
    await expect(invoke("bad", { a: 1 })).rejects.toBe("Command bad not found");
    expect(calls).toEqual([["list_boards", {}], ["bad", { a: 1 }]]);
  });

  it("rejects when the page runs without the bridge", async () => {
    await expect(invoke("list_boards")).rejects.toThrow("The desktop bridge is not available.");
    await expect(listen("x", () => {})).rejects.toThrow();
  });

  it("gives null for a cancelled file dialog", async () => {
    (window as unknown as Win).__VEXMORA_IPC__ = {
      invoke: () => Promise.resolve(null),
      listen: () => Promise.resolve(() => {}),
    };
    await expect(openFile([{ name: "Image", extensions: ["img", "xz", "gz"] }])).resolves.toBeNull();
  });
});
