// Plain screens for the steps and views whose own screens are still to come: each shows its
// heading, the issues that block it and the values the wizard hands it.
import { HardDrive } from "lucide-react";
import { formatSize } from "../bridge/format";
import type { Board, DiskInfo } from "../bridge/types";
import { boardPhoto } from "../photos";
import { ChoiceCard, StepFrame, type StepFrameProps } from "../shell/blocks";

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

export function FleetPlaceholder({ heading }: { heading: string; screen?: Record<string, unknown> }) {
  return <StepFrame heading={heading} />;
}
