/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The Latin face of the page's font is asked for with the page itself: without it the first
// layout measures every text size and weight against the system's fallback fonts, then again
// once the face arrives.
function preloadFont(): Plugin {
  return {
    name: "preload-font",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, context) {
        const face = Object.keys(context.bundle ?? {}).find((name) => /\/geist-latin-wght-normal-[^/]*\.woff2$/.test(name));
        if (!face) throw new Error("the page's Latin font face is not in the bundle");
        return [{ tag: "link", attrs: { rel: "preload", href: `/${face}`, as: "font", type: "font/woff2", crossorigin: "" }, injectTo: "head" }];
      },
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), preloadFont()],
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    // Every picture and font stays a file of its own in the asset table.
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2000,
    modulePreload: { polyfill: false },
  },
  // A style sheet a test reads as text stays text; every other one is left out of the tests.
  // The suite runs beside the native tests: a worker that is not up within vitest's fixed minute
  // fails its files, which seven workers starting at once on a loaded machine did.
  test: {
    environment: "jsdom",
    setupFiles: ["./testing/setup.ts"],
    testTimeout: 180000,
    maxWorkers: 4,
    css: { include: [/\.css\?raw$/] },
  },
});
