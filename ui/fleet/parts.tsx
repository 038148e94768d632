import type { ReactNode } from "react";
import { CircleHelp, LoaderCircle } from "lucide-react";
import { openLink } from "../bridge/framework";
import { Button, cn } from "../shell/controls";
import { DOCS_SITE } from "../steps/access/remote";

export function EmptyPanel({ children, className }: { children: ReactNode; className?: string }) {
  return (
    <div
      className={cn(
        "grid justify-items-center gap-3 rounded-lg border border-border px-6 py-8 text-center text-sm text-muted-foreground",
        className,
      )}
    >
      {children}
    </div>
  );
}

export function Spinner({ className }: { className?: string }) {
  return <LoaderCircle aria-hidden className={cn("size-4 animate-spin", className)} />;
}

export function TailscaleHelpButton({ children }: { children: ReactNode }) {
  return (
    <Button variant="outline" size="sm" onClick={() => void openLink(`${DOCS_SITE}/docs/software/tailscale`)}>
      <CircleHelp className="size-4" />
      {children}
    </Button>
  );
}

export function ErrorLine({ children }: { children: ReactNode }) {
  return (
    <p role="alert" className="text-xs text-destructive">
      {children}
    </p>
  );
}
