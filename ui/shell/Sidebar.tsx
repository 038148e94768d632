import { Check } from "lucide-react";
import { useQuery } from "@tanstack/react-query";
import { getVersion } from "../bridge/framework";
import { queryKeys } from "../bridge/queries";
import { Button, cn } from "./controls";

export type StepNumber = 1 | 2 | 3 | 4 | 5;
export type FleetView = "devices" | "cloud";

export const stepTitles = ["Operating system", "Network", "Access", "Storage", "Write"] as const;

export interface SidebarProps {
  step: StepNumber;
  maxStep: StepNumber;
  writing: boolean;
  fleet: FleetView | null;
  onSelectStep: (step: StepNumber) => void;
  onToggleFleet: (view: FleetView) => void;
  diagnostics: boolean;
  onSetDiagnostics: (on: boolean) => void;
  status: string;
}

export function Sidebar(props: SidebarProps) {
  const { step, maxStep, writing, fleet } = props;
  const version = useQuery({ queryKey: queryKeys.appVersion, queryFn: getVersion, staleTime: Infinity });
  return (
    // Large text wraps inside the panel, and the panel scrolls when it is taller than the window.
    // With text much larger than the panel is wide (the query's em follows the text size), each
    // step's number sits above its name, and the margins narrow.
    <aside className="@container/sidebar w-[220px] shrink-0 overflow-x-hidden overflow-y-auto border-r border-border bg-sidebar">
      <div className="flex min-h-full flex-col p-4 @max-[13.5em]/sidebar:px-2">
        <div className="flex items-center gap-2 px-1 pb-6 @max-[13.5em]/sidebar:flex-col @max-[13.5em]/sidebar:items-start">
          <img src="/vexmora-logo.png" alt="" width={24} height={24} className="size-6 shrink-0 rounded-md" />
          <span className="min-w-0 text-sm font-semibold break-words">Vexmora Flasher</span>
        </div>
        <nav aria-label="Setup steps" className="grid gap-1">
          {stepTitles.map((title, i) => {
            const n = (i + 1) as StepNumber;
            const active = n === step && fleet === null;
            const usable = !writing && n <= maxStep && !active;
            return (
              <button
                key={title}
                type="button"
                disabled={!usable}
                aria-current={active ? "step" : undefined}
                // The check mark is read as a word after the step, not before it.
                aria-label={n < step ? `${title}, done` : undefined}
                onClick={() => props.onSelectStep(n)}
                className={cn(
                  "flex items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm @max-[13.5em]/sidebar:flex-col @max-[13.5em]/sidebar:items-start @max-[13.5em]/sidebar:gap-1",
                  active ? "bg-primary/15 text-primary-light" : "hover:bg-accent",
                  n > maxStep && "opacity-50",
                )}
              >
                <span aria-hidden className="flex size-5 shrink-0 items-center justify-center rounded-full border border-current text-[0.6875rem]">
                  {n < step ? <Check className="size-3" /> : n}
                </span>
                <span className="max-w-full min-w-0 break-words">{title}</span>
              </button>
            );
          })}
        </nav>
        <nav aria-label="Fleet" className="mt-6 grid gap-1">
          {(
            [
              ["devices", "Devices"],
              ["cloud", "Cloud cards"],
            ] as const
          ).map(([view, title]) => (
            <button
              key={view}
              type="button"
              disabled={writing}
              aria-current={fleet === view ? "page" : undefined}
              onClick={() => props.onToggleFleet(view)}
              className={cn(
                "rounded-md px-2 py-1.5 text-left text-sm disabled:opacity-50",
                fleet === view ? "bg-primary/15 text-primary-light" : "hover:bg-accent",
              )}
            >
              {title}
            </button>
          ))}
        </nav>
        <div className="mt-auto grid gap-2 text-xs text-muted-foreground">
          <div data-testid="status-text">{props.status}</div>
          <Button variant="ghost" size="xs" wrap className="justify-start text-left" onClick={() => props.onSetDiagnostics(!props.diagnostics)}>
            {`Diagnostics ${props.diagnostics ? "on" : "off"}`}
          </Button>
          {version.data !== undefined && <div>{`v${version.data}`}</div>}
        </div>
      </div>
    </aside>
  );
}
