import type { Board, Release } from "../../bridge/types";
import { releaseTag } from "./rules";

export interface Maker {
  name: string;
  boards: Board[];
}

// Makers in the order of their first board in the list.
export function makersOf(boards: Board[]): Maker[] {
  const makers: Maker[] = [];
  for (const board of boards) {
    const maker = makers.find((m) => m.name === board.maker);
    if (maker) maker.boards.push(board);
    else makers.push({ name: board.maker, boards: [board] });
  }
  return makers;
}

// "Radxa ROCK 5A" reads "ROCK 5A" under its maker; "Orange Pi 5 Plus" would lose too much.
export function modelLabel(board: Board): string {
  const at = board.name.indexOf(`${board.maker} `);
  if (at < 0) return board.name;
  const rest = board.name.slice(0, at) + board.name.slice(at + board.maker.length + 1);
  return /^\d/.test(rest) ? board.name : rest;
}

export function osImageTitle(board: Board | null, release: Release | null): string {
  if (!board) return "Vexmora OS";
  return `Vexmora OS for ${board.name}${release && !release.prerelease ? " (recommended)" : ""}`;
}

export function betaBoardText(board: Board): string {
  return board.tested
    ? `${board.name} support is in beta. It has been tested on real hardware.`
    : `${board.name} support is in beta: the image is built and checked, but hasn't been tested on real hardware yet.`;
}

export const versionOptionLabel = (release: Release, first: boolean) =>
  `${release.version}${first ? " (latest)" : ""}${releaseTag(release)}`;
