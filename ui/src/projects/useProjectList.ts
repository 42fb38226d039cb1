import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, invoke, type ProjectSummary } from "../bridge";
import { useLatestRequest } from "../shared/mountLoad";

export interface ProjectList {
  projects: ProjectSummary[];
  /** A read is under way: the cards are placeholders meanwhile. */
  loading: boolean;
  /** The failure of the last read, shown in place of the cards. */
  loadError: string | null;
  /** Reads the list again; it settles when the read has ended, whatever its outcome. */
  reload(): Promise<void>;
}

/**
 * The user's projects, read when the screen opens and again after each change. Only the latest
 * read is shown: a reply to a read that a later one superseded changes nothing, whichever
 * answers first. `onError` is told the text of each failed read (logged too).
 */
export function useProjectList(onError: (text: string) => void): ProjectList {
  const [projects, setProjects] = useState<ProjectSummary[]>([]);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const reads = useLatestRequest();
  const toldError = useRef(onError);
  toldError.current = onError;

  const reload = useCallback(async () => {
    const read = reads.start();
    setLoading(true);
    setLoadError(null);
    try {
      const list = await invoke("feishu_fetch_projects");
      if (!reads.isLatest(read)) return;
      setProjects(list);
    } catch (e) {
      if (!reads.isLatest(read)) return;
      const text = errorText(e);
      console.error("加载项目失败:", e);
      setLoadError(text);
      toldError.current(text);
    } finally {
      if (reads.isLatest(read)) setLoading(false);
    }
  }, [reads]);

  useEffect(() => {
    void reload();
  }, [reload]);

  return { projects, loading, loadError, reload };
}
