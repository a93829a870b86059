// Unit tests of the page: components and hooks run in jsdom, pure logic runs there too.
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";
import { buildDefines, readBuildSettings } from "./web/src/build/buildSettings.ts";

export default defineConfig({
  plugins: [react()],
  define: buildDefines(readBuildSettings(process.env)),
  test: {
    environment: "jsdom",
    include: ["web/src/**/*.test.{ts,tsx}"],
    setupFiles: ["web/src/testing/setup.ts"],
    restoreMocks: true,
    // A busy two-core machine runs a jsdom render several times slower than a quiet one;
    // a test that really hangs still fails, later.
    testTimeout: 20000,
    unstubGlobals: true,
  },
});
