// The record list's paging: a first page for the project and filter, further pages appended as
// the list is scrolled to its end, and the filter that chooses which records are listed.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, invoke, type OpsRecord } from "../bridge";
import { useLatestRequest } from "../shared/mountLoad";
import { appendPage, RECORDS_PAGE_SIZE, type RecordFilter } from "./recordList";

export interface RecordPages {
  records: OpsRecord[];
  /** A further page can be asked for. */
  hasMore: boolean;
  /** A first page is being read: what is listed is about to be replaced. */
  loading: boolean;
  loadingMore: boolean;
  /** The last further page failed; no other is asked for until `retryMore`. */
  loadMoreFailed: boolean;
  /** The failure of the last first page, shown in place of the list. */
  loadError: string | null;
  filter: RecordFilter;
  /**
   * Whether the filter bar is shown: unknown (null) until the project's first page has come,
   * then shown once any page has records, hidden while the unfiltered list is empty.
   */
  showFilter: boolean | null;
  /** Lists the records of another filter; the current one's button reads nothing. */
  changeFilter(filter: RecordFilter): void;
  /** Reads the first page again, under the current filter (after a save, or a failed load). */
  reload(): void;
  /** Asks for the next page, unless one is under way, the list has ended or the last one failed. */
  loadMore(): Promise<void>;
  /** Lets further pages be asked for again after a failure. */
  retryMore(): void;
}

/**
 * The pages of a project's records, read again from the first for another project id (the
 * filter keeps its value). Each first page supersedes every earlier read: a first page or a
 * further page that an earlier filter, project or reload asked for changes nothing, whichever
 * answers first. `onFirstPageError` is told the text of each failed first page.
 */
export function useRecordPages(projectId: string, onFirstPageError: (text: string) => void): RecordPages {
  const [records, setRecords] = useState<OpsRecord[]>([]);
  const [hasMore, setHasMore] = useState(false);
  const [loading, setLoading] = useState(true);
  const [loadingMore, setLoadingMore] = useState(false);
  const [loadMoreFailed, setLoadMoreFailed] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [showFilter, setShowFilter] = useState<boolean | null>(null);
  const [filter, setFilter] = useState<RecordFilter>("all");
  const reads = useLatestRequest();
  // Rows passed over beyond the listed ones: a further page made only of listed records (many
  // were added at the top meanwhile) moves the next offset past it instead of asking again.
  const passedRows = useRef(0);
  // What loadMore reads when an observer report arrives: the state of the last render.
  const current = useRef({ projectId, filter, records, hasMore, loading, loadingMore, loadMoreFailed });
  current.current = { projectId, filter, records, hasMore, loading, loadingMore, loadMoreFailed };
  const toldError = useRef(onFirstPageError);
  toldError.current = onFirstPageError;

  const loadFirstPage = useCallback(
    async (pageFilter: RecordFilter) => {
      const read = reads.start();
      passedRows.current = 0;
      setLoading(true);
      setLoadError(null);
      setLoadMoreFailed(false);
      setLoadingMore(false);
      try {
        const page = await invoke("feishu_fetch_ops_records_page", {
          projectId: current.current.projectId,
          statusFilter: pageFilter,
          offset: 0,
          limit: RECORDS_PAGE_SIZE,
        });
        if (!reads.isLatest(read)) return;
        setRecords(page.records);
        setHasMore(page.has_more);
        if (page.records.length > 0) setShowFilter(true);
        else if (pageFilter === "all") setShowFilter(false);
      } catch (e) {
        if (!reads.isLatest(read)) return;
        console.error("加载记录失败:", e);
        const text = errorText(e);
        setLoadError(text);
        toldError.current(text);
      } finally {
        if (reads.isLatest(read)) setLoading(false);
      }
    },
    [reads],
  );

  const loadMore = useCallback(async () => {
    const now = current.current;
    if (now.loading || now.loadingMore || !now.hasMore || now.loadMoreFailed) return;
    // A further page belongs to the first page it follows: a first page read after it drops it.
    const read = reads.current();
    // Marked at once, so a second report before the next render starts nothing.
    current.current = { ...now, loadingMore: true };
    setLoadingMore(true);
    try {
      const page = await invoke("feishu_fetch_ops_records_page", {
        projectId: now.projectId,
        statusFilter: now.filter,
        offset: now.records.length + passedRows.current,
        limit: RECORDS_PAGE_SIZE,
      });
      if (!reads.isLatest(read)) return;
      const listed = current.current.records;
      const next = appendPage(listed, page.records);
      if (next.length === listed.length) passedRows.current += page.records.length;
      current.current = { ...current.current, records: next };
      setRecords(next);
      // An empty page ends the list, whatever it says of more.
      setHasMore(page.has_more && page.records.length > 0);
    } catch (e) {
      if (!reads.isLatest(read)) return;
      console.error("加载更多记录失败:", e);
      setLoadMoreFailed(true);
    } finally {
      if (reads.isLatest(read)) setLoadingMore(false);
    }
  }, [reads]);

  useEffect(() => {
    setShowFilter(null);
    void loadFirstPage(current.current.filter);
  }, [projectId, loadFirstPage]);

  const changeFilter = (value: RecordFilter) => {
    if (value === filter) return;
    setFilter(value);
    current.current = { ...current.current, filter: value };
    void loadFirstPage(value);
  };

  return {
    records,
    hasMore,
    loading,
    loadingMore,
    loadMoreFailed,
    loadError,
    filter,
    showFilter,
    changeFilter,
    reload: () => void loadFirstPage(current.current.filter),
    loadMore,
    retryMore: () => setLoadMoreFailed(false),
  };
}

/**
 * Infinite scroll: calls `onNear` when the sentinel comes within 200 px of the view. Watched only
 * while `watching`; the observer is made again whenever `renewal` (the number of listed rows)
 * changes, so that a sentinel still in view after a page reports again.
 */
export function useNearEnd(
  sentinel: { current: Element | null },
  watching: boolean,
  renewal: number,
  onNear: () => void,
): void {
  useEffect(() => {
    if (!watching) return;
    const target = sentinel.current;
    if (!target) return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((entry) => entry.isIntersecting)) onNear();
      },
      { root: null, rootMargin: "200px" },
    );
    observer.observe(target);
    return () => observer.disconnect();
  }, [sentinel, watching, renewal, onNear]);
}
