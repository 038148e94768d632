// A section that an image version gates: its switch, and a line that names the version it needs.
import type { ReactNode } from "react";
import { SectionCard } from "../../shell/blocks";
import { Switch } from "../../shell/controls";

export interface GatedSectionProps {
  icon: ReactNode;
  title: string;
  fromBackup: boolean;
  // The image can do it; else the description names the version needed.
  available: boolean;
  minVersion: string;
  description: string;
  on: boolean;
  onToggle: (on: boolean) => void;
  children?: ReactNode;
}

export function GatedSection(p: GatedSectionProps) {
  return (
    <SectionCard
      icon={p.icon}
      title={p.title}
      fromBackup={p.fromBackup}
      description={p.available ? p.description : `Needs Vexmora OS v${p.minVersion} or newer — pick it in Operating system`}
      action={<Switch label={p.title} checked={p.on} disabled={!p.available} onCheckedChange={p.onToggle} />}
    >
      {p.on && p.children}
    </SectionCard>
  );
}
