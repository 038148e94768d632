// The devices page: the Vexmora devices answering on the tailnet, each with its backup and open buttons.
import { useEffect, useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Check, Copy, ExternalLink, RefreshCw, Upload, Users } from "lucide-react";
import { commands, track } from "../bridge/commands";
import { errorText, formatAgo } from "../bridge/format";
import { queryKeys, useBackups, useLocalTailscale } from "../bridge/queries";
import type { BackupEntry, TailnetPeer } from "../bridge/types";
import { StepFrame } from "../shell/blocks";
import { Button, cn } from "../shell/controls";
import { BackgroundBackupsPrompt, SavedBackups } from "./BackupsView";
import { EmptyPanel, ErrorLine, Spinner, TailscaleHelpButton } from "./parts";
import {
  COPY_CONFIRM_MS,
  PROBE_FRESH_MS,
  answeringDevices,
  deviceCandidates,
  deviceUrl,
  newestBackupOf,
  offlineLinuxCount,
  unansweredSummary,
} from "./rules";
import { useOperation } from "./useOperation";

export interface DevicesViewProps {
  backgroundBackups: boolean | null;
  onFlashCard: () => void;
  onRestore: (backupId: string) => void;
  switchBackgroundBackups: (on: boolean) => Promise<boolean>;
  onDeclineBackgroundBackups: () => void;
}

export function DevicesView(props: DevicesViewProps) {
  const client = useQueryClient();
  const tailnet = useLocalTailscale();
  const backups = useBackups();
  const peers = tailnet?.peers ?? [];
  const candidates = deviceCandidates(peers);
  const urls = candidates.map(deviceUrl);
  const probe = useQuery({
    queryKey: queryKeys.vexmoraDevices(urls),
    queryFn: () => commands.probeDevices(urls),
    enabled: urls.length > 0,
    staleTime: PROBE_FRESH_MS,
  });
  const probing = probe.isFetching;
  const refresh = () => {
    void client.invalidateQueries({ queryKey: queryKeys.localTailscale });
    if (urls.length > 0) void probe.refetch();
  };
  const answered = answeringDevices(candidates, probe.data ?? []);
  const summary = unansweredSummary(candidates.length - answered.length, offlineLinuxCount(peers));

  let area;
  if (tailnet === null) area = <EmptyPanel>Checking Tailscale…</EmptyPanel>;
  else if (!tailnet.installed)
    area = (
      <EmptyPanel>
        Tailscale isn't installed on this computer, so there is no tailnet to look at.
        <TailscaleHelpButton>Get Tailscale</TailscaleHelpButton>
      </EmptyPanel>
    );
  else if (!tailnet.running)
    area = (
      <EmptyPanel>
        Tailscale isn't signed in on this computer. Sign in to see your devices.
        <TailscaleHelpButton>How to sign in</TailscaleHelpButton>
      </EmptyPanel>
    );
  else if (candidates.length > 0 && probe.isPending)
    area = (
      <EmptyPanel>
        <Spinner />
        Looking for Vexmora devices…
      </EmptyPanel>
    );
  else if (answered.length === 0)
    area = (
      <EmptyPanel>
        <span className="text-foreground">No Vexmora device is answering right now.</span>
        <span className="text-xs">{summary || "Your tailnet has no other machines yet."}</span>
        <div className="flex flex-wrap justify-center gap-2">
          <Button size="sm" onClick={props.onFlashCard}>
            Flash a card
          </Button>
          <TailscaleHelpButton>Why isn't my device here?</TailscaleHelpButton>
        </div>
      </EmptyPanel>
    );
  else
    area = (
      <div className="grid gap-2">
        {answered.map((peer) => (
          <DeviceRow key={peer.dnsName} peer={peer} backups={backups} />
        ))}
        {summary && <p className="text-xs text-muted-foreground">{summary}</p>}
      </div>
    );

  return (
    <StepFrame
      heading="Devices"
      description="Vexmora devices answering on your tailnet, reachable from anywhere. Rechecked every few seconds."
      action={
        <Button variant="secondary" size="sm" onClick={refresh} disabled={probing}>
          <RefreshCw aria-hidden className={cn("size-4", probing && "animate-spin")} />
          Refresh
        </Button>
      }
    >
      <div className="grid max-w-3xl gap-6">
        {props.backgroundBackups === null && backups.length > 0 && (
          <BackgroundBackupsPrompt
            switchBackgroundBackups={props.switchBackgroundBackups}
            onDecline={props.onDeclineBackgroundBackups}
          />
        )}
        {area}
        <SavedBackups
          backups={backups}
          peers={peers}
          onRestore={props.onRestore}
          backgroundBackups={props.backgroundBackups}
          switchBackgroundBackups={props.switchBackgroundBackups}
        />
      </div>
    </StepFrame>
  );
}

function DeviceRow({ peer, backups }: { peer: TailnetPeer; backups: BackupEntry[] }) {
  const client = useQueryClient();
  const { op, run } = useOperation();
  const newest = newestBackupOf(peer, backups);
  const backUp = async () => {
    track("device_backup");
    if (await run(() => commands.backupDevice(deviceUrl(peer))))
      void client.invalidateQueries({ queryKey: queryKeys.backups });
  };
  const open = () => {
    track("device_open_from_list");
    commands.openDeviceWindow(deviceUrl(peer), peer.hostName).catch(() => {});
  };
  return (
    <div className="rounded-lg border border-border p-3" data-device={peer.dnsName}>
      <div className="flex items-center gap-3">
        <span role="img" aria-label="Online" className="size-2 shrink-0 rounded-full bg-green-500" />
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-1.5 text-sm">
            <strong className="font-medium">{peer.hostName}</strong>
            {peer.sameTailnet === false && (
              <Users role="img" aria-label="Shared from another tailnet" className="size-3.5 text-muted-foreground" />
            )}
          </div>
          <div className="flex items-center gap-1 text-xs text-muted-foreground">
            <span className="truncate font-mono">{peer.dnsName}</span>
            <CopyAddressButton text={peer.dnsName} />
          </div>
          <div className="text-xs text-muted-foreground">
            {newest ? `Backed up ${formatAgo(newest.created)}` : "Never backed up"}
          </div>
        </div>
        <Button variant="secondary" size="sm" onClick={backUp} disabled={op.status === "pending"}>
          {op.status === "pending" ? (
            <>
              <Spinner />
              Backing up…
            </>
          ) : op.status === "success" ? (
            <>
              <Check aria-hidden className="size-4 text-green-600" />
              Backed up
            </>
          ) : (
            <>
              <Upload aria-hidden className="size-4" />
              Back up settings
            </>
          )}
        </Button>
        <Button variant="outline" size="sm" onClick={open}>
          <ExternalLink aria-hidden className="size-4" />
          Open
        </Button>
      </div>
      {op.status === "error" && (
        <div className="mt-2">
          <ErrorLine>{errorText(op.error, "The backup failed.")}</ErrorLine>
        </div>
      )}
    </div>
  );
}

function CopyAddressButton({ text }: { text: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPY_CONFIRM_MS);
    return () => clearTimeout(timer);
  }, [copied]);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
    } catch {
      // A failed copy leaves the button as it was.
    }
  };
  return (
    <Button variant="ghost" size="icon-xs" aria-label={`Copy ${text}`} onClick={copy}>
      {copied ? <Check aria-hidden className="size-3.5 text-green-600" /> : <Copy aria-hidden className="size-3.5" />}
    </Button>
  );
}
