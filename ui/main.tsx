import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import "./styles.css";
import { createQueryClient } from "./bridge/queries";
import { FlasherApp } from "./wizard/FlasherApp";

const queryClient = createQueryClient();

// The first render runs now rather than in a task scheduled behind the page's loading work.
const root = createRoot(document.getElementById("root")!);
flushSync(() =>
  root.render(
    <StrictMode>
      <QueryClientProvider client={queryClient}>
        <FlasherApp />
      </QueryClientProvider>
    </StrictMode>,
  ),
);
