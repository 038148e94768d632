// The page tests share a machine with builds; waits for the screen allow for a slow turn.
import { configure } from "@testing-library/react";

configure({ asyncUtilTimeout: 4000 });

// jsdom has no canvas; axe-core asks for one only to guess at icon fonts, and does without.
HTMLCanvasElement.prototype.getContext = () => null;
