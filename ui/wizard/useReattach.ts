// A page loaded while the backend still runs a job that the page before it started (its web process
// ended): a write goes on on the Write step in whatever phase it was, a download on the Operating
// system step's status line, each with its progress and its end.
import { useEffect, useRef, useState } from "react";
import type { QueryClient } from "@tanstack/react-query";
import { commands } from "../bridge/commands";
import { queryKeys } from "../bridge/queries";
import type { PreparedImage, Release } from "../bridge/types";
import type { StepNumber } from "../shell/Sidebar";
import type { WriteJob } from "./useWriteJob";
import { asWriteRecord } from "./write";

export function useReattach(
  client: QueryClient,
  adopt: WriteJob["adopt"],
  resume: WriteJob["resume"],
  releases: Release[],
  selectVersion: (version: string) => void,
  goToStep: (step: StepNumber) => void,
) {
  const asked = useRef(false);
  const [downloadUrl, setDownloadUrl] = useState<string | null>(null);
  useEffect(() => {
    if (asked.current) return;
    asked.current = true;
    commands.currentJobs().then(
      (jobs) => {
        const download = jobs.download;
        if (download) {
          // The image query of that address waits for the running download instead of starting another,
          // and the background download and the write both take its answer.
          void client.prefetchQuery({
            queryKey: queryKeys.image(download.args.downloadUrl),
            queryFn: () => commands.awaitJob<PreparedImage>("download", download.jobId),
            staleTime: Infinity,
            gcTime: Infinity,
            retry: false,
          });
          setDownloadUrl(download.args.downloadUrl);
        }
        const record = asWriteRecord(jobs.write);
        const flash = jobs.flash;
        if (flash && (!record || flash.jobId === record.jobId)) {
          if (adopt(flash, record)) goToStep(5);
        } else if (record && resume(record)) goToStep(5);
      },
      () => {},
    );
  }, [client, adopt, resume, goToStep]);
  // Its release is the one shown, once the releases are known.
  useEffect(() => {
    if (downloadUrl === null) return;
    const release = releases.find((r) => r.image.download_url === downloadUrl);
    if (!release) return;
    selectVersion(release.version);
    setDownloadUrl(null);
  }, [downloadUrl, releases, selectVersion]);
}
