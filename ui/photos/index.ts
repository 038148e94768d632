// Board pictures by board id; a board without a picture has no entry.
const files = import.meta.glob<string>("./*.webp", { eager: true, query: "?url", import: "default" });

export const boardPhotos: Readonly<Record<string, string>> = Object.fromEntries(
  Object.entries(files).map(([path, url]) => [path.slice(2, -".webp".length), url]),
);

export function boardPhoto(id: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(boardPhotos, id) ? boardPhotos[id] : undefined;
}
