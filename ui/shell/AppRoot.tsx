import { boardPhotos } from "../photos";

export function AppRoot() {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-4 bg-background text-foreground">
      <img src="/vexmora-logo.png" alt="" width={96} height={96} className="rounded-[20px]" />
      <h1 className="text-3xl font-semibold tracking-tight">Vexmora Flasher</h1>
      <p className="text-sm text-muted-foreground">{Object.keys(boardPhotos).length} boards supported</p>
    </div>
  );
}
