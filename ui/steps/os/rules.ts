// Rules of the Operating system step: release choice, version gates, the image status line and the step's issues.
// Only the two functions used: the whole package would add its range parser to the bundle the
// page evaluates at start-up.
import gte from "semver/functions/gte";
import valid from "semver/functions/valid";
import { errorText } from "../../bridge/format";
import type { Board, DownloadProgress, PreparedImage, Release, ReleasesResponse } from "../../bridge/types";
import type { Issue } from "../../shell/blocks";

export const ENCRYPTION_MIN_OS = "0.3.6";
export const FIGHT_MODE_MIN_OS = "0.3.6";

export function latestStable(releases: Release[]): Release | null {
  return releases.find((r) => !r.prerelease) ?? releases[0] ?? null;
}

export function chosenRelease(releases: Release[], version: string | null): Release | null {
  return (version !== null && releases.find((r) => r.version === version)) || latestStable(releases);
}

function atLeast(version: string, gate: string): boolean {
  let text = version.trim();
  if (text.length > 256) return false;
  if (text.startsWith("v")) text = text.slice(1);
  if (!/^\d/.test(text) || valid(text) === null) return false;
  return gte(text, `${gate}-0`);
}

export const supportsEncryption = (version: string) => atLeast(version, ENCRYPTION_MIN_OS);
export const supportsFightMode = (version: string) => atLeast(version, FIGHT_MODE_MIN_OS);

export function releaseTag(release: Release): string {
  if (!release.prerelease) return "";
  return release.version.includes("-beta.") ? " · beta" : " · pre-release";
}

export function releaseErrorText(
  error: unknown,
  failed: boolean,
  data: ReleasesResponse | undefined,
): string | null {
  if (failed) return errorText(error, "Failed to load releases.");
  if (data && data.releases.length === 0) return "No releases available.";
  return null;
}

export interface BackgroundState {
  wanted: boolean;
  download?: { status: "pending" | "success" | "error"; data?: PreparedImage };
  unpacking: boolean;
  progress: DownloadProgress | null;
}

export function imageStatusLine({ wanted, download, unpacking, progress }: BackgroundState): string | null {
  if (!wanted || !download) return null;
  if (download.status === "success" && download.data) {
    if (unpacking) return "Downloaded — unpacking in the background…";
    if (download.data.cached) return "Already on this computer — nothing to download.";
    return "Downloaded — ready to write.";
  }
  if (download.status === "error") return "Download failed — it retries when you write the card.";
  if (progress && progress.total_bytes > 0) {
    const percent = Math.min(100, Math.round(progress.percent ?? (progress.downloaded_bytes / progress.total_bytes) * 100));
    return `Downloading in the background… ${percent}%`;
  }
  return "Downloading in the background…";
}

export function makerBoards(boards: Board[], maker: string | null): Board[] {
  return maker === null ? [] : boards.filter((b) => b.maker === maker);
}

export interface OsIssueInput {
  sourceKind: "vexmora" | "local";
  localImagePath: string | null;
  boards: Board[];
  chosenBoard: Board | null;
  activeMaker: string | null;
  release: Release | null;
  releasesLoading: boolean;
  pickFile: () => void;
}

export function osIssues(input: OsIssueInput): Issue[] {
  if (input.sourceKind === "local") {
    return input.localImagePath ? [] : [{ message: "Choose the image file to write", fix: input.pickFile }];
  }
  const maker = input.activeMaker ?? input.chosenBoard?.maker ?? null;
  const boardChosen = input.chosenBoard !== null && input.chosenBoard.maker === maker;
  if (!boardChosen) {
    const models = makerBoards(input.boards, maker);
    return [
      {
        message: maker !== null && models.length > 1 ? `Choose the ${maker} model` : "Choose the board this card is for",
      },
    ];
  }
  if (input.release) return [];
  if (input.releasesLoading) return [{ message: "Wait for the Vexmora OS releases to load" }];
  return [
    { message: "Vexmora OS isn't available right now — choose a local image file instead", fix: input.pickFile },
  ];
}
