// The units of one project as a screen holds them: read when the screen opens, read again after
// a save that may have created one, and made sure of before a save looks a unit up by name.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { invoke, type UnitRecord } from "../bridge";

export interface ProjectUnits {
  /** The list to draw. */
  list: UnitRecord[];
  /** The latest list, for a save that outlives the render it started in. */
  latest(): UnitRecord[];
  /**
   * Reads the list again. Only the reply of the latest read is taken (an earlier one answering
   * later is dropped); a failed read leaves the list as it was.
   */
  reload(): Promise<void>;
  /**
   * Settles once the list a save should use is there: waits for a read under way, and reads
   * again when no list has arrived (the read on opening failed), so that a passing failure
   * neither fails the save nor makes it create a unit the project has (the backend refuses a
   * second unit of one name). A failure of that read too leaves the list empty.
   */
  ready(): Promise<void>;
  /** A unit this screen created: listed from now on, also when a later read does not hold it yet. */
  remember(unit: UnitRecord): void;
}

export interface UnitsOptions {
  /** Told of each list taken, with the remembered units in it. */
  onList?: (list: UnitRecord[]) => void;
  /** Told of each failed read. */
  onError?: (error: unknown) => void;
}

interface Held {
  projectId: string;
  list: UnitRecord[];
  created: UnitRecord[];
  loaded: boolean;
  reading: Promise<void> | null;
}

const held = (projectId: string): Held => ({ projectId, list: [], created: [], loaded: false, reading: null });

/** The project's units, read when the hook first runs and again for another project id. */
export function useUnits(projectId: string, options: UnitsOptions = {}): ProjectUnits {
  const [drawn, setDrawn] = useState<{ projectId: string; list: UnitRecord[] }>({ projectId, list: [] });
  const state = useRef<Held>(held(projectId));
  const told = useRef(options);
  told.current = options;

  const show = useCallback((list: UnitRecord[]) => {
    const s = state.current;
    s.list = list;
    setDrawn({ projectId: s.projectId, list });
  }, []);

  const reload = useCallback((): Promise<void> => {
    const s = state.current;
    const reading: Promise<void> = invoke("feishu_fetch_units", { projectId: s.projectId }).then(
      (list) => {
        // Another read started since, or the screen moved to another project.
        if (state.current !== s || s.reading !== reading) return;
        s.loaded = true;
        const merged = [...list, ...s.created.filter((u) => !list.some((l) => l.record_id === u.record_id))];
        show(merged);
        told.current.onList?.(merged);
      },
      (error: unknown) => told.current.onError?.(error),
    );
    s.reading = reading;
    return reading;
  }, [show]);

  useEffect(() => {
    if (state.current.projectId !== projectId) state.current = held(projectId);
    if (projectId) void reload();
  }, [projectId, reload]);

  const ready = useCallback(async () => {
    const under = state.current.reading;
    if (under) await under;
    if (!state.current.loaded) await reload();
  }, [reload]);

  const remember = useCallback(
    (unit: UnitRecord) => {
      const s = state.current;
      s.created = [...s.created, unit];
      show([...s.list, unit]);
    },
    [show],
  );

  const list = drawn.projectId === projectId ? drawn.list : NO_UNITS;
  return useMemo(
    () => ({ list, latest: () => state.current.list, reload, ready, remember }),
    [list, reload, ready, remember],
  );
}

const NO_UNITS: UnitRecord[] = [];
