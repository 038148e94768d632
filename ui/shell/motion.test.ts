// The page's style sheet as the build compiles it, and reduced motion.
import { readFile, readdir } from "node:fs/promises";
import path from "node:path";
import { compile } from "tailwindcss";
import { describe, expect, it } from "vitest";

const ui = path.resolve(__dirname, "..");

// Every utility of the page that moves: what the build emits for them comes from the source files.
async function movingUtilities(): Promise<string[]> {
  const found = new Set<string>();
  const walk = async (dir: string) => {
    for (const entry of await readdir(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) {
        if (entry.name !== "node_modules" && entry.name !== "dist") await walk(full);
      } else if (/\.tsx?$/.test(entry.name) && !/\.test\./.test(entry.name)) {
        const text = await readFile(full, "utf8");
        for (const m of text.matchAll(/(?<![\w-])(?:[\w[\]&>:-]*:)?(?:animate-[\w-]+|transition(?:-[\w[\]-]+)?)(?![\w-])/g)) found.add(m[0]);
      }
    }
  };
  await walk(ui);
  return [...found];
}

async function builtStyles(candidates: string[]): Promise<string> {
  const source = await readFile(path.join(ui, "styles.css"), "utf8");
  const compiler = await compile(source, {
    base: ui,
    loadStylesheet: async (id, base) => {
      // The font face's own sheet has no motion in it.
      if (id.startsWith("@fontsource")) return { path: id, base, content: "" };
      const file = id === "tailwindcss" ? path.join(ui, "node_modules/tailwindcss/index.css") : path.resolve(base, id);
      return { path: file, base: path.dirname(file), content: await readFile(file, "utf8") };
    },
  });
  return compiler.build(candidates);
}

describe("reduced motion", () => {
  it("the built style sheet stops every animation and transition when the desktop asks for less motion", async () => {
    const moving = await movingUtilities();
    expect(moving).toEqual(expect.arrayContaining(["animate-spin", "animate-pulse", "transition-colors"]));
    const css = await builtStyles(moving);
    // The utilities are in the sheet, so the rule has something to override.
    expect(css).toMatch(/\.animate-spin\s*{[^}]*animation:/);
    expect(css).toMatch(/\.animate-pulse\s*{[^}]*animation:/);
    const reduced = css.match(/@media \(prefers-reduced-motion: reduce\)\s*{([\s\S]*?)\n}/);
    expect(reduced, "no prefers-reduced-motion rule in the built sheet").not.toBeNull();
    const rule = reduced![1];
    // Every element and pseudo-element, over any utility whatever the order (important).
    expect(rule).toMatch(/\*,\s*::before,\s*::after\s*{/);
    expect(rule).toMatch(/animation:\s*none\s*!important/);
    expect(rule).toMatch(/transition:\s*none\s*!important/);
  });
});
