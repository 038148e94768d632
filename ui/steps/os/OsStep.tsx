import { useState } from "react";
import { FileDown, HardDriveDownload, TriangleAlert } from "lucide-react";
import { formatSize } from "../../bridge/format";
import type { Board, Release } from "../../bridge/types";
import { boardPhoto } from "../../photos";
import { ChoiceCard, StepFrame, type Issue } from "../../shell/blocks";
import { Button, cn } from "../../shell/controls";
import { releaseTag } from "./rules";
import { betaBoardText, makersOf, modelLabel, osImageTitle } from "./boards";
import { VersionMenu } from "./VersionMenu";

export type SourceKind = "vexmora" | "local";

// What the Operating system step shows; the wizard derives it.
export interface OsValues {
  boards: Board[];
  chosenBoard: Board | null;
  sourceKind: SourceKind;
  release: Release | null;
  releases: Release[];
  releasesLoading: boolean;
  releaseError: string | null;
  // Asks for the release list again after it failed; null while there is nothing to retry.
  retryReleases: (() => void) | null;
  releasesRetrying: boolean;
  localFileName: string | null;
  statusLine: string | null;
}

// The user's choices here: a board, a version, the image source.
export type OsChange = Partial<{ board: Board; version: string; sourceKind: SourceKind }>;

export interface OsStepProps {
  values: OsValues;
  onChange: (patch: OsChange) => void;
  // The step's issues depend on the maker the user is looking at.
  issues: (activeMaker: string | null) => Issue[];
  onPickFile: () => void;
  onNext: () => void;
}

export function OsStep({ values, onChange, ...props }: OsStepProps) {
  const { boards, chosenBoard, sourceKind, release, releases } = values;
  const [clickedMaker, setClickedMaker] = useState<string | null>(null);
  const makers = makersOf(boards);
  const activeMaker = clickedMaker ?? chosenBoard?.maker ?? null;
  const models = makers.find((m) => m.name === activeMaker)?.boards ?? [];
  const board = chosenBoard !== null && chosenBoard.maker === activeMaker ? chosenBoard : null;

  const pickMaker = (name: string) => {
    setClickedMaker(name);
    const maker = makers.find((m) => m.name === name);
    if (maker && maker.boards.length === 1) onChange({ board: maker.boards[0] });
  };

  let releaseLine: string;
  if (!board) releaseLine = "Choose a board to see its releases";
  else if (values.releasesLoading) releaseLine = "Loading…";
  else if (values.releaseError) releaseLine = values.releaseError;
  else if (release)
    releaseLine = `${release.version}${releaseTag(release)} · ${release.image.filename} · ${formatSize(release.image.size)}`;
  else releaseLine = "No release";

  return (
    <StepFrame
      heading="Operating system"
      description="Choose the board this card is for, then the image to write."
      next={{ label: "Next", onClick: props.onNext, problems: props.issues(activeMaker) }}
    >
      <div className="grid max-w-3xl grid-cols-1 gap-6">
        <div className="grid gap-2">
          <h2 className="text-sm font-medium">Which board is this card for?</h2>
          <div role="group" aria-label="Board" className="grid grid-cols-2 gap-2 @max-[32em]/step:grid-cols-1">
            {makers.map((maker) => (
              <BoardCard
                key={maker.name}
                compact
                photo={boardPhoto(maker.boards[0].id)}
                title={maker.name}
                beta={maker.boards.every((b) => b.beta)}
                pressed={maker.name === activeMaker}
                onClick={() => pickMaker(maker.name)}
              >
                {[maker.boards.length === 1 ? maker.boards[0].detail : `${maker.boards.length} models`]}
              </BoardCard>
            ))}
          </div>
          {models.length > 1 && (
            <div role="group" aria-label="Model" className="grid grid-cols-[repeat(auto-fill,minmax(11rem,1fr))] gap-2">
              {models.map((b) => (
                <BoardCard
                  key={b.id}
                  compact
                  boardId={b.id}
                  photo={boardPhoto(b.id)}
                  title={modelLabel(b)}
                  pressed={board?.id === b.id}
                  onClick={() => onChange({ board: b })}
                >
                  {[b.detail, b.builtinWifi ? "Built-in WiFi" : "No WiFi"]}
                </BoardCard>
              ))}
            </div>
          )}
        </div>

        <div className="grid gap-2">
          <h2 className="text-sm font-medium">Image</h2>
          <ChoiceCard
            icon={<HardDriveDownload />}
            title={osImageTitle(board, release)}
            selected={sourceKind === "vexmora"}
            onClick={() => onChange({ sourceKind: "vexmora" })}
          >
            <span className="block">{releaseLine}</span>
            {sourceKind === "vexmora" && values.statusLine !== null && (
              <span data-testid="image-status" className="block text-[0.6875rem]">
                {values.statusLine}
              </span>
            )}
          </ChoiceCard>
          {sourceKind === "vexmora" && board && values.releaseError && values.retryReleases && (
            <div className="flex justify-end">
              <Button size="sm" variant="outline" disabled={values.releasesRetrying} onClick={values.retryReleases}>
                {values.releasesRetrying ? "Trying again…" : "Try again"}
              </Button>
            </div>
          )}
          {sourceKind === "vexmora" && board?.beta && (
            <p className="flex items-start gap-2 rounded-md border border-amber-500/40 bg-amber-500/10 px-3 py-2 text-xs text-amber-500">
              <TriangleAlert className="mt-0.5 size-3.5 shrink-0" />
              {betaBoardText(board)}
            </p>
          )}
          {sourceKind === "vexmora" && board && releases.length > 1 && release && (
            <div className="flex items-start justify-between gap-3 text-sm">
              <span className="text-muted-foreground">Version</span>
              <VersionMenu releases={releases} value={release.version} onSelect={(version) => onChange({ version })} />
            </div>
          )}
          <ChoiceCard
            icon={<FileDown />}
            title="Use custom .img"
            selected={sourceKind === "local"}
            onClick={props.onPickFile}
          >
            {sourceKind === "local" && values.localFileName
              ? values.localFileName
              : "Browse for a local .img, .xz or .gz file"}
          </ChoiceCard>
        </div>
      </div>
    </StepFrame>
  );
}

