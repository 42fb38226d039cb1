// The page-side primitive that the shell injects at document start. Only the bridge module
// touches it.

export interface KavroPrimitive {
  /** Resolves with the JSON value; rejects with the error value (a text for commands). */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Registers a page callback that the native side calls by number. */
  transformCallback(fn: (payload: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __KAVRO__?: KavroPrimitive;
  }
}

export const BRIDGE_MISSING = "[kavro] bridge not available (window.__KAVRO__ is missing)";

export function primitive(): KavroPrimitive {
  const p = typeof window === "undefined" ? undefined : window.__KAVRO__;
  if (!p) throw BRIDGE_MISSING;
  return p;
}
