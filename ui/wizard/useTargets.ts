// Where the card is written (Parts 9.103, 9.111): the polled target lists, the fitting ones and the target.
import { useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { commands } from "../bridge/commands";
import { queryKeys } from "../bridge/queries";
import type { Board, DiskInfo } from "../bridge/types";
import { fitsBoard, pickTarget } from "../steps/storage/rules";

export interface Targets {
  // All targets, unfiltered, as the Storage step lists them.
  all: DiskInfo[];
  loading: boolean;
  // How many targets the last answer listed, none before the first.
  listed: number | undefined;
  runningBoards: string[];
  fitting: DiskInfo[];
  // The target's path, empty when none.
  target: string;
  tooSmall: boolean;
  choose: (path: string) => void;
}

// The lists are polled only while `shown` (the Storage step is on screen).
export function useTargets(board: Board | null, requiredBytes: number | null, shown: boolean): Targets {
  const [chosen, setChosen] = useState("");
  const devicesQuery = useQuery({
    queryKey: queryKeys.devices,
    queryFn: commands.listBlockDevices,
    enabled: shown,
    refetchInterval: shown ? 2000 : false,
    refetchOnWindowFocus: shown,
  });
  const runningBoardsQuery = useQuery({
    queryKey: queryKeys.runningBoards,
    queryFn: commands.listRunningBoards,
    enabled: shown,
    refetchInterval: shown ? 2000 : false,
  });
  const all = devicesQuery.data ?? noTargets;
  const fitting = all.filter((t) => fitsBoard(t, board));
  const target = pickTarget(fitting, chosen);
  const info = fitting.find((t) => t.path === target);
  return {
    all,
    loading: devicesQuery.data === undefined && !devicesQuery.isError,
    listed: devicesQuery.data?.length,
    runningBoards: runningBoardsQuery.data ?? noRunningBoards,
    fitting,
    target,
    tooSmall: requiredBytes !== null && !!info && info.size > 0 && info.size < requiredBytes,
    choose: setChosen,
  };
}

const noTargets: DiskInfo[] = [];
const noRunningBoards: string[] = [];
