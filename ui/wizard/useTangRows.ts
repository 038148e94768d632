// The Tang server rows: loaded from URLs with their advertisements, restored from the settings.
import { useCallback, useEffect, useRef, useState } from "react";
import { commands } from "../bridge/commands";
import type { Settings } from "../bridge/types";
import type { TangRow } from "../steps/access/rules";

const emptyRows: TangRow[] = [{ url: "", adv: "" }];

export interface TangRows {
  rows: TangRow[];
  // Rows for these URLs at once, their advertisements once all fetches have ended.
  load: (urls: string[]) => void;
  // Loads the stored URLs unless a row already names a server.
  restore: () => void;
  // The user's edit: kept, and its non-blank URLs stored.
  set: (rows: TangRow[]) => void;
}

export function useTangRows(
  settings: Settings,
  loaded: boolean,
  update: (patch: Partial<Settings>) => Promise<unknown>,
): TangRows {
  const [rows, setRows] = useState<TangRow[]>(emptyRows);

  const load = useCallback((urls: string[]) => {
    if (urls.length === 0) return setRows(emptyRows);
    setRows(urls.map((url) => ({ url, adv: "" })));
    void Promise.all(urls.map((url) => commands.fetchTangAdv(url).catch(() => ""))).then((advs) =>
      setRows(urls.map((url, i) => ({ url, adv: advs[i] }))),
    );
  }, []);

  // Read by restore, which may run in the same turn as an edit of the rows.
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  const tangUrls = settings.tangUrls;
  const restoreFrom = useCallback(
    (urls: string[]) => {
      if (urls.length > 0 && !rowsRef.current.some((r) => r.url.trim() !== "")) load(urls);
    },
    [load],
  );

  // Once, when the settings have loaded with encryption on.
  const restoredOnce = useRef(false);
  useEffect(() => {
    if (!loaded || !settings.encryption || restoredOnce.current) return;
    restoredOnce.current = true;
    restoreFrom(tangUrls);
  }, [loaded, settings.encryption, tangUrls, restoreFrom]);

  return {
    rows,
    load,
    restore: () => restoreFrom(tangUrls),
    set: (next) => {
      setRows(next);
      void update({ tangUrls: next.map((r) => r.url.trim()).filter((u) => u !== "") });
    },
  };
}
