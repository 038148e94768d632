// Work the first screen does not show (the Wi-Fi list, the SSH keys, the local Tailscale node)
// waits until that screen has been painted, so that its processes do not compete with it.
let painted: Promise<void> | null = null;

function afterFrame(): Promise<void> {
  return new Promise((resolve) => {
    const done = () => setTimeout(resolve, 0);
    // A hidden window paints no frame: nothing to wait for there. The timer stands in for a frame
    // the engine holds back.
    if (typeof requestAnimationFrame !== "function" || document.visibilityState === "hidden") {
      done();
      return;
    }
    const fallback = setTimeout(resolve, 500);
    requestAnimationFrame(() => {
      clearTimeout(fallback);
      done();
    });
  });
}

export function firstPaint(): Promise<void> {
  painted ??= afterFrame();
  return painted;
}

// The command, sent once the first screen is on show; its answer as it would have been.
export function afterFirstPaint<T>(command: () => Promise<T>): () => Promise<T> {
  return () => firstPaint().then(command);
}
