import { useEffect, useLayoutEffect, useRef, useState, type HTMLAttributes, type ReactNode, type Ref, type RefObject } from "react";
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

// Runs `then` once the frame after the next has been laid out: the step's frame settles which of
// its parts hold still only after the render that showed them.
function afterLayout(then: () => void) {
  if (typeof requestAnimationFrame !== "function") return void setTimeout(then, 0);
  requestAnimationFrame(() => requestAnimationFrame(then));
}

// The stretch of the window, top and bottom, where the step's scrolling area shows `element`:
// inside the area and the window, and clear of the heading and the notes above the buttons while
// they hold still over the body.
function freeBand(element: Element): { area: Element; top: number; bottom: number } | null {
  const area = element.closest('[data-testid="step-scroll"]');
  if (!area) return null;
  const box = area.getBoundingClientRect();
  let top = Math.max(box.top, 0);
  let bottom = Math.min(box.bottom, window.innerHeight);
  for (const part of area.querySelectorAll(':scope > [data-stuck="true"]')) {
    if (part.contains(element)) continue;
    const r = part.getBoundingClientRect();
    if (part.tagName === "HEADER") top = Math.max(top, r.bottom);
    else bottom = Math.min(bottom, r.top);
  }
  return { area, top, bottom };
}

function span(elements: Element[]) {
  const rects = elements.map((e) => e.getBoundingClientRect());
  return { top: Math.min(...rects.map((r) => r.top)), bottom: Math.max(...rects.map((r) => r.bottom)) };
}

// Scrolls the step so that the elements are in view together, their top first when they do not fit.
export function bringIntoView(elements: Element[]) {
  const band = elements.length ? freeBand(elements[0]) : null;
  if (!band) return;
  const { top, bottom } = span(elements);
  // A little room around them where there is some, so that no edge ends exactly at the border.
  const gap = Math.max(0, Math.min(8, (band.bottom - band.top - (bottom - top)) / 2));
  const by =
    bottom - top > band.bottom - band.top || top < band.top + gap
      ? top - band.top - gap
      : Math.max(0, bottom - band.bottom + gap);
  // At once: what is brought into view is where it is measured, whatever else moves meanwhile.
  if (by !== 0) band.area.scrollBy?.({ top: by, behavior: "auto" });
}

// The stretch of an element now in view, from its own top, or null when none of it is.
export function partInView(element: Element): [number, number] | null {
  const band = freeBand(element);
  const r = element.getBoundingClientRect();
  if (!band) return [0, r.height];
  const from = Math.max(band.top, r.top) - r.top;
  const to = Math.min(band.bottom, r.bottom) - r.top;
  return to > from || r.height === 0 ? [from, Math.max(from, to)] : null;
}

// Scrolls the step by `by` pixels.
export function scrollStepBy(element: Element, by: number) {
  const area = element.closest('[data-testid="step-scroll"]');
  if (by !== 0) area?.scrollBy?.({ top: by, behavior: "auto" });
}

// The height of the stretch where the step shows `element`, and where that stretch begins.
export function roomFor(element: Element): { top: number; height: number } | null {
  const band = freeBand(element);
  return band && { top: band.top, height: band.bottom - band.top };
}

