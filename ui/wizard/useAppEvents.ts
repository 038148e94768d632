// The page's usage events and the backups-changed listener.
import { useEffect, useRef } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { events, subscribe, track } from "../bridge/commands";
import { queryKeys } from "../bridge/queries";
import type { StepNumber } from "../shell/Sidebar";

const stepViewNames = ["image", "network", "access", "storage", "write"] as const;

// `listed`: how many targets the Storage step's list holds (undefined off that step or before its answer).
export function useAppEvents(step: StepNumber, listed: number | undefined, releaseError: string | null) {
  const client = useQueryClient();
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    track("app_start");
  }, []);
  useEffect(() => track("step_view", { step: stepViewNames[step - 1] }), [step]);
  useEffect(() => {
    if (listed !== undefined) track("devices_listed", { count: listed });
  }, [step, listed]);
  useEffect(() => {
    if (releaseError) track("releases_failed", { error: releaseError });
  }, [releaseError]);
  useEffect(
    () => subscribe(events.backupsChanged, () => void client.invalidateQueries({ queryKey: queryKeys.backups })),
    [client],
  );
}
