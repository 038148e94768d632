// What is written (Parts 9.103, 9.105): boards, releases, the chosen version, the background download and
// unpack, the daemon-package query and the status line of the image.
import { useCallback, useEffect, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { commands, events, randomHex, subscribe } from "../bridge/commands";
import { pickImageFile } from "../bridge/framework";
import { queryKeys } from "../bridge/queries";
import type { Board, DownloadProgress, Release, Settings, VexmoradOutcome } from "../bridge/types";
import { chosenRelease, imageStatusLine, releaseErrorText } from "../steps/os/rules";
import { imageQuery } from "./write";

import type { OsValues, SourceKind } from "../steps/os/OsStep";

export type { SourceKind };

export interface ImageSource {
  // What the Operating system step shows.
  os: OsValues;
  boards: Board[];
  chosenBoard: Board | null;
  sourceKind: SourceKind;
  releases: Release[];
  release: Release | null;
  releasesLoading: boolean;
  releaseError: string | null;
  localFileName: string | null;
  // An image is chosen: a release, or a local file.
  imageChosen: boolean;
  // The card size the image needs, when known.
  requiredBytes: number | null;
  statusLine: string | null;
  // The daemon package's answer for the image, or null while none is known.
  vexmorad: VexmoradOutcome | null | undefined;
  pickBoard: (board: Board) => void;
  selectVersion: (version: string | null) => void;
  setSourceKind: (kind: SourceKind) => void;
  pickLocalFile: () => Promise<void>;
}

export function useImageSource(
  settings: Settings,
  update: (patch: Partial<Settings>) => Promise<unknown>,
  step: number,
): ImageSource {
  const [version, setVersion] = useState<string | null>(null);
  const [lastDownload, setLastDownload] = useState<DownloadProgress | null>(null);
  useEffect(() => subscribe(events.downloadProgress, setLastDownload), []);

  const boardsQuery = useQuery({ queryKey: queryKeys.boards, queryFn: commands.listBoards, staleTime: Infinity });
  const boards = boardsQuery.data ?? noBoards;
  const chosenBoard = boards.find((b) => b.id === settings.board) ?? null;
  const releasesQuery = useQuery({
    queryKey: queryKeys.releases(settings.board),
    queryFn: () => commands.listReleases(settings.board!),
    enabled: settings.board !== null,
    refetchInterval: step === 1 ? 60_000 : false,
    refetchOnWindowFocus: step === 1,
  });

  const sourceKind: SourceKind = settings.useLocalImage ? "local" : "vexmora";
  const releases = releasesQuery.data?.releases ?? noReleases;
  const release = chosenRelease(releases, version);
  const releaseSettled = version !== null || step > 1;
  const downloadWanted = sourceKind === "vexmora" && release !== null && releaseSettled;

  const imageRelease = downloadWanted ? release : null;
  const downloadQuery = useQuery({
    ...(imageRelease
      ? imageQuery(imageRelease, randomHex(8))
      : { queryKey: queryKeys.image(null), queryFn: () => Promise.reject("No image") }),
    enabled: imageRelease !== null,
    staleTime: Infinity,
    gcTime: Infinity,
  });
  const downloadedPath = imageRelease ? (downloadQuery.data?.image_path ?? null) : null;
  const unpackQuery = useQuery({
    queryKey: queryKeys.unpack(downloadedPath),
    queryFn: () => commands.prepareImage(downloadedPath!).then(() => true),
    enabled: downloadedPath !== null,
    staleTime: Infinity,
    gcTime: Infinity,
  });

  const localFileName = settings.localImagePath?.split(/[\\/]/).pop() ?? null;
  // The daemon package is chosen by the image's file name, as the write will judge it.
  const imageName = sourceKind === "vexmora" ? (release && releaseSettled ? release.image.filename : null) : localFileName;
  const vexmoradQuery = useQuery({
    queryKey: queryKeys.vexmorad(imageName),
    queryFn: () => commands.prepareVexmorad(imageName!),
    enabled: imageName !== null && imageName !== "",
  });

  const pickLocalFile = useCallback(async () => {
    const path = await pickImageFile().catch(() => null);
    if (path !== null) await update({ localImagePath: path, useLocalImage: true });
  }, [update]);

  const releasesLoading = releasesQuery.isLoading;
  const releaseError = releaseErrorText(releasesQuery.error, releasesQuery.isError, releasesQuery.data);
  const statusLine = imageStatusLine({
    wanted: downloadWanted,
    download: imageRelease ? { status: downloadQuery.status, data: downloadQuery.data } : undefined,
    unpacking: downloadedPath !== null && unpackQuery.isFetching,
    progress: lastDownload,
  });
  return {
    os: {
      boards,
      chosenBoard,
      sourceKind,
      release,
      releases,
      releasesLoading,
      releaseError,
      retryReleases: releasesQuery.isError ? () => void releasesQuery.refetch() : null,
      releasesRetrying: releasesQuery.isError && releasesQuery.isFetching,
      localFileName,
      statusLine,
    },
    boards,
    chosenBoard,
    sourceKind,
    releases,
    release,
    releasesLoading,
    releaseError,
    localFileName,
    imageChosen: sourceKind === "vexmora" ? release !== null : !!settings.localImagePath,
    requiredBytes:
      sourceKind === "vexmora" && release
        ? (release.image.uncompressed_size ?? releasesQuery.data?.min_card_bytes ?? null)
        : null,
    statusLine,
    vexmorad: imageName ? vexmoradQuery.data : null,
    pickBoard: (board) => {
      if (board.id === settings.board) return;
      setVersion(null);
      void update({ board: board.id, noWifi: !board.builtinWifi });
    },
    selectVersion: setVersion,
    setSourceKind: (kind) => void update({ useLocalImage: kind === "local" }),
    pickLocalFile,
  };
}

const noBoards: Board[] = [];
const noReleases: Release[] = [];
