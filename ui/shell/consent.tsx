import { BarChart3 } from "lucide-react";
import { track } from "../bridge/commands";
import type { Settings } from "../bridge/types";
import { SectionCard, StepFrame } from "./blocks";

export async function setConsent(
  update: (patch: Partial<Settings>) => Promise<boolean>,
  answer: boolean,
): Promise<void> {
  const stored = await update({ telemetry: answer });
  if (stored && answer) track("telemetry_enabled");
}

export function ConsentScreen({ onAnswer }: { onAnswer: (share: boolean) => void }) {
  return (
    <StepFrame
      heading="Diagnostics"
      description="One question before your first card. You can change it any time from Diagnostics in the sidebar."
      back={{ label: "No thanks", onClick: () => onAnswer(false) }}
      next={{ label: "Share", onClick: () => onAnswer(true) }}
    >
      <div data-testid="consent-step">
        <SectionCard
          icon={<BarChart3 />}
          title="Share anonymous diagnostics"
          description="Which step failed and how fast the card wrote. It never includes your network name, passphrase, keys, or hostname."
        />
      </div>
    </StepFrame>
  );
}
