// Loading what a screen shows when it is mounted, and knowing whether it still is: a reply that
// arrives after the screen was left changes nothing.
import { useEffect, useMemo, useRef, type MutableRefObject } from "react";

/** A ref that is true while the component is mounted. */
export function useMountedRef(): MutableRefObject<boolean> {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

/**
 * Runs `load` once when the component is mounted and hands its value to `apply` while the
 * component is still mounted; a failure is ignored. A `load` of null (what the first render
 * gives) asks for nothing.
 */
export function useLoadOnMount<T>(load: (() => Promise<T>) | null, apply: (value: T) => void): void {
  const latest = useRef({ load, apply });
  latest.current = { load, apply };
  useEffect(() => {
    const { load: first } = latest.current;
    if (!first) return;
    let live = true;
    first()
      .then((value) => {
        if (live) latest.current.apply(value);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);
}

/** The numbers of the requests of one kind; only the latest one's reply is taken. */
export interface LatestRequest {
  /** Starts a request that supersedes every earlier one, and gives its number. */
  start(): number;
  /** The number of the latest request started. */
  current(): number;
  /** Whether no request was started after the one numbered `n`. */
  isLatest(n: number): boolean;
}

/**
 * Numbers requests so that a reply to one a later request superseded (a load for a filter left,
 * a reload after a newer one) changes nothing, whichever answers first.
 */
export function useLatestRequest(): LatestRequest {
  const latest = useRef(0);
  return useMemo(
    () => ({
      start: () => ++latest.current,
      current: () => latest.current,
      isLatest: (n: number) => n === latest.current,
    }),
    [],
  );
}
