// Loading what a screen shows when it is mounted, and knowing whether it still is: a reply that
// arrives after the screen was left changes nothing.
import { useEffect, useRef, type MutableRefObject } from "react";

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
 * component is still mounted; a failure is ignored.
 */
export function useLoadOnMount<T>(load: () => Promise<T>, apply: (value: T) => void): void {
  const latest = useRef({ load, apply });
  latest.current = { load, apply };
  useEffect(() => {
    let live = true;
    latest.current
      .load()
      .then((value) => {
        if (live) latest.current.apply(value);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);
}
