// The release picker: a select-only combobox. It is one Tab stop; the arrow keys, Home, End and typed
// characters move through the releases, which stay in a list of bounded height that scrolls.
import { useCallback, useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { Check, ChevronDown } from "lucide-react";
import { formatDay } from "../../bridge/format";
import type { Release } from "../../bridge/types";
import { cn, useDismiss } from "../../shell/controls";
import { versionOptionLabel } from "./boards";

// Typed characters within this time of each other search as one text.
const TYPE_AHEAD_MS = 700;

export function VersionMenu({ releases, value, onSelect }: { releases: Release[]; value: string; onSelect: (v: string) => void }) {
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const typed = useRef({ text: "", at: 0 });
  const id = useId();
  const close = useCallback(() => setOpen(false), []);
  useDismiss(box, open, close);
  const labels = releases.map((r, i) => versionOptionLabel(r, i === 0));
  const chosen = Math.max(0, releases.findIndex((r) => r.version === value));
  const last = releases.length - 1;
  const optionId = (i: number) => `${id}-option-${i}`;

  // The whole list comes into view when it opens, then the active release within it.
  const list = useRef<HTMLUListElement>(null);
  useEffect(() => {
    if (open) list.current?.scrollIntoView?.({ block: "nearest" });
  }, [open]);
  useEffect(() => {
    if (open) document.getElementById(optionId(active))?.scrollIntoView?.({ block: "nearest" });
  });

  const show = (i: number) => {
    setActive(i);
    setOpen(true);
  };
  const pick = (i: number) => {
    setOpen(false);
    if (releases[i].version !== value) onSelect(releases[i].version);
  };
  // The next release whose label begins with the typed text; one character typed again moves on to the next match.
  const match = (key: string): number | null => {
    const now = Date.now();
    const t = typed.current;
    t.text = now - t.at < TYPE_AHEAD_MS ? t.text + key.toLowerCase() : key.toLowerCase();
    t.at = now;
    const from = open ? active : chosen;
    const start = t.text.length === 1 ? from + 1 : from;
    for (let k = 0; k < releases.length; k++) {
      const i = (start + k) % releases.length;
      if (labels[i].toLowerCase().startsWith(t.text)) return i;
    }
    return null;
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const go = (i: number) => {
      e.preventDefault();
      show(Math.min(last, Math.max(0, i)));
    };
    switch (e.key) {
      case "ArrowDown":
        return go(open ? active + 1 : chosen);
      case "ArrowUp":
        return go(open ? active - 1 : chosen);
      case "PageDown":
        return go(active + 10);
      case "PageUp":
        return go(active - 10);
      case "Home":
        return go(0);
      case "End":
        return go(last);
      case "Enter":
      case " ":
        e.preventDefault();
        return open ? pick(active) : show(chosen);
      case "Escape":
        if (open) {
          e.preventDefault();
          e.stopPropagation();
          setOpen(false);
        }
        return;
      case "Tab":
        if (open) pick(active);
        return;
    }
    if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
      const i = match(e.key);
      if (i !== null) go(i);
    }
  };

  return (
    <div ref={box} className="relative grid justify-items-end">
      <button
        type="button"
        role="combobox"
        aria-label="Vexmora OS version"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={`${id}-list`}
        aria-activedescendant={open ? optionId(active) : undefined}
        onClick={() => (open ? setOpen(false) : show(chosen))}
        onKeyDown={onKeyDown}
        onBlur={close}
        className="inline-flex h-8 items-center gap-2 rounded-md border border-border px-3 text-sm"
      >
        {value}
        <ChevronDown className="size-3.5" aria-hidden />
      </button>
      {open && (
        <ul
          ref={list}
          id={`${id}-list`}
          role="listbox"
          aria-label="Vexmora OS version"
          className="absolute top-full right-0 z-10 mt-1 grid max-h-64 min-w-72 gap-0.5 overflow-y-auto rounded-md border border-border bg-popover p-1 shadow-lg"
        >
          {releases.map((r, i) => (
            <li
              key={r.version}
              id={optionId(i)}
              role="option"
              aria-selected={i === active}
              onMouseDown={(e) => e.preventDefault()}
              onMouseMove={() => i !== active && setActive(i)}
              onClick={() => pick(i)}
              className={cn(
                "flex cursor-default items-center justify-between gap-4 rounded px-2 py-1 text-sm",
                i === active && "bg-accent outline-1 outline-ring",
              )}
            >
              <span>{labels[i]}</span>
              <span className="flex items-center gap-2 text-xs text-muted-foreground">
                {formatDay(r.created_at)}
                <Check className={cn("size-3.5 text-primary-light", i !== chosen && "invisible")} aria-hidden />
              </span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
