import { useEffect, useRef, useState, type HTMLAttributes, type ReactNode, type Ref, type RefObject } from "react";
import { CircleAlert } from "lucide-react";
import { Button, cn } from "./controls";

export interface Issue {
  message: string;
  fix?: () => void;
}

// The desktop asks for reduced motion ("Reduce animations").
export const reducedMotion = () => window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;

export function focusField(id: string): () => void {
  return () => {
    setTimeout(() => {
      const element = document.getElementById(id);
      if (!element) return;
      element.scrollIntoView?.({ behavior: reducedMotion() ? "auto" : "smooth", block: "center" });
      element.focus({ preventScroll: true });
    }, 0);
  };
}

// A screen that has just appeared takes the focus on its heading, so that a keyboard or screen-reader
// user starts there and hears where they are. The heading is focusable by script only.
// A screen that opens on an outcome lets the outcome's own title keep the focus it took first.
export function useFocusOnShow<T extends HTMLElement>(unlessWithin?: RefObject<HTMLElement | null>): RefObject<T | null> {
  const ref = useRef<T>(null);
  useEffect(() => {
    if (unlessWithin?.current?.contains(document.activeElement)) return;
    ref.current?.focus({ preventScroll: true });
  }, [unlessWithin]);
  return ref;
}

export interface AlertProps extends Omit<HTMLAttributes<HTMLDivElement>, "title"> {
  tone?: "default" | "destructive";
  icon?: ReactNode;
  title?: ReactNode;
  description?: ReactNode;
  ref?: Ref<HTMLDivElement>;
}

export function Alert({ tone = "default", icon, title, description, className, ...rest }: AlertProps) {
  const destructive = tone === "destructive";
  return (
    <div
      role="alert"
      {...rest}
      className={cn(
        "flex gap-3 rounded-lg border px-4 py-3 text-sm",
        destructive ? "border-destructive/50 text-destructive" : "border-border text-foreground",
        className,
      )}
    >
      {icon && <span className="mt-0.5 shrink-0 [&>svg]:size-4">{icon}</span>}
      <div className="grid gap-1">
        {title && <div className="font-medium">{title}</div>}
        {description && (
          <div className={destructive ? "text-destructive/90" : "text-muted-foreground"}>{description}</div>
        )}
      </div>
    </div>
  );
}

export function problemsTitle(count: number): string {
  return count === 1 ? "Fix this to continue" : `Fix these ${count} things to continue`;
}

// `focused` holds the attempt whose list took the focus: a list that comes back after its issues
// were fixed and broken again does not take it a second time, only the next blocked attempt does.
export function ProblemList({ problems, attempts, focused }: { problems: Issue[]; attempts: number; focused: { current: number } }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (attempts === 0 || focused.current === attempts) return;
    focused.current = attempts;
    box.current?.focus();
  }, [attempts, focused]);
  return (
    <Alert
      ref={box}
      // Not a live region: a blocked attempt moves the focus here, and later changes are told by
      // the frame's announcer once typing pauses, not at every key.
      role="group"
      tabIndex={-1}
      data-testid="step-problems"
      aria-labelledby="step-problems-title"
      className="outline-none"
      tone="destructive"
      icon={<CircleAlert />}
      title={<span id="step-problems-title">{problemsTitle(problems.length)}</span>}
      description={
        <ul className="grid gap-0.5">
          {problems.map((issue, i) => (
            <li key={i}>
              {issue.fix ? (
                <button type="button" className="text-left underline underline-offset-2" onClick={issue.fix}>
                  {issue.message}
                </button>
              ) : (
                issue.message
              )}
            </li>
          ))}
        </ul>
      }
    />
  );
}

// How long the issue list must hold still before a change is announced: typing changes it at
// every key, and the user hears the list once they pause.
export const issueAnnounceDelayMs = 1000;

// What a screen reader is told of the shown issue list: nothing when a blocked attempt shows it
// (the focus on the list reads it), and the list again whenever it has changed and settled.
function useIssueAnnouncement(shown: Issue[], attempts: number): string {
  const [said, setSaid] = useState("");
  const known = useRef("");
  const lastAttempt = useRef(0);
  const text = shown.length === 0 ? "" : `${problemsTitle(shown.length)}: ${shown.map((i) => i.message).join("; ")}`;
  useEffect(() => {
    if (attempts !== lastAttempt.current) {
      lastAttempt.current = attempts;
      known.current = text;
      return;
    }
    if (text === known.current) return;
    const timer = setTimeout(() => {
      known.current = text;
      if (text !== "") setSaid(text);
    }, issueAnnounceDelayMs);
    return () => clearTimeout(timer);
  }, [text, attempts]);
  return said;
}

