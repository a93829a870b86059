// Build of the page. The host embeds the output and serves it under a policy that runs only
// the page's own script files, so the document must carry no inline script.
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";
import { buildDefines, readBuildSettings } from "./src/build/buildSettings.ts";

export default defineConfig({
  root: fileURLToPath(new URL(".", import.meta.url)),
  base: "/",
  publicDir: "public",
  plugins: [react()],
  define: buildDefines(readBuildSettings(process.env)),
  build: {
    target: "chrome102",
    // The output directory comes from the command line (--outDir); this is the default only.
    outDir: fileURLToPath(new URL("../dist", import.meta.url)),
    emptyOutDir: true,
    // The preload polyfill would be an inline script; the embedded engine preloads natively.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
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
