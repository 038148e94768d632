// Plain screens for the steps and views whose own screens are still to come: each shows its
// heading, the issues that block it and the values the wizard hands it.
import { HardDrive } from "lucide-react";
import { errorText, formatSize } from "../bridge/format";
import type { Board, DiskInfo } from "../bridge/types";
import { boardPhoto } from "../photos";
import type { WritePhase } from "../debug/actions";
import { ChoiceCard, StepFrame, type StepFrameProps } from "../shell/blocks";
import { Button } from "../shell/controls";
import type { WriteState } from "./FlasherApp";

export interface StepPlaceholderProps {
  heading: string;
  statusLine?: string | null;
  board?: Board | null;
  back?: StepFrameProps["back"];
  next: NonNullable<StepFrameProps["next"]>;
  targets?: DiskInfo[];
  target?: string;
  onChooseTarget?: (path: string) => void;
  // The values and actions the step's own screen will take.
  screen?: Record<string, unknown>;
}

export function StepPlaceholder({ heading, statusLine, board, back, next, targets, target, onChooseTarget }: StepPlaceholderProps) {
  const problems = next.problems ?? [];
  return (
    <StepFrame heading={heading} back={back} next={next}>
      <div className="grid max-w-xl gap-3">
        {board && (
          <div className="flex items-center gap-3 text-sm">
            {boardPhoto(board.id) && <img src={boardPhoto(board.id)} alt="" className="size-16 rounded-md object-cover" />}
            {board.name}
          </div>
        )}
        {statusLine && <p className="text-sm text-muted-foreground">{statusLine}</p>}
        {targets?.map((t) => (
          <ChoiceCard
            key={t.path}
            icon={<HardDrive />}
            title={t.name}
            selected={t.path === target}
            onClick={() => onChooseTarget?.(t.path)}
          >
            {formatSize(t.size)}
          </ChoiceCard>
        ))}
        <ul data-testid="step-issues" className="grid gap-1 text-sm text-muted-foreground">
          {problems.map((issue, i) => (
            <li key={i}>{issue.message}</li>
          ))}
        </ul>
      </div>
    </StepFrame>
  );
}

export interface WritePlaceholderProps {
  status: string;
  phase: WritePhase;
  write: WriteState;
  cancelled: boolean;
  cardTouched: boolean;
  onCancel: () => void;
  onRetry?: () => void;
  onChangeSettings: () => void;
  onFlashAnother: () => void;
}

export function WritePlaceholder(props: WritePlaceholderProps) {
  const { write, phase } = props;
  const percent = phase.phase !== "idle" && phase.progress?.percent != null ? Math.round(phase.progress.percent) : null;
  return (
    <StepFrame heading="Write">
      <div className="grid max-w-xl gap-3 text-sm">
        <p>{props.status}</p>
        {write.status === "pending" && (
          <>
            <p className="text-muted-foreground">
              {phase.phase === "idle" ? "" : phase.phase}
              {percent !== null ? ` ${percent}%` : ""}
            </p>
            <Button variant="outline" onClick={props.onCancel}>
              Cancel
            </Button>
          </>
        )}
        {write.status === "error" && (
          <>
            <p className="text-destructive">{errorText(write.error, "Flashing failed.")}</p>
            <div className="flex gap-2">
              {props.onRetry && <Button onClick={props.onRetry}>Try again</Button>}
              <Button variant="secondary" onClick={props.onChangeSettings}>
                Change settings
              </Button>
            </div>
          </>
        )}
        {write.status === "success" && (
          <div className="flex gap-2">
            <Button onClick={props.onFlashAnother}>Flash another</Button>
          </div>
        )}
      </div>
    </StepFrame>
  );
}

export function FleetPlaceholder({ heading }: { heading: string; screen?: Record<string, unknown> }) {
  return <StepFrame heading={heading} />;
}
