// Accessibility checks the page's tests share: axe-core's WCAG 2.1 A and AA rules, and the accessible
// descriptions of fields.
import axe from "axe-core";
import { expect } from "vitest";

// Colour contrast needs real layout and paint, which jsdom has not; the whole-application suite
// measures it on screenshots instead.
const options: axe.RunOptions = {
  runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] },
  rules: { "color-contrast": { enabled: false } },
  resultTypes: ["violations"],
};

export async function axeViolations(root: Element = document.body): Promise<string[]> {
  const result = await axe.run(root, options);
  return result.violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(" ")} — ${n.failureSummary ?? v.help}`));
}

export async function expectNoAxeViolations(root: Element = document.body) {
  expect(await axeViolations(root)).toEqual([]);
}

// The text a screen reader gives as the element's description: the elements its aria-describedby names.
export function description(element: Element): string {
  const ids = element.getAttribute("aria-describedby")?.split(/\s+/).filter(Boolean) ?? [];
  return ids.map((id) => document.getElementById(id)?.textContent ?? `(missing #${id})`).join(" ");
}

// Every field marked invalid, with its description.
export function invalidFields(): Record<string, string> {
  const fields = [...document.querySelectorAll('[aria-invalid="true"]')];
  return Object.fromEntries(fields.map((f) => [f.id || f.getAttribute("aria-label") || f.tagName, description(f)]));
}