export interface StepFrameProps {
  heading: ReactNode;
  description?: ReactNode;
  action?: ReactNode;
  children?: ReactNode;
  back?: { label?: string; onClick: () => void; disabled?: boolean };
  next?: { label: string; onClick: () => void; problems?: Issue[]; onBlocked?: () => void };
  // Shown just above the buttons, so it is on screen whenever they are (what Next will do).
  notice?: ReactNode;
}

export function StepFrame({ heading, description, action, children, back, next, notice }: StepFrameProps) {
  const [attempts, setAttempts] = useState(0);
  const focused = useRef(0);
  const headingRef = useFocusOnShow<HTMLHeadingElement>();
  const problems = next?.problems ?? [];
  const shownProblems = attempts > 0 ? problems : [];
  const announcement = useIssueAnnouncement(shownProblems, attempts);
  const onNext = () => {
    if (!next) return;
    if (problems.length === 0) return next.onClick();
    setAttempts((n) => n + 1);
    next.onBlocked?.();
  };
  return (
    <section className="flex h-full min-h-0 flex-col">
      <header className="flex items-start justify-between gap-4 px-8 pt-8 pb-4">
        <div>
          <h1 ref={headingRef} tabIndex={-1} className="text-2xl font-semibold tracking-tight outline-none">
            {heading}
          </h1>
          {description && <p className="mt-1 text-sm text-muted-foreground">{description}</p>}
        </div>
        {action && <div className="shrink-0">{action}</div>}
      </header>
      <div className="min-h-0 flex-1 overflow-y-auto px-8 pb-6">{children}</div>
      {(back || next) && (
        <footer className="grid gap-3 border-t border-border px-8 py-4">
          {shownProblems.length > 0 && <ProblemList problems={problems} attempts={attempts} focused={focused} />}
          {notice}
          <div className="flex items-center justify-between">
            {back ? (
              <Button variant="secondary" size="lg" onClick={back.onClick} disabled={back.disabled}>
                {back.label ?? "Back"}
              </Button>
            ) : (
              <span />
            )}
            {next && (
              <Button size="lg" onClick={onNext}>
                {next.label}
              </Button>
            )}
          </div>
        </footer>
      )}
      <p role="status" data-testid="issues-told" className="sr-only">
        {announcement}
      </p>
    </section>
  );
}

export interface ChoiceCardProps {
  id?: string;
  icon: ReactNode;
  title: ReactNode;
  selected: boolean;
  disabled?: boolean;
  onClick: () => void;
  children?: ReactNode;
}

export function ChoiceCard({ id, icon, title, selected, disabled, onClick, children }: ChoiceCardProps) {
  return (
    <button
      type="button"
      id={id}
      aria-pressed={selected}
      disabled={disabled}
      onClick={onClick}
      className={cn(
        "flex w-full items-start gap-3 rounded-lg border p-3 text-left transition-colors disabled:opacity-50",
        selected ? "border-primary bg-primary/10 ring-1 ring-primary/40" : "border-border hover:bg-accent",
      )}
    >
      <span
        className={cn(
          "flex size-9 shrink-0 items-center justify-center rounded-md [&>svg]:size-4",
          selected ? "bg-primary/20 text-primary-light" : "bg-muted",
        )}
      >
        {icon}
      </span>
      <span className="grid gap-0.5">
        <span className="text-sm font-medium">{title}</span>
        {children && <span className="text-xs text-muted-foreground">{children}</span>}
      </span>
    </button>
  );
}

export function FromBackupBadge() {
  return (
    <span className="ml-2 rounded-full border border-primary/40 bg-primary/10 px-2 py-0.5 text-[0.6875rem] font-medium text-primary-light">
      {/* Read apart from the words beside it. */}
      <span className="sr-only">, </span>
      from backup
      <span className="sr-only">, </span>
    </span>
  );
}

export interface SectionCardProps {
  icon: ReactNode;
  title: ReactNode;
  description?: ReactNode;
  action?: ReactNode;
  fromBackup?: boolean;
  children?: ReactNode;
}

export function SectionCard({ icon, title, description, action, fromBackup = false, children }: SectionCardProps) {
  return (
    <section className="rounded-lg border border-border bg-card">
      <div className="flex items-start gap-3 p-4">
        <span className="flex size-9 shrink-0 items-center justify-center rounded-md bg-muted [&>svg]:size-4">{icon}</span>
        <div className="min-w-0 flex-1">
          <h2 className="text-sm font-medium">
            {title}
            {fromBackup && <FromBackupBadge />}
          </h2>
          {description && <p className="mt-0.5 text-xs text-muted-foreground">{description}</p>}
        </div>
        {action && <div className="shrink-0">{action}</div>}
      </div>
      {children && <div className="border-t border-border p-4">{children}</div>}
    </section>
  );
}
