// The page tests share a machine with builds and other suites: a wait for the screen gives up only
// when its change is not coming, never because a busy machine took its time.
import { configure } from "@testing-library/react";

configure({ asyncUtilTimeout: 60000 });

// jsdom has no canvas; axe-core asks for one only to guess at icon fonts, and does without.
HTMLCanvasElement.prototype.getContext = () => null;
