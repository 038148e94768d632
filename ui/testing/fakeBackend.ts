// A stand-in for the desktop bridge: answers commands from a table and lets a test send events.
type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeBackend {
  calls: { cmd: string; args: Record<string, unknown> }[];
  on(cmd: string, handler: Handler | unknown): void;
  emit(event: string, payload: unknown): void;
  callsOf(cmd: string): Record<string, unknown>[];
  listening(event: string): number;
  uninstall(): void;
}

export function installFakeBackend(answers: Record<string, Handler | unknown> = {}): FakeBackend {
  const handlers = new Map<string, Handler>();
  const listeners = new Map<string, Map<number, (e: unknown) => void>>();
  let nextId = 1;
  const calls: FakeBackend["calls"] = [];
  const on = (cmd: string, handler: Handler | unknown) =>
    handlers.set(cmd, typeof handler === "function" ? (handler as Handler) : () => handler);
  for (const [cmd, answer] of Object.entries(answers)) on(cmd, answer);

  const bridge = {
    invoke(cmd: string, args: Record<string, unknown> = {}) {
      calls.push({ cmd, args: structuredClone(args) });
      const handler = handlers.get(cmd);
      if (!handler) return Promise.reject(`Command ${cmd} not found`);
      try {
        return Promise.resolve(handler(args));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event: string, handler: (e: unknown) => void) {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event)!.set(id, handler);
      return Promise.resolve(() => listeners.get(event)?.delete(id));
    },
  };
  (window as unknown as { __VEXMORA_IPC__?: unknown }).__VEXMORA_IPC__ = bridge;

  return {
    calls,
    on,
    emit(event, payload) {
      for (const [id, handler] of listeners.get(event) ?? []) handler({ event, id, payload });
    },
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    listening: (event) => listeners.get(event)?.size ?? 0,
    uninstall() {
      delete (window as unknown as { __VEXMORA_IPC__?: unknown }).__VEXMORA_IPC__;
    },
  };
}
