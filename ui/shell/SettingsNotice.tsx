import { useEffect, useRef, useState } from "react";
import { TriangleAlert } from "lucide-react";
import { commands } from "../bridge/commands";
import { Button } from "./controls";

// Tells the user once that earlier settings could not be read and where they were kept.
export function SettingsNotice({ loaded }: { loaded: boolean }) {
  const [text, setText] = useState<string | null>(null);
  const asked = useRef(false);

  useEffect(() => {
    if (!loaded || asked.current) return;
    asked.current = true;
    commands
      .settingsNotice()
      .then((notice) => setText(typeof notice === "string" && notice !== "" ? notice : null))
      .catch(() => {});
  }, [loaded]);

  if (text === null) return null;
  return (
    <div role="status" className="flex items-center gap-3 border-b border-border bg-primary/10 px-4 py-2 text-sm">
      <span className="flex flex-1 items-center gap-2">
        <TriangleAlert className="size-4" />
        {text}
      </span>
      <Button size="sm" variant="ghost" onClick={() => setText(null)}>
        Dismiss
      </Button>
    </div>
  );
}
