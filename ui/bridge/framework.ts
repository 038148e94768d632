// The desktop framework's own services that the page uses.
import { invoke, listen, openFile, openUrl } from "./ipc";

export { getVersion, openUrl } from "./ipc";

export const openLink = (url: string) => openUrl(url).catch(() => {});

export const pickImageFile = () => openFile([{ name: "Image", extensions: ["img", "xz", "gz"] }]);

export const pickPublicKeyFile = () => openFile([{ name: "SSH public key", extensions: ["pub"] }]);

export interface OfferedUpdate {
  rid: number;
  version: string;
  currentVersion?: string;
}

export type UpdateEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown };

// Null when no update is offered and on any failure.
export async function checkForUpdate(): Promise<OfferedUpdate | null> {
  try {
    const found = await invoke<OfferedUpdate | null>("plugin:updater|check");
    return found && typeof found === "object" && typeof found.version === "string" ? found : null;
  } catch {
    return null;
  }
}

export async function installUpdate(update: OfferedUpdate, onEvent: (e: UpdateEvent) => void) {
  const unlisten = await listen<UpdateEvent>(`updater://download/${update.rid}`, (e) => onEvent(e.payload));
  try {
    await invoke<null>("plugin:updater|download_and_install", { rid: update.rid });
  } finally {
    unlisten();
  }
  await invoke<null>("plugin:process|restart");
}
