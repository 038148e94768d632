// The page's own copy of the framework calls it needs. Arguments and answers cross the bridge
// as JSON text; a failed call rejects with the backend's error text.

export type Unlisten = () => void;
export interface BackendEvent<T> {
  event: string;
  id: number;
  payload: T;
}

interface Ipc {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (event: BackendEvent<unknown>) => void): Promise<Unlisten>;
}

function ipc(): Ipc {
  const bridge = (window as unknown as { __VEXMORA_IPC__?: Ipc }).__VEXMORA_IPC__;
  if (!bridge) throw new Error("The desktop bridge is not available.");
  return bridge;
}

export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return ipc().invoke(cmd, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

export function listen<T>(event: string, handler: (event: BackendEvent<T>) => void): Promise<Unlisten> {
  try {
    return ipc().listen(event, handler as (event: BackendEvent<unknown>) => void);
  } catch (error) {
    return Promise.reject(error);
  }
}

export const getVersion = () => invoke<string>("plugin:app|version");

export const openUrl = (url: string) => invoke<null>("plugin:opener|open_url", { url });

export interface DialogFilter {
  name: string;
  extensions: string[];
}

// One file; null when the dialog was cancelled.
export async function openFile(filters: DialogFilter[]): Promise<string | null> {
  const picked = await invoke<unknown>("plugin:dialog|open", {
    options: { multiple: false, directory: false, filters },
  });
  return typeof picked === "string" ? picked : null;
}
