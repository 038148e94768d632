// Small pieces the Access step's sections share.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Check, Copy } from "lucide-react";
import { Button, cn } from "../../shell/controls";

export const COPIED_MS = 2000;

export function HelpLine({ tone, id, children }: { tone: "muted" | "warn" | "error"; id?: string; children: ReactNode }) {
  return (
    <p
      id={id}
      className={cn(
        "text-xs",
        tone === "muted" && "text-muted-foreground",
        tone === "warn" && "text-amber-500",
        tone === "error" && "text-destructive",
      )}
    >
      {children}
    </p>
  );
}

export interface SegmentedChoiceProps<T extends string> {
  label: string;
  options: { value: T; label: string }[];
  value: T;
  onChange: (value: T) => void;
}

export function SegmentedChoice<T extends string>({ label, options, value, onChange }: SegmentedChoiceProps<T>) {
  return (
    <div role="group" aria-label={label} className="inline-flex max-w-full flex-wrap gap-1 rounded-md border border-border p-1">
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          aria-pressed={o.value === value}
          onClick={() => onChange(o.value)}
          className={cn(
            "rounded px-3 py-1 text-xs font-medium",
            o.value === value ? "bg-primary text-primary-foreground" : "text-muted-foreground hover:bg-accent",
          )}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

// Shows a check for a moment after the text reached the clipboard; a failed write shows nothing.
export function CopyButton({ text, label }: { text: string; label: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };
  return (
    <Button variant="ghost" size="icon-xs" aria-label={label} onClick={() => void copy()}>
      {copied ? <Check className="size-3.5 text-green-500" data-testid="copied" /> : <Copy className="size-3.5" />}
    </Button>
  );
}

export const plainInput = {
  autoCapitalize: "off",
  autoCorrect: "off",
  spellCheck: false,
} as const;

export const inputClass =
  "h-9 w-full rounded-md border border-input bg-transparent px-3 text-sm aria-[invalid=true]:border-destructive";
