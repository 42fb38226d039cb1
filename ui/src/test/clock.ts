// Test support: the time zone and the clock the insights helpers see.
import { afterEach, vi } from "vitest";

// Node's environment (the interface's own code knows no Node types).
const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } })
  .process.env;
const originalZone = env.TZ;

/** Runs the rest of the test in `zone` (Node applies a TZ change at once). */
export function useZone(zone: string): void {
  env.TZ = zone;
}

/** Fakes only the clock, at `instant` (text with its offset), leaving timers and promises real. */
export function useClock(instant: string): void {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(new Date(instant));
}

/** Unix seconds of a time text with its offset. */
export function at(instant: string): number {
  const ms = Date.parse(instant);
  if (Number.isNaN(ms)) throw new Error(`not a time: ${instant}`);
  return ms / 1000;
}

afterEach(() => {
  vi.useRealTimers();
  if (originalZone === undefined) delete env.TZ;
  else env.TZ = originalZone;
});