// The first field marked invalid in the step, with the texts that describe it (what is wrong).
function firstInvalidField(within: Element): Element[] {
  const field = within.closest('[data-testid="step-scroll"]')?.querySelector('[aria-invalid="true"]');
  if (!field) return [];
  const ids = (field.getAttribute("aria-describedby") ?? "").split(/\s+/).filter(Boolean);
  return [field, ...ids.map((id) => document.getElementById(id)).filter((e): e is HTMLElement => e !== null)];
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
    // Held still above the buttons, the list covers the end of the body: the first field it is
    // about, and the text under it that says what is wrong, come into view above it.
    afterLayout(() => {
      const list = box.current;
      if (list?.closest('[data-stuck="true"]')) bringIntoView(firstInvalidField(list));
    });
  }, [attempts, focused]);
  return (
    <Alert
      ref={box}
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

// How long the issues must hold still before the shown list takes them: the list is an alert, read
// out at each change of its text, and typing changes the issues at every key.
export const issueSettleMs = 1000;

// The issues the list shows: at a blocked attempt the current ones at once (the focus moves to the
// list and reads it), an empty list at once (nothing is read), and otherwise the current ones once
// they have held still.
function useSettledIssues(problems: Issue[], attempts: number): Issue[] {
  const text = problems.map((p) => p.message).join("\n");
  const [settled, setSettled] = useState({ text, problems, attempts });
  if ((attempts !== settled.attempts || problems.length === 0) && (text !== settled.text || attempts !== settled.attempts))
    setSettled({ text, problems, attempts });
  const latest = useRef(problems);
  latest.current = problems;
  useEffect(() => {
    if (text === settled.text) return;
    const timer = setTimeout(() => setSettled({ text, problems: latest.current, attempts }), issueSettleMs);
    return () => clearTimeout(timer);
  }, [text, settled.text, attempts]);
  // The same text: the newest issues, whose fixes see the newest state.
  return text === settled.text ? problems : settled.problems;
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

// The least of a step's body that stays on screen beside whatever holds still around it: ten
// times the root's text size (160 pixels at the default size), so that with larger text the
// heading, the issue list and the erase warning scroll with the body before the body shrinks.
function leastBody(): number {
  const rem = parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
  return 10 * rem;
}

export interface Stuck {
  header: boolean;
  extras: boolean;
}

// Which of the frame's parts hold still at the edges of its scrolling area, whose height is
// `room`: the issue list and the notice above the buttons first (what Next will do), then the
// heading, each only while the body keeps `least` of the room.
export function stuckParts(room: number, header: number, extras: number, least: number): Stuck {
  if (room - header - extras >= least) return { header: true, extras: true };
  if (extras > 0 && room - extras >= least) return { header: false, extras: true };
  if (room - header >= least) return { header: true, extras: false };
  return { header: false, extras: false };
}

function useStuckParts(hasExtras: boolean) {
  const area = useRef<HTMLDivElement>(null);
  const header = useRef<HTMLElement>(null);
  const extras = useRef<HTMLDivElement>(null);
  const [stuck, setStuck] = useState<Stuck & { top: number; bottom: number }>({ header: true, extras: true, top: 0, bottom: 0 });
  useLayoutEffect(() => {
    const box = area.current;
    if (!box || typeof ResizeObserver === "undefined") return;
    const measure = () => {
      const h = header.current?.offsetHeight ?? 0;
      const x = extras.current?.offsetHeight ?? 0;
      const parts = stuckParts(box.clientHeight, h, x, leastBody());
      const next = { ...parts, top: parts.header ? h : 0, bottom: parts.extras ? x : 0 };
      setStuck((was) =>
        was.header === next.header && was.extras === next.extras && was.top === next.top && was.bottom === next.bottom ? was : next,
      );
    };
    const observer = new ResizeObserver(measure);
    for (const part of [box, header.current, extras.current]) if (part) observer.observe(part);
    measure();
    return () => observer.disconnect();
  }, [hasExtras]);
  return { area, header, extras, stuck };
}

export function StepFrame({ heading, description, action, children, back, next, notice }: StepFrameProps) {
  const [attempts, setAttempts] = useState(0);
  const focused = useRef(0);
  const headingRef = useFocusOnShow<HTMLHeadingElement>();
  const problems = next?.problems ?? [];
  const settledProblems = useSettledIssues(problems, attempts);
  const shownProblems = attempts > 0 ? settledProblems : [];
  const hasExtras = shownProblems.length > 0 || !!notice;
  const { area, header, extras, stuck } = useStuckParts(hasExtras);
  const onNext = () => {
    if (!next) return;
    if (problems.length === 0) return next.onClick();
    setAttempts((n) => n + 1);
    next.onBlocked?.();
  };
  // One scrolling area holds the heading, the body, and the issue list and notice that belong
  // above the buttons. While the window has room they hold still at its edges, as a fixed header
  // and footer would; with large text or a small window they scroll with the body instead, so
  // that the body never shrinks to a slit. The buttons always stay in view.
  return (
    <section className="@container/step flex h-full min-h-0 flex-col">
      <div
        ref={area}
        data-testid="step-scroll"
        className="flex min-h-0 flex-1 flex-col overflow-y-auto"
        // A control the focus scrolls to is not hidden under the parts that hold still.
        style={{ scrollPaddingTop: stuck.top, scrollPaddingBottom: stuck.bottom }}
      >
        <header
          ref={header}
          data-stuck={stuck.header}
          className={cn(
            "flex shrink-0 flex-wrap items-start justify-between gap-x-4 gap-y-2 bg-background px-8 pt-8 pb-4 @max-[32em]/step:px-4 @max-[32em]/step:pt-4",
            stuck.header && "sticky top-0 z-10",
          )}
        >
          <div className="min-w-0">
            <h1 ref={headingRef} tabIndex={-1} className="text-2xl font-semibold tracking-tight outline-none [overflow-wrap:anywhere]">
              {heading}
            </h1>
            {description && <p className="mt-1 text-sm text-muted-foreground">{description}</p>}
          </div>
          {action && <div className="shrink-0">{action}</div>}
        </header>
        <div className="min-w-0 flex-1 shrink-0 px-8 pb-6 @max-[32em]/step:px-4">{children}</div>
        {hasExtras && (
          <div
            ref={extras}
            data-testid="step-footer-notes"
            data-stuck={stuck.extras}
            className={cn(
              "grid shrink-0 gap-3 border-t border-border bg-background px-8 pt-4 @max-[32em]/step:px-4",
              stuck.extras && "sticky bottom-0 z-10",
            )}
          >
            {shownProblems.length > 0 && <ProblemList problems={shownProblems} attempts={attempts} focused={focused} />}
            {notice}
          </div>
        )}
      </div>
      {(back || next) && (
        <footer
          className={cn(
            "flex shrink-0 flex-wrap items-center justify-between gap-2 px-8 py-4 @max-[32em]/step:px-4",
            // The line above the buttons is the notes' own while they hold still just above.
            !(hasExtras && stuck.extras) && "border-t border-border",
          )}
        >
          {back ? (
            <Button variant="secondary" size="lg" wrap onClick={back.onClick} disabled={back.disabled}>
              {back.label ?? "Back"}
            </Button>
          ) : (
            <span />
          )}
          {next && (
            <Button size="lg" wrap className="ml-auto" onClick={onNext}>
              {next.label}
            </Button>
          )}
        </footer>
      )}
    </section>
  );
}

export interface ChoiceCardProps {
  id?: string;
  ref?: Ref<HTMLButtonElement>;
  icon: ReactNode;
  title: ReactNode;
  selected: boolean;
  disabled?: boolean;
  onClick: () => void;
  children?: ReactNode;
}

export function ChoiceCard({ id, ref, icon, title, selected, disabled, onClick, children }: ChoiceCardProps) {
  return (
    <button
      ref={ref}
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
      {/* In a narrow pane the action goes under the title rather than past the edge. */}
      <div className="flex flex-wrap items-start gap-3 p-4">
        <span className="flex size-9 shrink-0 items-center justify-center rounded-md bg-muted [&>svg]:size-4">{icon}</span>
        <div className="min-w-0 flex-[1_1_10em]">
          <h2 className="text-sm font-medium">
            {title}
            {fromBackup && <FromBackupBadge />}
          </h2>
          {description && <p className="mt-0.5 text-xs text-muted-foreground">{description}</p>}
        </div>
        {action && <div className="max-w-full shrink-0">{action}</div>}
      </div>
      {children && <div className="border-t border-border p-4">{children}</div>}
    </section>
  );
}
