import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import "./styles.css";
import { createQueryClient } from "./bridge/queries";
import { FlasherApp } from "./wizard/FlasherApp";

const queryClient = createQueryClient();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <QueryClientProvider client={queryClient}>
      <FlasherApp />
    </QueryClientProvider>
  </StrictMode>,
);