interface BoardCardProps {
  boardId?: string;
  photo: string | undefined;
  title: string;
  beta?: boolean;
  compact?: boolean;
  pressed: boolean;
  onClick: () => void;
  // The lines under the title.
  children: string[];
}

function BoardCard({ boardId, photo, title, beta, compact, pressed, onClick, children }: BoardCardProps) {
  const lines = children.filter((line) => line !== "");
  return (
    <button
      type="button"
      data-board={boardId}
      aria-pressed={pressed}
      // Read as words, not as the spans run together ("Orange PiBeta6 models").
      aria-label={[title, ...(beta ? ["beta"] : []), ...lines].join(", ")}
      onClick={onClick}
      className={cn(
        "flex items-center gap-3 rounded-lg border text-left transition-colors",
        compact ? "p-2" : "flex-col p-3",
        pressed ? "border-primary bg-primary/10 ring-1 ring-primary/40" : "border-border hover:bg-accent",
      )}
    >
      {photo ? (
        <img src={photo} alt="" className={cn("rounded-md object-cover", compact ? "size-12" : "size-20")} />
      ) : (
        <span className={cn("rounded-md bg-muted", compact ? "size-12" : "size-20")} />
      )}
      <span className="grid gap-0.5">
        <span className="text-sm font-medium">
          {title}
          {beta && (
            <span className="ml-2 rounded-full bg-amber-500/15 px-1.5 py-0.5 text-[0.625rem] text-amber-500">Beta</span>
          )}
        </span>
        <span className="grid text-xs text-muted-foreground">
          {lines.map((line) => (
            <span key={line}>{line}</span>
          ))}
        </span>
      </span>
    </button>
  );
}
