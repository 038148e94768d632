// One button's operation on the fleet pages: idle, pending, done, or failed with its error.
import { useCallback, useState } from "react";

export type Operation =
  | { status: "idle" }
  | { status: "pending" }
  | { status: "success" }
  | { status: "error"; error: unknown };

// `run` marks the operation pending, awaits `work` and ends in `done` ("success" unless the view
// shows nothing for a finished one) or in the error; it tells whether the work succeeded.
export function useOperation() {
  const [op, setOp] = useState<Operation>({ status: "idle" });
  const run = useCallback(async (work: () => Promise<unknown>, done: "success" | "idle" = "success") => {
    setOp({ status: "pending" });
    try {
      await work();
    } catch (error) {
      setOp({ status: "error", error });
      return false;
    }
    setOp({ status: done });
    return true;
  }, []);
  return { op, pending: op.status === "pending", run };
}
