import { useEffect, useLayoutEffect, useRef, type ReactNode, type Ref } from "react";
import { Cpu, HardDrive, LoaderCircle, TriangleAlert } from "lucide-react";
import type { Board, DiskInfo } from "../../bridge/types";
import { Alert, bringIntoView, ChoiceCard, FromBackupBadge, partInView, roomFor, scrollStepBy, StepFrame, type Issue } from "../../shell/blocks";
import { Switch, cn } from "../../shell/controls";
import { boardSocFamily, fitsBoard, isUsbTarget } from "./rules";

export interface SummaryRow {
  label: string;
  value: string;
  warn?: boolean;
  fromBackup?: boolean;
  step: 1 | 2 | 3 | 4;
}

export interface CloudLink {
  account: string | null;
  on: boolean;
  sameDrone: boolean;
  usb: boolean;
}

// What the Storage step shows; the wizard derives it (Parts 9.111, 9.117).
export interface StorageValues {
  board: Board | null;
  runningBoards: string[];
  targets: DiskInfo[];
  targetsLoading: boolean;
  target: string;
  requiredBytes: number | null;
  summary: SummaryRow[];
  cloudLink: CloudLink;
}

// The user's choices here: the target, and whether the card links to the cloud account.
export type StorageChange = Partial<{ target: string; cloudLink: boolean }>;

export interface StorageStepProps {
  values: StorageValues;
  onChange: (patch: StorageChange) => void;
  issues: Issue[];
  // The cloud sign-in shown in the cloud row while no account is signed in.
  signIn?: ReactNode;
  onBack: () => void;
  onChangeStep: (step: 1 | 2 | 3) => void;
  onWrite: () => void;
}

export function cloudLinkText({ account, on, sameDrone, usb }: CloudLink): string {
  if (account === null) return "Off · sign in to link it to your account";
  if (usb) return "Off · connect it from its device page";
  if (sameDrone) return "Keeps the link from the backup";
  if (on) return `Links to ${account} on first start`;
  return "Off";
}

export const cloudLinkAccount = ({ account, on, sameDrone, usb }: CloudLink) =>
  account !== null && on && !sameDrone && !usb ? account : null;

// The stretches of the chosen card and of the erase warning that have been in view, each from
// the element's own top, since the card was chosen.
interface Seen {
  target: string;
  card: [number, number][];
  warning: [number, number][];
}

function merged(parts: [number, number][]): [number, number][] {
  const out: [number, number][] = [];
  for (const [a, b] of [...parts].sort((x, y) => x[0] - y[0])) {
    const last = out[out.length - 1];
    if (last && a <= last[1] + 1) last[1] = Math.max(last[1], b);
    else out.push([a, b]);
  }
  return out;
}

// Where the first stretch not yet seen begins, or null when all of `height` has been seen.
function firstUnseen(parts: [number, number][], height: number): number | null {
  let to = 0;
  for (const [a, b] of parts) {
    if (a > to + 1) break;
    to = Math.max(to, b);
  }
  return to >= height - 1 ? null : to;
}

const span = (elements: Element[]) => {
  const rects = elements.map((e) => e.getBoundingClientRect());
  return Math.max(...rects.map((r) => r.bottom)) - Math.min(...rects.map((r) => r.top));
};

