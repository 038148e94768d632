import { afterEach, describe, expect, it, vi } from "vitest";
import { act } from "@testing-library/react";
import { renderWizard } from "../testing/renderWizard";

// Animation frames come when the test says.
let frames: FrameRequestCallback[] = [];
const nextFrame = () => act(() => frames.splice(0).forEach((f) => f(0)));
// Frames until one follows every render so far (answers arriving meanwhile render too).
async function paintedSoon(app: ReturnType<typeof renderWizard>) {
  for (let i = 0; i < 20; i++) {
    await nextFrame();
    if ((await app.state()).painted) return true;
  }
  return false;
}
afterEach(() => vi.unstubAllGlobals());

describe("the state's painted flag", () => {
  it("is false from a debug action until a frame has followed the render it asked for", async () => {
    frames = [];
    vi.stubGlobal("requestAnimationFrame", (f: FrameRequestCallback) => frames.push(f));
    const app = renderWizard({ board: "rpi" });
    await app.ready();
    expect(await paintedSoon(app)).toBe(true);
    // Answered before the change is rendered: the harness must not take the old frame for it.
    expect(await app.ask({ action: "goto", page: "network" })).toEqual({ ok: true });
    let state = await app.state();
    expect(state).toMatchObject({ page: "network", painted: false });
    await nextFrame(); // the frame that draws it; painted only once the next one comes
    expect((await app.state()).painted).toBe(false);
    expect(await paintedSoon(app)).toBe(true);
    // An action that changes nothing still waits for its frame, and gets one.
    await app.ask({ action: "goto", page: "network" });
    state = await app.state();
    expect(state.painted).toBe(false);
    expect(await paintedSoon(app)).toBe(true);
  });
});
