// Build of the page. The host embeds the output and serves it under a policy that runs only
// the page's own script files, so the document must carry no inline script.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vite";
import { buildDefines, readBuildSettings } from "./src/build/buildSettings.ts";

// pdf.js parses in a worker of the same version as its display layer: the legacy build's
// worker, shipped at the page's root under the name the page asks for.
const PDF_WORKER_NAME = "pdf.worker.min.mjs";
const pdfWorkerFile = () => createRequire(import.meta.url).resolve(`pdfjs-dist/legacy/build/${PDF_WORKER_NAME}`);

function pdfWorker(): Plugin {
  return {
    name: "cvn-pdf-worker",
    configureServer(server) {
      server.middlewares.use(`/${PDF_WORKER_NAME}`, (_request, response) => {
        response.setHeader("content-type", "text/javascript");
        response.end(readFileSync(pdfWorkerFile()));
      });
    },
    generateBundle() {
      this.emitFile({ type: "asset", fileName: PDF_WORKER_NAME, source: readFileSync(pdfWorkerFile()) });
    },
  };
}

export default defineConfig({
  root: fileURLToPath(new URL(".", import.meta.url)),
  base: "/",
  publicDir: "public",
  plugins: [react(), pdfWorker()],
  define: buildDefines(readBuildSettings(process.env)),
  build: {
    target: "chrome102",
    // The output directory comes from the command line (--outDir); this is the default only.
    outDir: fileURLToPath(new URL("../dist", import.meta.url)),
    emptyOutDir: true,
    // The preload polyfill would be an inline script; the embedded engine preloads natively.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    // One stylesheet, linked in the document's head, for both windows: the region window's
    // script carries none of the main window's, whose sheets keep their order (app/mainWindow).
    cssCodeSplit: false,
    rolldownOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  server: {
    host: "localhost",
    port: 1420,
    strictPort: true,
  },
  preview: {
    host: "localhost",
    port: 1420,
    strictPort: true,
  },
});