export function StorageStep({ values, onChange, ...props }: StorageStepProps) {
  const { board, targets, target, requiredBytes, cloudLink } = values;
  const selected = target === "" ? undefined : targets.find((t) => t.path === target);
  const usbWrite = selected !== undefined && isUsbTarget(selected.path);
  const boardName = board?.name ?? "board";
  const usbCapable = boardSocFamily(board) !== null;
  const matchingBoard = targets.some((t) => isUsbTarget(t.path) && fitsBoard(t, board));
  const tooSmall = (t: DiskInfo) => requiredBytes !== null && t.size > 0 && t.size < requiredBytes;
  const chosenCard = useRef<HTMLButtonElement>(null);
  const warning = useRef<HTMLDivElement>(null);
  const seen = useRef<Seen>({ target: "", card: [], warning: [] });
  const look = () => {
    if (seen.current.target !== target) seen.current = { target, card: [], warning: [] };
    for (const key of ["card", "warning"] as const) {
      const element = key === "card" ? chosenCard.current : warning.current;
      const part = element && partInView(element);
      if (part) seen.current[key] = merged([...seen.current[key], part]);
    }
  };
  // WebKit keeps no scroll anchor: a card plugged in above the chosen one would push it, and the
  // warning with it, away from where the user looks at them. So the chosen card, else the
  // warning, keeps its place in view when the list changes.
  const placed = useRef<{ target: string; key: "card" | "warning"; top: number } | null>(null);
  const place = () => {
    placed.current = null;
    for (const key of ["card", "warning"] as const) {
      const element = key === "card" ? chosenCard.current : warning.current;
      if (element && partInView(element)) {
        placed.current = { target, key, top: element.getBoundingClientRect().top };
        return;
      }
    }
  };
  useLayoutEffect(() => {
    const was = placed.current;
    const element = was?.key === "card" ? chosenCard.current : warning.current;
    if (was?.target === target && element) scrollStepBy(element, element.getBoundingClientRect().top - was.top);
  }, [targets]);
  useLayoutEffect(place);

  // Where the user lets the step rest counts as seen, not what a scroll only passes over: a
  // warning taller than the step is read in parts.
  useEffect(() => {
    const area = warning.current?.closest('[data-testid="step-scroll"]');
    if (!area) return;
    look();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const rested = () => {
      place();
      clearTimeout(timer);
      timer = setTimeout(look, 250);
    };
    area.addEventListener("scroll", rested, { passive: true });
    return () => {
      clearTimeout(timer);
      area.removeEventListener("scroll", rested);
    };
  });

  // The write starts only once the chosen card and the erase warning have been in view since the
  // card was chosen, every part of them: with large text or page zoom the step can be too short
  // to show them with the button, and a press then brings the next part into view instead.
  const write = () => {
    look();
    const unseen: { element: Element; from: number }[] = [];
    for (const key of ["card", "warning"] as const) {
      const element = key === "card" ? chosenCard.current : warning.current;
      const from = element && firstUnseen(seen.current[key], element.getBoundingClientRect().height);
      if (element && from !== null) unseen.push({ element, from });
    }
    if (unseen.length === 0) return props.onWrite();
    const [first] = unseen;
    const room = roomFor(first.element);
    const whole = unseen.every((u) => u.from === 0);
    if (!room || (whole && unseen.length > 1 && span(unseen.map((u) => u.element)) <= room.height))
      return bringIntoView(unseen.map((u) => u.element));
    const r = first.element.getBoundingClientRect();
    if (first.from === 0 && r.height <= room.height) return bringIntoView([first.element]);
    // Too tall for one look: its next unseen part to the top, under a line of what was read.
    scrollStepBy(first.element, r.top + Math.max(0, first.from - 24) - room.top);
  };

  return (
    <StepFrame
      heading="Storage"
      description={
        usbCapable
          ? "Insert an SD card, or connect the board in flashing mode. It shows up here on its own. Check the settings below, then write."
          : "Insert your SD card and it'll show up here on its own. Check the settings below, then write."
      }
      back={{ onClick: props.onBack }}
      next={{ label: usbWrite ? `Write to ${boardName}` : "Flash SD Card", onClick: write, problems: props.issues }}
      notice={selected && <EraseWarning ref={warning} target={selected} usbWrite={usbWrite} boardName={boardName} />}
    >
      <div className="grid max-w-2xl grid-cols-1 gap-6">
        <div className="grid gap-2">
          {targets.length === 0 ? (
            <div className="flex items-center gap-3 rounded-lg border border-dashed border-border p-6 text-sm text-muted-foreground">
              <HardDrive className="size-5 shrink-0" />
              {values.targetsLoading
                ? "Scanning for storage devices…"
                : usbCapable
                  ? "Insert an SD card, or connect the board in flashing mode, and it'll show up here."
                  : "Insert an SD card and it'll show up here."}
            </div>
          ) : (
            targets.map((t) => {
              const usb = isUsbTarget(t.path);
              const fits = fitsBoard(t, board);
              const small = tooSmall(t);
              return (
                <ChoiceCard
                  key={t.path}
                  ref={t.path === target ? chosenCard : undefined}
                  icon={usb ? <Cpu /> : <HardDrive />}
                  title={usb && fits && board ? `${board.name}, built-in storage` : t.name}
                  selected={t.path === target}
                  disabled={small || !fits}
                  onClick={() => onChange({ target: t.path })}
                >
                  {/* Cards without a vendor text share a name, and often a size: the path tells them apart. */}
                  <span className="block">{usb ? t.size_human : `${t.size_human} · ${t.path}`}</span>
                  {usb && !fits && (
                    <span className="block text-destructive">
                      {`This is a ${t.name.split(" ")[0]} board; the image is for the ${boardName}`}
                    </span>
                  )}
                  {small && <span className="block text-destructive">Too small for this image</span>}
                  {t.mounted && t.mount_points.length > 0 && (
                    <span className="block">{`Mounted as ${t.mount_points.join(", ")}`}</span>
                  )}
                </ChoiceCard>
              );
            })
          )}
          {targets.length > 0 && !selected && <p className="text-sm text-muted-foreground">Pick where to write.</p>}
        </div>

        {board && usbCapable && !matchingBoard && (
          <UsbFlashingHelp board={board} running={values.runningBoards.length > 0} />
        )}

        <div className="rounded-lg border border-border">
          <h2 className="border-b border-border px-4 py-2 text-sm font-medium">What will be written</h2>
          <dl className="grid divide-y divide-border text-sm">
            {values.summary.map((row) => (
              <Row key={row.label} label={row.label}>
                {row.fromBackup && <FromBackupBadge />}
                <Value warn={row.warn}>{row.value}</Value>
                {row.step !== 4 && (
                  <button
                    type="button"
                    aria-label={`Change ${row.label}`}
                    onClick={() => props.onChangeStep(row.step as 1 | 2 | 3)}
                    className="text-xs underline underline-offset-2"
                  >
                    Change
                  </button>
                )}
              </Row>
            ))}
            <Row label="Target">
              <Value>
                {!selected
                  ? "Nothing selected yet"
                  : usbWrite
                    ? `${boardName}, built-in storage (USB)`
                    : `${selected.name} · ${selected.size_human}`}
              </Value>
            </Row>
            <Row label="Vexmora Cloud">
              <Value>{cloudLinkText(cloudLink)}</Value>
              {cloudLink.account === null ? (
                props.signIn
              ) : (
                <Switch
                  label="Link to Vexmora Cloud"
                  checked={cloudLinkAccount(cloudLink) !== null}
                  disabled={cloudLink.sameDrone || cloudLink.usb}
                  onCheckedChange={(on) => onChange({ cloudLink: on })}
                />
              )}
            </Row>
          </dl>
        </div>

      </div>
    </StepFrame>
  );
}

