// The page's style sheet as the build compiles it, and reduced motion.
import { compile } from "tailwindcss";
import { describe, expect, it } from "vitest";
import styles from "../styles.css?raw";
import tailwind from "tailwindcss/index.css?raw";

const sources = import.meta.glob<string>(["../**/*.{ts,tsx}", "!../**/*.test.*", "!../node_modules/**", "!../dist/**"], {
  eager: true,
  query: "?raw",
  import: "default",
});

// Every utility of the page that moves, as its source files name them.
function movingUtilities(): string[] {
  const found = new Set<string>();
  for (const text of Object.values(sources))
    for (const m of text.matchAll(/(?<![\w-])(?:[\w[\]&>:-]*:)?(?:animate-[\w-]+|transition(?:-[\w[\]-]+)?)(?![\w-])/g)) found.add(m[0]);
  return [...found];
}

async function builtStyles(candidates: string[]): Promise<string> {
  const compiler = await compile(styles, {
    // Tailwind's own sheet; the font face's sheet has no motion in it.
    loadStylesheet: async (id, base) => ({ path: id, base, content: id === "tailwindcss" ? tailwind : "" }),
  });
  return compiler.build(candidates);
}

describe("reduced motion", () => {
  it("the built style sheet stops every animation and transition when the desktop asks for less motion", async () => {
    const moving = movingUtilities();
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
