/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The build is embedded into the program: index.html, the icon from public/, and under assets/
// the style sheet, the entry chunk (the frame, the sign-in and projects screens, React and the
// router) and one chunk for each later screen (with the chunks they share), which the page
// loads after its first render. Absolute asset paths keep nested routes working after a reload.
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
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./src/test/setup.ts", "./src/frame/screensLoaded.setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
  },
}));