// The only confirmation before the write: it sits beside the write button, and the write waits
// until it has been in view.
function EraseWarning({ ref, target, usbWrite, boardName }: { ref: Ref<HTMLDivElement>; target: DiskInfo; usbWrite: boolean; boardName: string }) {
  return (
    <Alert
      ref={ref}
      tone="destructive"
      icon={<TriangleAlert />}
      data-testid="erase-warning"
      title={usbWrite ? `Replace everything on the ${boardName}'s built-in storage?` : `Erase ${target.name} · ${target.size_human}?`}
      description={
        usbWrite
          ? "Whatever system is on it now is erased. This cannot be undone. Keep the board plugged in until the write finishes."
          : `Everything on ${target.path} is overwritten. This cannot be undone. You'll be asked for your password before the write starts — stay nearby.`
      }
    />
  );
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    // In a narrow pane the value goes under its label rather than past the edge.
    <div data-testid="summary-row" className="flex flex-wrap items-start justify-between gap-x-4 gap-y-1 px-4 py-2">
      <dt className="shrink-0 text-muted-foreground">{label}</dt>
      <dd className="flex min-w-0 flex-[1_1_10em] flex-wrap items-center justify-end gap-2 text-right">{children}</dd>
    </div>
  );
}

function Value({ warn, children }: { warn?: boolean; children: ReactNode }) {
  return <span className={cn("break-all", warn && "font-medium text-destructive")}>{children}</span>;
}

function UsbFlashingHelp({ board, running }: { board: Board; running: boolean }) {
  return (
    <div data-testid="usb-help" className="grid gap-2 rounded-lg border border-border p-4 text-sm">
      <h2 className="font-medium">
        {running
          ? `Your ${board.maker} board is connected, but it's running its own system`
          : "No SD card? Write straight to the board over USB"}
      </h2>
      <ol className="list-decimal pl-5 text-muted-foreground">
        <li>{`Unplug the ${board.name} from this computer.`}</li>
        <li>Hold its BOOT button (some boards label it MASKROM or RECOVERY).</li>
        <li>
          While holding it, plug the board's USB OTG port (USB-C on most boards) into this computer, then let go after 2
          seconds.
        </li>
      </ol>
      <p className="flex items-center gap-2 text-muted-foreground">
        <LoaderCircle className="size-4 animate-spin" />
        {`Waiting for the ${board.name} in flashing mode…`}
      </p>
    </div>
  );
}
