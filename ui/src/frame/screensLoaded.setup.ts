// Test setup: the later screens' chunks are loaded before each test file, as the page loads
// them after its first render, so that a test meets every screen at once. The suspended path
// before a chunk arrives is tested in lazyScreen.test.tsx.
import { beforeAll } from "vitest";
import { LATER_SCREENS } from "./MainLayout";

beforeAll(async () => {
  await Promise.all(LATER_SCREENS.map((s) => s.preload()));
});
