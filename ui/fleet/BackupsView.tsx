// The backups half of the devices page: the backups saved on this computer and the background-backups prompt and switch.
import { useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { Archive, TriangleAlert } from "lucide-react";
import { commands, track } from "../bridge/commands";
import { errorText, formatWhen, sourceName, strangerText } from "../bridge/format";
import { queryKeys, useBackupProblems } from "../bridge/queries";
import type { BackupEntry, BackupProblem, TailnetPeer } from "../bridge/types";
import { Button, Switch } from "../shell/controls";
import { EmptyPanel, ErrorLine, Spinner } from "./parts";
import { trayName } from "./rules";
import { useOperation } from "./useOperation";

export function SavedBackups({
  backups,
  peers,
  onRestore,
  backgroundBackups,
  switchBackgroundBackups,
}: {
  backups: BackupEntry[];
  peers: TailnetPeer[];
  onRestore: (id: string) => void;
  backgroundBackups: boolean | null;
  switchBackgroundBackups: (on: boolean) => Promise<boolean>;
}) {
  const problems = useBackupProblems();
  return (
    <section className="grid gap-3">
      {/* Wraps, so that at a large zoom the switch goes below the text rather than past the edge. */}
      <div className="flex flex-wrap items-start justify-between gap-4">
        <div className="min-w-0 flex-1 basis-64">
          <h2 className="text-base font-semibold">Saved backups</h2>
          <p className="text-xs text-muted-foreground">
            Kept on this computer only — they hold the drone's WiFi passwords and tailnet identity. Each drone on your
            tailnet is backed up once a day while the Flasher runs, keeping its newest 5.
          </p>
        </div>
        <BackgroundBackupsSwitch setting={backgroundBackups} switchBackgroundBackups={switchBackgroundBackups} />
      </div>
      <NotBeingSaved problems={problems} />
      {backups.length === 0 ? (
        <EmptyPanel>No backups yet. Back up a device above to keep its settings.</EmptyPanel>
      ) : (
        <div className="grid gap-2">
          {backups.map((b) => (
            <SavedBackupRow key={b.id} backup={b} peers={peers} onRestore={onRestore} />
          ))}
        </div>
      )}
    </section>
  );
}

// The devices whose background backups fail, each with its reason, until a backup of it succeeds.
function NotBeingSaved({ problems }: { problems: BackupProblem[] }) {
  if (problems.length === 0) return null;
  return (
    <div role="alert" className="grid gap-1.5 rounded-lg border border-amber-500/40 bg-amber-500/10 p-3 text-sm">
      <p className="flex items-center gap-2 font-medium">
        <TriangleAlert aria-hidden className="size-4 shrink-0 text-amber-500" />
        {problems.length === 1
          ? "One drone's backups are not being saved"
          : `${problems.length} drones' backups are not being saved`}
      </p>
      <ul className="grid gap-1 pl-6 text-xs">
        {problems.map((p) => (
          <li key={p.source} data-problem-source={p.source}>
            <strong className="font-medium">{`${p.hostname} (${sourceName(p.source)})`}</strong>
            {`: ${p.reason}`}
          </li>
        ))}
      </ul>
    </div>
  );
}

function SavedBackupRow({
  backup,
  peers,
  onRestore,
}: {
  backup: BackupEntry;
  peers: TailnetPeer[];
  onRestore: (id: string) => void;
}) {
  const stranger = strangerText(backup, peers);
  const client = useQueryClient();
  const [confirming, setConfirming] = useState(false);
  const { op, run } = useOperation();
  const remove = async () => {
    await run(() => commands.deleteBackup(backup.id), "idle");
    setConfirming(false);
    void client.invalidateQueries({ queryKey: queryKeys.backups });
  };
  const restore = () => {
    track("backup_restore_from_list");
    onRestore(backup.id);
  };
  return (
    <div className="rounded-lg border border-border p-3" data-backup-id={backup.id}>
      <div className="flex items-center gap-3">
        <Archive aria-hidden className="size-4 shrink-0 text-muted-foreground" />
        <div className="min-w-0 flex-1">
          <strong className="block truncate text-sm font-medium">{backup.hostname}</strong>
          {stranger ? (
            <span className="flex items-start gap-1.5 text-xs text-amber-500">
              <TriangleAlert aria-hidden className="mt-0.5 size-3.5 shrink-0" />
              {stranger}
            </span>
          ) : (
            <span className="block truncate text-xs text-muted-foreground">{`From ${sourceName(backup.source)}`}</span>
          )}
          <span className="text-xs text-muted-foreground">Backed up {formatWhen(backup.created)}</span>
        </div>
        {confirming ? (
          <>
            <Button variant="ghost" size="sm" onClick={() => setConfirming(false)} disabled={op.status === "pending"}>
              Cancel
            </Button>
            <Button variant="destructive" size="sm" onClick={remove} disabled={op.status === "pending"}>
              {op.status === "pending" && <Spinner />}
              Delete backup
            </Button>
          </>
        ) : (
          <>
            <Button
              variant="ghost"
              size="sm"
              aria-label={`Delete the ${backup.hostname} backup`}
              onClick={() => setConfirming(true)}
            >
              Delete
            </Button>
            <Button variant="secondary" size="sm" onClick={restore}>
              Restore onto a card
            </Button>
          </>
        )}
      </div>
      {op.status === "error" && (
        <div className="mt-2">
          <ErrorLine>{errorText(op.error, "Couldn't delete the backup.")}</ErrorLine>
        </div>
      )}
    </div>
  );
}

export function BackgroundBackupsPrompt({
  switchBackgroundBackups,
  onDecline,
}: {
  switchBackgroundBackups: (on: boolean) => Promise<boolean>;
  onDecline: () => void;
}) {
  const { op, pending, run } = useOperation();
  const turnOn = async () => {
    track("background_backups", { on: true });
    await run(() => switchBackgroundBackups(true));
  };
  return (
    <div className="grid gap-3 rounded-lg border border-primary/40 bg-primary/10 p-4 text-sm">
      <p>
        Keep backing up your drones in the background? It starts with your computer and lives in the {trayName()}.
      </p>
      <div className="flex gap-2">
        <Button size="sm" onClick={turnOn} disabled={pending}>
          {pending && <Spinner />}
          Turn on
        </Button>
        <Button variant="ghost" size="sm" onClick={onDecline} disabled={pending}>
          Not now
        </Button>
      </div>
      {op.status === "error" && <ErrorLine>{errorText(op.error, "Couldn't turn background backups on.")}</ErrorLine>}
    </div>
  );
}

function BackgroundBackupsSwitch({
  setting,
  switchBackgroundBackups,
}: {
  setting: boolean | null;
  switchBackgroundBackups: (on: boolean) => Promise<boolean>;
}) {
  const [requested, setRequested] = useState<boolean | null>(null);
  const [error, setError] = useState<{ value: unknown } | null>(null);
  const [lastAnswer, setLastAnswer] = useState<boolean | null>(null);
  const change = async (on: boolean) => {
    track("background_backups", { on });
    setRequested(on);
    setError(null);
    try {
      setLastAnswer(await switchBackgroundBackups(on));
    } catch (value) {
      setError({ value });
    }
    setRequested(null);
  };
  return (
    <div className="grid shrink-0 justify-items-end gap-1">
      <label className="flex items-center gap-2 text-sm">
        In the background
        <Switch
          label="Keep backing up drones in the background"
          checked={requested ?? setting === true}
          disabled={requested !== null}
          onCheckedChange={(on) => void change(on)}
        />
      </label>
      {error ? (
        <ErrorLine>{errorText(error.value, "Couldn't change background backups.")}</ErrorLine>
      ) : (
        lastAnswer === false &&
        setting === true && (
          <p className="max-w-xs text-right text-xs text-muted-foreground">
            No {trayName()} here, so closing the window minimizes it instead.
          </p>
        )
      )}
    </div>
  );
}
