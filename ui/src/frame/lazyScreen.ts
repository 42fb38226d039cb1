// Screens that are not the first one come as chunks of their own: the page loads them after
// its first render (preload) or when they are first shown. Once a screen's chunk has arrived
// it renders at once, without passing through a suspended render.
import { createElement, lazy, type ComponentType } from "react";

export interface LazyScreen<P extends object> {
  (props: P): ReturnType<typeof createElement>;
  /** Loads the screen's chunk; settles once it is there. A failed load is tried again later. */
  preload: () => Promise<void>;
}

export function lazyScreen<P extends object>(load: () => Promise<ComponentType<P>>): LazyScreen<P> {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<void> | null = null;
  const preload = () => {
    pending ??= load().then(
      (component) => {
        loaded = component;
      },
      (error: unknown) => {
        pending = null;
        throw error;
      },
    );
    return pending;
  };
  const Suspended = lazy(() => preload().then(() => ({ default: loaded as ComponentType<P> })));
  const Screen = (props: P) =>
    createElement((loaded ?? Suspended) as ComponentType<P>, props);
  return Object.assign(Screen, { preload });
}

/** Loads every screen's chunk once the page is idle; a chunk that fails is loaded on demand. */
export function preloadWhenIdle(screens: readonly { preload: () => Promise<void> }[]): () => void {
  const run = () => {
    for (const s of screens) s.preload().catch(() => {});
  };
  if (typeof window.requestIdleCallback === "function") {
    const id = window.requestIdleCallback(run, { timeout: 1000 });
    return () => window.cancelIdleCallback(id);
  }
  const id = window.setTimeout(run, 0);
  return () => window.clearTimeout(id);
}
