import { useEffect, type ButtonHTMLAttributes, type RefObject } from "react";

// A menu or list that is open closes on a press outside `within` and on Escape.
export function useDismiss(within: RefObject<HTMLElement | null>, open: boolean, close: () => void) {
  useEffect(() => {
    if (!open) return;
    const press = (e: MouseEvent) => {
      if (within.current && !within.current.contains(e.target as Node)) close();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") close();
    };
    document.addEventListener("mousedown", press);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("mousedown", press);
      document.removeEventListener("keydown", key);
    };
  }, [within, open, close]);
}

// The ids of a field's help and error lines that are on screen, as its accessible description.
export function describedBy(...ids: (string | false | null | undefined)[]): string | undefined {
  const shown = ids.filter(Boolean);
  return shown.length > 0 ? shown.join(" ") : undefined;
}

export function cn(...parts: (string | false | null | undefined)[]): string {
  return parts.filter(Boolean).join(" ");
}

const variants = {
  primary: "bg-primary text-primary-foreground hover:bg-primary/90",
  outline: "border border-border bg-transparent hover:bg-accent",
  secondary: "bg-secondary text-foreground hover:bg-secondary/80",
  ghost: "bg-transparent hover:bg-accent",
  destructive: "bg-destructive text-white hover:bg-destructive/90",
  link: "bg-transparent text-primary-light underline-offset-4 hover:underline px-0",
} as const;

const sizes = {
  xs: "px-2 text-xs gap-1",
  sm: "px-3 text-sm gap-1.5",
  default: "px-4 text-sm gap-2",
  lg: "px-6 text-sm gap-2",
  icon: "size-9",
  "icon-sm": "size-8",
  "icon-xs": "size-6",
} as const;

// A label on one line at the button's height, or, for a button that wraps, at least that height.
const heights: Partial<Record<keyof typeof sizes, [string, string]>> = {
  xs: ["h-6", "min-h-6 py-1"],
  sm: ["h-8", "min-h-8 py-1"],
  default: ["h-9", "min-h-9 py-1.5"],
  lg: ["h-10", "min-h-10 py-2"],
};

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: keyof typeof variants;
  size?: keyof typeof sizes;
  // The label wraps inside the button when the pane is narrower than it (large text, page zoom).
  wrap?: boolean;
  // Disabled while it does its work, yet still focusable: a button that pressed with Enter
  // disabled itself would drop the keyboard focus onto the document.
  busy?: boolean;
}

export function Button({ variant = "primary", size = "default", wrap = false, busy = false, className, type, onClick, ...rest }: ButtonProps) {
  const height = heights[size];
  return (
    <button
      type={type ?? "button"}
      aria-disabled={busy || undefined}
      onClick={busy ? undefined : onClick}
      className={cn(
        "inline-flex shrink-0 items-center justify-center rounded-md font-medium transition-colors disabled:pointer-events-none disabled:opacity-50 aria-disabled:cursor-default aria-disabled:opacity-50",
        wrap ? "max-w-full whitespace-normal" : "whitespace-nowrap",
        variants[variant],
        sizes[size],
        height?.[wrap ? 1 : 0],
        className,
      )}
      {...rest}
    />
  );
}

export interface SwitchProps {
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
  label: string;
  disabled?: boolean;
  id?: string;
}

export function Switch({ checked, onCheckedChange, label, disabled, id }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      id={id}
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={() => onCheckedChange(!checked)}
      className={cn(
        "relative inline-flex h-5 w-9 shrink-0 items-center rounded-full transition-colors disabled:opacity-50",
        checked ? "bg-primary" : "bg-input",
      )}
    >
      <span
        className={cn(
          "block size-4 rounded-full bg-white shadow transition-transform",
          checked ? "translate-x-4" : "translate-x-0.5",
        )}
      />
    </button>
  );
}
