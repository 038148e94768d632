import { useState } from "react";
import { ArchiveRestore, ChevronRight, Copy, RotateCcw, TriangleAlert } from "lucide-react";
import { formatAgo, formatWhen, sourceName, strangerText } from "../../bridge/format";
import type { BackupEntry, TailnetPeer } from "../../bridge/types";
import { ChoiceCard, SectionCard } from "../../shell/blocks";
import { Switch, cn } from "../../shell/controls";
import { backupsByDrone, droneKey, isOnlineOnTailnet, selectedBackup, type RestoreSelection } from "./rules";

export interface RestoreSectionProps {
  selection: RestoreSelection | null;
  onChange: (selection: RestoreSelection | null) => void;
  backups: BackupEntry[];
  peers: TailnetPeer[];
}

export function RestoreSection({ selection, onChange, backups, peers }: RestoreSectionProps) {
  const [earlierOpened, setEarlierOpened] = useState(false);
  const drones = backupsByDrone(backups, peers);
  const backup = selectedBackup(selection, backups);
  const drone = backup ? drones.find((d) => d.key === droneKey(backup)) : undefined;
  const isNewest = drone !== undefined && drone.newest.id === backup?.id;

  return (
    <SectionCard
      icon={<ArchiveRestore />}
      title="Restore settings from a backup"
      description={
        backups.length === 0
          ? "Back up a drone from Devices first, then its settings can go onto this card."
          : "Puts a saved drone's settings on the card. It restores them on first boot and restarts once."
      }
      action={
        <Switch
          label="Restore settings"
          checked={selection !== null}
          disabled={backups.length === 0 && selection === null}
          onCheckedChange={(on) => onChange(on ? { backup: null, sameDrone: null } : null)}
        />
      }
    >
      {selection !== null && (
        <div className="grid gap-4 text-sm">
          <fieldset className="grid gap-1.5">
            <legend className="mb-1.5 font-medium">Which drone's settings?</legend>
            {drones.map((d, i) => {
              const stranger = strangerText(d.newest, peers);
              return (
                <label key={d.key} className="flex items-center justify-between gap-3">
                  <span className="flex min-w-0 items-center gap-2">
                    <input
                      type="radio"
                      name="restore-drone"
                      id={i === 0 ? "restore-drone" : undefined}
                      checked={drone?.key === d.key}
                      onChange={() => onChange({ backup: d.newest.id, sameDrone: null })}
                    />
                    {stranger ? (
                      <span className="flex items-start gap-1.5 text-amber-500">
                        <TriangleAlert aria-hidden className="mt-0.5 size-3.5 shrink-0" />
                        {stranger}
                      </span>
                    ) : (
                      <span className="grid">
                        {d.hostname}
                        <span className="truncate text-xs text-muted-foreground">{`from ${sourceName(d.source)}`}</span>
                      </span>
                    )}
                  </span>
                  <span className="shrink-0 text-xs text-muted-foreground">{`Backed up ${formatAgo(d.newest.created)}`}</span>
                </label>
              );
            })}
          </fieldset>

          {backup && drone && (
            <>
              <p className="text-muted-foreground">
                {isNewest
                  ? `Uses ${backup.hostname}'s newest backup, from ${formatWhen(backup.created)}.`
                  : `Uses an earlier backup of ${backup.hostname}, from ${formatWhen(backup.created)}.`}
              </p>
              {drone.earlier.length > 0 && (
                <EarlierBackups
                  open={earlierOpened || !isNewest}
                  onToggle={() => setEarlierOpened((o) => !o)}
                  list={[drone.newest, ...drone.earlier]}
                  selected={backup.id}
                  onPick={(id) => onChange({ backup: id, sameDrone: selection.sameDrone })}
                />
              )}
              {backup.card === null && (
                <p className={cn("flex items-start gap-2 text-xs text-amber-500")}>
                  <TriangleAlert className="mt-0.5 size-3.5 shrink-0" />
                  This backup doesn't record fight mode, encryption or remote access — check Access yourself.
                </p>
              )}
              <div role="group" aria-label="Which drone this card is for" className="grid grid-cols-2 gap-2">
                <div className="grid gap-1.5">
                  <ChoiceCard
                    id="restore-same-drone"
                    icon={<RotateCcw />}
                    title="Same drone"
                    selected={selection.sameDrone === true}
                    onClick={() => onChange({ backup: selection.backup, sameDrone: true })}
                  >
                    Reflashing this aircraft. It comes back as the same drone, under the backup's name.
                  </ChoiceCard>
                  {isOnlineOnTailnet(backup.hostname, peers) && (
                    <p className="text-xs text-amber-500">
                      {`${backup.hostname} is online right now. Only choose this if you're replacing its card.`}
                    </p>
                  )}
                </div>
                <ChoiceCard
                  icon={<Copy />}
                  title="New drone"
                  selected={selection.sameDrone === false}
                  onClick={() => onChange({ backup: selection.backup, sameDrone: false })}
                >
                  Copy the setup onto another aircraft. It gets its own identity and cloud link.
                </ChoiceCard>
              </div>
            </>
          )}
        </div>
      )}
    </SectionCard>
  );
}

function EarlierBackups(props: {
  open: boolean;
  onToggle: () => void;
  list: BackupEntry[];
  selected: string;
  onPick: (id: string) => void;
}) {
  const { open, list } = props;
  return (
    <div className="grid gap-1.5">
      <button type="button" aria-expanded={open} onClick={props.onToggle} className="flex items-center gap-1 text-left">
        <ChevronRight className={cn("size-4 transition-transform", open && "rotate-90")} />
        {`Earlier backups (${list.length - 1})`}
      </button>
      {open && (
        <div role="radiogroup" aria-label="Backup of this drone" className="grid gap-1 pl-5">
          {list.map((b, i) => (
            <label key={b.id} className="flex items-center justify-between gap-3">
              <span className="flex items-center gap-2">
                <input
                  type="radio"
                  name="restore-backup"
                  checked={b.id === props.selected}
                  onChange={() => props.onPick(b.id)}
                />
                {`${formatWhen(b.created)}${i === 0 ? " (newest)" : ""}`}
              </span>
              <span className="text-xs text-muted-foreground">{formatAgo(b.created)}</span>
            </label>
          ))}
        </div>
      )}
    </div>
  );
}
