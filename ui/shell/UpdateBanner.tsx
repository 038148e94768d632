import { useEffect, useRef, useState } from "react";
import { Loader2, TriangleAlert } from "lucide-react";
import { track } from "../bridge/commands";
import { checkForUpdate, installUpdate, type OfferedUpdate } from "../bridge/framework";
import { errorText } from "../bridge/format";
import { Button, cn } from "./controls";

export function installLabel(downloaded: number, total: number | null): string {
  if (!total) return "Downloading…";
  return `Downloading ${Math.min(100, Math.round((downloaded / total) * 100))}%`;
}

export function UpdateBanner({ suspended }: { suspended: boolean }) {
  const [update, setUpdate] = useState<OfferedUpdate | null>(null);
  const [dismissed, setDismissed] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [downloaded, setDownloaded] = useState(0);
  const [total, setTotal] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const checked = useRef(false);

  useEffect(() => {
    if (checked.current) return;
    checked.current = true;
    checkForUpdate().then((found) => {
      setUpdate(found);
      track("update_check", { offered: found !== null, version: found?.version ?? null });
    });
  }, []);

  if (!update || dismissed || (suspended && !installing)) return null;

  const install = async () => {
    setError(null);
    setDownloaded(0);
    setTotal(null);
    setInstalling(true);
    const started = Date.now();
    try {
      await installUpdate(update, (e) => {
        if (e.event === "Started") setTotal(e.data?.contentLength ?? null);
        else if (e.event === "Progress") setDownloaded((n) => n + e.data.chunkLength);
      });
    } catch (failure) {
      const text = errorText(failure, String(failure));
      setError(text);
      setInstalling(false);
      track("update_install", {
        version: update.version,
        outcome: "failed",
        duration_ms: Date.now() - started,
        error: text,
      });
    }
  };

  return (
    <div
      className={cn(
        "flex items-center gap-3 border-b px-4 py-2 text-sm",
        error ? "border-destructive/50 text-destructive" : "border-border bg-primary/10",
      )}
    >
      {error ? (
        <span className="flex flex-1 items-center gap-2">
          <TriangleAlert className="size-4" />
          {`Update to v${update.version} failed: ${error}`}
        </span>
      ) : (
        <span className="flex-1">
          Update available <strong>{`v${update.version}`}</strong>
        </span>
      )}
      <Button size="sm" disabled={installing} onClick={install}>
        {installing && <Loader2 className="size-4 animate-spin" />}
        {installing ? installLabel(downloaded, total) : error ? "Try again" : "Update & restart"}
      </Button>
      {!installing && (
        <Button size="sm" variant="ghost" onClick={() => setDismissed(true)}>
          Later
        </Button>
      )}
    </div>
  );
}
