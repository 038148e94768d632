// The page tests share a machine with builds; waits for the screen allow for a slow turn.
import { configure } from "@testing-library/react";

configure({ asyncUtilTimeout: 4000 });
