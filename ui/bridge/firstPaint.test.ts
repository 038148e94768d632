import { afterEach, describe, expect, it, vi } from "vitest";

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  vi.resetModules();
});

describe("commands held until the first paint", () => {
  it("are sent once the first frame is painted, with their answers, and at once after it", async () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    const { afterFirstPaint } = await import("./firstPaint");
    const command = vi.fn(() => Promise.resolve(["home"]));
    const later = afterFirstPaint(command);

    const first = later();
    await settle();
    expect(command).not.toHaveBeenCalled();
    expect(frames).toHaveLength(1);

    frames[0](0);
    await expect(first).resolves.toEqual(["home"]);
    await expect(later()).resolves.toEqual(["home"]);
    expect(command).toHaveBeenCalledTimes(2);
    expect(frames).toHaveLength(1);
  });

  it("pass on the command's refusal as it is", async () => {
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => callback(0));
    const { afterFirstPaint } = await import("./firstPaint");
    await expect(afterFirstPaint(() => Promise.reject("Failed to run nmcli: gone"))()).rejects.toBe("Failed to run nmcli: gone");
  });

  it("do not wait for a frame in a window that is not shown", async () => {
    const frame = vi.fn();
    vi.stubGlobal("requestAnimationFrame", frame);
    vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    const { afterFirstPaint } = await import("./firstPaint");
    await expect(afterFirstPaint(() => Promise.resolve(1))()).resolves.toBe(1);
    expect(frame).not.toHaveBeenCalled();
  });
});
