/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The build is embedded into the program (index.html, one script bundle and one style sheet
// under assets/, and the icon from public/). Absolute asset paths keep nested routes working
// after a reload.
export default defineConfig(({ mode }) => ({
  base: "/",
  plugins: [react()],
  clearScreen: false,
  server: {
    port: 1420,
    strictPort: true,
    // The tests read the native command table beside this folder.
    fs: mode === "test" ? { allow: [".."] } : undefined,
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2020",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    rollupOptions: {
      output: {
        // Everything in one script bundle.
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
  },
}));
