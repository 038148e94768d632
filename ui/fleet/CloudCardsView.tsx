import { useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { CircleCheck, LogOut, RefreshCw } from "lucide-react";
import { commands } from "../bridge/commands";
import { errorMessage, formatTimestamp } from "../bridge/format";
import { openUrl } from "../bridge/framework";
import { queryKeys, useCloudAccount } from "../bridge/queries";
import type { CloudCard } from "../bridge/types";
import { StepFrame } from "../shell/blocks";
import { Button, cn } from "../shell/controls";
import { EmptyPanel, ErrorLine, Spinner } from "./parts";
import { SIGN_IN_POLL_MS, cardState, retireCandidates } from "./rules";
import { useOperation } from "./useOperation";

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// Polls until the backend reports the browser sign-in complete; a failed poll ends it.
export async function waitForSignIn(token: string): Promise<string> {
  for (;;) {
    const answer = await commands.cloudSignInPoll(token);
    if (answer.status === "signedIn") return answer.email;
    await pause(SIGN_IN_POLL_MS);
  }
}

export function useCloudCards() {
  return useQuery({ queryKey: queryKeys.cloudCards, queryFn: commands.cloudListCards });
}

export function CloudSignInButton({ size = "small", onSignedIn }: { size?: "small" | "large"; onSignedIn?: () => void }) {
  const client = useQueryClient();
  const { op, pending, run } = useOperation();
  const signIn = async () => {
    const signedIn = await run(async () => {
      const { token, authUrl } = await commands.cloudSignInStart();
      await openUrl(authUrl);
      const email = await waitForSignIn(token);
      client.setQueryData(queryKeys.cloudAccount, email);
    });
    if (signedIn) onSignedIn?.();
  };
  return (
    <div className="grid justify-items-center gap-1.5">
      <Button size={size === "large" ? "lg" : "sm"} onClick={signIn} disabled={pending}>
        {pending && <Spinner />}
        {pending ? "Waiting for Google sign-in…" : "Sign in with Google"}
      </Button>
      {op.status === "error" && <ErrorLine>{errorMessage(op.error)}</ErrorLine>}
    </div>
  );
}

export function CloudCardsView() {
  const client = useQueryClient();
  const account = useCloudAccount();
  const email = typeof account.data === "string" ? account.data : null;
  const signOut = async () => {
    try {
      await commands.cloudSignOut();
    } catch {
      return;
    }
    client.setQueryData(queryKeys.cloudAccount, null);
    client.removeQueries({ queryKey: queryKeys.cloudCards });
  };
  let body;
  if (account.isPending) body = <EmptyPanel>Checking your Vexmora Cloud sign-in…</EmptyPanel>;
  else if (email !== null) body = <CloudCardList />;
  else
    body = (
      <EmptyPanel>
        Sign in to Vexmora Cloud to see the cards bound to its key server and mark a lost one so it can never unlock
        again.
        <CloudSignInButton />
      </EmptyPanel>
    );
  return (
    <StepFrame
      heading="Cloud cards"
      description="Cards that unlock through the Vexmora Cloud key server. A lost card stays readable by whoever holds it until you mark it lost here."
      action={
        email !== null && (
          <div className="flex gap-2">
            <Button
              variant="secondary"
              size="sm"
              onClick={() => void client.invalidateQueries({ queryKey: queryKeys.cloudCards })}
            >
              <RefreshCw aria-hidden className="size-4" />
              Refresh
            </Button>
            <Button variant="ghost" size="sm" title={`Signed in as ${email}`} onClick={() => void signOut()}>
              <LogOut aria-hidden className="size-4" />
              Sign out
            </Button>
          </div>
        )
      }
    >
      <div className="grid max-w-3xl gap-2">{body}</div>
    </StepFrame>
  );
}

function CloudCardList() {
  const cards = useCloudCards();
  if (cards.isPending) return <EmptyPanel>Loading cards…</EmptyPanel>;
  if (cards.isError) return <EmptyPanel>{errorMessage(cards.error)}</EmptyPanel>;
  if (cards.data.length === 0)
    return (
      <EmptyPanel>
        No cards use the Vexmora Cloud key server yet. Turn it on under Disk encryption when you flash one.
      </EmptyPanel>
    );
  return (
    <>
      {cards.data.map((card) => (
        <CloudCardRow key={card.id} card={card} />
      ))}
    </>
  );
}

export function cardStateLine(card: CloudCard): string {
  switch (cardState(card)) {
    case "lost":
      return `Marked lost ${formatTimestamp(card.lostAt!)} — it can no longer unlock`;
    case "unlocked":
      return `Last unlocked ${formatTimestamp(card.lastUnlockAt!)}${card.lastUnlockIp ? ` from ${card.lastUnlockIp}` : ""}`;
    default:
      return `Flashed ${formatTimestamp(card.createdAt)} — not unlocked yet`;
  }
}

function CloudCardRow({ card }: { card: CloudCard }) {
  const client = useQueryClient();
  const [confirming, setConfirming] = useState(false);
  const { op, run } = useOperation();
  const lost = cardState(card) === "lost";
  const markLost = async () => {
    await run(() => commands.cloudMarkLost(card.id));
    setConfirming(false);
    void client.invalidateQueries({ queryKey: queryKeys.cloudCards });
  };
  return (
    <div className="rounded-lg border border-border p-3" data-card-id={card.id}>
      <div className="flex items-center gap-3">
        <span
          role="img"
          aria-label={lost ? "Lost" : "Active"}
          className={cn("size-2 shrink-0 rounded-full", lost ? "bg-destructive" : "bg-green-500")}
        />
        <div className="min-w-0 flex-1">
          <div className="truncate text-sm font-medium">{card.label}</div>
          <div className="truncate text-xs text-muted-foreground">{cardStateLine(card)}</div>
        </div>
        {!lost &&
          (confirming ? (
            <>
              <Button variant="ghost" size="sm" onClick={() => setConfirming(false)} disabled={op.status === "pending"}>
                Cancel
              </Button>
              <Button variant="destructive" size="sm" onClick={markLost} disabled={op.status === "pending"}>
                {op.status === "pending" && <Spinner />}
                Mark lost — can't be undone
              </Button>
            </>
          ) : (
            <Button variant="secondary" size="sm" onClick={() => setConfirming(true)}>
              Mark lost
            </Button>
          ))}
      </div>
      {op.status === "error" && (
        <div className="mt-2">
          <ErrorLine>{errorMessage(op.error)}</ErrorLine>
        </div>
      )}
    </div>
  );
}

const noCards: CloudCard[] = [];

export function RetireOldCards({ hostnames, keptId }: { hostnames: string[]; keptId: string }) {
  const client = useQueryClient();
  const cards = useCloudCards();
  const [chosen, setChosen] = useState<string[] | null>(null);
  const [confirming, setConfirming] = useState(false);
  const { op, pending, run } = useOperation();
  const candidates = retireCandidates(cards.data ?? noCards, hostnames, keptId);
  const drone = hostnames[0]?.trim() || "this drone";
  // Cards marked meanwhile drop out of the candidates, and so out of the selection.
  const ids = new Set(candidates.map((c) => c.id));
  const selected = (chosen ?? (candidates.length === 1 ? [candidates[0].id] : [])).filter((id) => ids.has(id));

  if (op.status === "success" && candidates.length === 0)
    return (
      <p id="retire-cards" className="flex items-center gap-2 text-sm">
        <CircleCheck aria-hidden className="size-4 text-green-600" />
        {drone}'s old card is marked lost — it can never unlock again.
      </p>
    );
  if (candidates.length === 0) return null;

  const toggle = (id: string, on: boolean) => {
    setConfirming(false);
    setChosen(on ? [...selected.filter((s) => s !== id), id] : selected.filter((s) => s !== id));
  };
  const markLost = async () => {
    await run(() => Promise.all(selected.map((id) => commands.cloudMarkLost(id))));
    setConfirming(false);
    void client.invalidateQueries({ queryKey: queryKeys.cloudCards });
  };
  return (
    <section id="retire-cards" className="grid gap-3 rounded-lg border border-border p-4 text-left">
      <div>
        <h3 className="text-sm font-medium">
          Retire {drone}'s old {candidates.length === 1 ? "card" : "cards"}
        </h3>
        <p className="text-xs text-muted-foreground">
          The card this one replaces still unlocks through Vexmora Cloud wherever it gets online, until you mark it lost.
        </p>
      </div>
      <div className="grid gap-2">
        {candidates.map((card) => (
          <label key={card.id} className="flex items-start gap-2 text-sm">
            <input
              type="checkbox"
              className="mt-1"
              checked={selected.includes(card.id)}
              onChange={(e) => toggle(card.id, e.target.checked)}
            />
            <span className="grid">
              <span>{card.label}</span>
              <span className="text-xs text-muted-foreground">
                Flashed {formatTimestamp(card.createdAt)}
                {card.lastUnlockAt ? ` · last unlocked ${formatTimestamp(card.lastUnlockAt)}` : " · never unlocked"}
              </span>
            </span>
          </label>
        ))}
      </div>
      <div className="flex gap-2">
        {confirming ? (
          <>
            <Button variant="destructive" size="sm" onClick={markLost} disabled={pending}>
              {pending && <Spinner />}
              Mark lost — can't be undone
            </Button>
            <Button variant="ghost" size="sm" onClick={() => setConfirming(false)} disabled={pending}>
              Cancel
            </Button>
          </>
        ) : (
          <Button variant="secondary" size="sm" disabled={selected.length === 0} onClick={() => setConfirming(true)}>
            {selected.length > 1 ? `Mark ${selected.length} cards lost` : "Mark lost"}
          </Button>
        )}
      </div>
      {op.status === "error" && <ErrorLine>{errorMessage(op.error)}</ErrorLine>}
    </section>
  );
}
