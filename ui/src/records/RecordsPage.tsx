import { useCallback, useEffect, useRef, useState } from "react";
import { useNavigate, useParams } from "react-router-dom";
import { errorText, invoke, type OpsRecord } from "../bridge";
import { RecordEditor, type RecordSaveOutcome } from "../editor/RecordEditor";
import { AlertCircleIcon, ChevronLeftIcon } from "../shared/icons";
import { Toast } from "../shared/Toast";
import { ONE_LINE_TITLE } from "./pageTitle";
import type { ToastMessage } from "../shared/toastMessage";
import {
  appendPage,
  navigationOf,
  RECORD_FILTERS,
  RECORDS_PAGE_SIZE,
  recordTimeText,
  statusBadgeOf,
  type RecordFilter,
} from "./recordList";

function DocumentIcon() {
  return (
    <svg width={96} height={96} viewBox="0 0 24 24" fill="none" stroke="currentColor"
      strokeWidth={1.2} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M14 2.5H6.5a2 2 0 0 0-2 2v15a2 2 0 0 0 2 2h11a2 2 0 0 0 2-2V8z" />
      <path d="M14 2.5V8h5.5" />
      <path d="M8.5 13h7M8.5 16.5h7" />
    </svg>
  );
}

/** A funnel: no record under the chosen filter. */
function FilterIcon() {
  return (
    <svg width={96} height={96} viewBox="0 0 24 24" fill="none" stroke="currentColor"
      strokeWidth={1.2} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M3.5 4.5h17l-6.5 8v6l-4 2v-8z" />
    </svg>
  );
}

/** The widths of the six columns; the description takes the rest. */
const COLUMNS: { header: string; width?: number }[] = [
  { header: "状态", width: 80 },
  { header: "问题描述" },
  { header: "分类", width: 100 },
  { header: "所属单位", width: 100 },
  { header: "提报人", width: 80 },
  { header: "提报时间", width: 140 },
];

function SkeletonRows() {
  return (
    <div className="kv-records-skeleton" aria-hidden="true" style={{ display: "flex", flexDirection: "column", gap: 8 }}>
      {[0, 1, 2, 3, 4].map((row) => (
        <div
          key={row}
          style={{
            display: "flex",
            alignItems: "center",
            gap: 16,
            padding: "14px 12px",
            background: "var(--kv-surface)",
            borderRadius: "var(--kv-radius-sm)",
          }}
        >
          <div className="kv-skeleton" style={{ width: 48, height: 14 }} />
          <div style={{ flex: 1 }}>
            <div className="kv-skeleton" style={{ width: `${80 - row * 12}%`, height: 14 }} />
          </div>
          <div className="kv-skeleton" style={{ width: 56, height: 14 }} />
          <div className="kv-skeleton" style={{ width: 70, height: 14 }} />
          <div className="kv-skeleton" style={{ width: 48, height: 14 }} />
          <div className="kv-skeleton" style={{ width: 110, height: 14 }} />
        </div>
      ))}
    </div>
  );
}

/** The op records of one project, 30 at a time with infinite scroll, filtered by status. */
export function RecordsPage() {
  const { projectId = "" } = useParams();
  const navigate = useNavigate();
  const [recordList, setRecordList] = useState<OpsRecord[]>([]);
  const [hasMore, setHasMore] = useState(false);
  const [loading, setLoading] = useState(true);
  const [loadingMore, setLoadingMore] = useState(false);
  const [loadMoreFailed, setLoadMoreFailed] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [showFilter, setShowFilter] = useState<boolean | null>(null);
  const [filter, setFilter] = useState<RecordFilter>("all");
  const [projectName, setProjectName] = useState("项目");
  const [unitNames, setUnitNames] = useState<Map<string, string>>(new Map());
  // The editor for a new record is open while this holds a number; each opening takes a new one,
  // so a save that ends after its editor was closed never closes a later one.
  const [creatingRecord, setCreatingRecord] = useState<number | null>(null);
  const newEditorCount = useRef(0);
  const [editingRecord, setEditingRecord] = useState<OpsRecord | null>(null);
  const [toast, setToast] = useState<ToastMessage | null>(null);
  const loadGeneration = useRef(0);
  // Rows passed over beyond the listed ones: a further page made only of listed records (many
  // were added at the top meanwhile) moves the next offset past it instead of asking again.
  const passedRows = useRef(0);
  const scrollSentinel = useRef<HTMLDivElement>(null);
  // What loadMore reads when an observer report arrives: the state of the last render.
  const current = useRef({ projectId, filter, recordList, hasMore, loading, loadingMore, loadMoreFailed });
  current.current = { projectId, filter, recordList, hasMore, loading, loadingMore, loadMoreFailed };

  const loadFirstPage = useCallback(async (pageFilter: RecordFilter) => {
    const generation = ++loadGeneration.current;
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
      if (generation !== loadGeneration.current) return;
      setRecordList(page.records);
      setHasMore(page.has_more);
      if (page.records.length > 0) setShowFilter(true);
      else if (pageFilter === "all") setShowFilter(false);
    } catch (e) {
      if (generation !== loadGeneration.current) return;
      console.error("加载记录失败:", e);
      const text = errorText(e);
      setLoadError(text);
      setToast({ type: "error", text: `加载运维记录失败: ${text}` });
    } finally {
      if (generation === loadGeneration.current) setLoading(false);
    }
  }, []);

  const loadMore = useCallback(async () => {
    const now = current.current;
    if (now.loading || now.loadingMore || !now.hasMore || now.loadMoreFailed) return;
    const generation = loadGeneration.current;
    // Marked at once, so a second report before the next render starts nothing.
    current.current = { ...now, loadingMore: true };
    setLoadingMore(true);
    try {
      const page = await invoke("feishu_fetch_ops_records_page", {
        projectId: now.projectId,
        statusFilter: now.filter,
        offset: now.recordList.length + passedRows.current,
        limit: RECORDS_PAGE_SIZE,
      });
      if (generation !== loadGeneration.current) return;
      const listed = current.current.recordList;
      const next = appendPage(listed, page.records);
      if (next.length === listed.length) passedRows.current += page.records.length;
      current.current = { ...current.current, recordList: next };
      setRecordList(next);
      // An empty page ends the list, whatever it says of more.
      setHasMore(page.has_more && page.records.length > 0);
    } catch (e) {
      if (generation !== loadGeneration.current) return;
      console.error("加载更多记录失败:", e);
      setLoadMoreFailed(true);
    } finally {
      if (generation === loadGeneration.current) setLoadingMore(false);
    }
  }, []);

  // The unit column's names; read again after a save, which may have created a unit.
  const loadUnitNames = useCallback(() => {
    const shownFor = current.current.projectId;
    invoke("feishu_fetch_units", { projectId: shownFor })
      .then((units) => {
        if (current.current.projectId === shownFor) setUnitNames(new Map(units.map((u) => [u.record_id, u.name])));
      })
      .catch((e) => console.error("加载单位失败:", e));
  }, []);

  // Opening the screen, and again for another project id (the filter keeps its value).
  useEffect(() => {
    setShowFilter(null);
    setProjectName("项目");
    setUnitNames(new Map());
    const stillShown = () => current.current.projectId === projectId;
    invoke("feishu_fetch_projects")
      .then((projects) => {
        const project = projects.find((p) => p.record_id === projectId);
        if (project && stillShown()) setProjectName(project.name);
      })
      .catch((e) => console.error("加载项目名称失败:", e));
    loadUnitNames();
    void loadFirstPage(current.current.filter);
  }, [projectId, loadFirstPage, loadUnitNames]);

  // Infinite scroll: watched only while a further page can be asked for; replaced whenever the
  // paging state or the number of listed records changes.
  const listedCount = recordList.length;
  useEffect(() => {
    if (!hasMore || loading || loadingMore || loadMoreFailed) return;
    const sentinel = scrollSentinel.current;
    if (!sentinel) return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((entry) => entry.isIntersecting)) void loadMore();
      },
      { root: null, rootMargin: "200px" },
    );
    observer.observe(sentinel);
    return () => observer.disconnect();
  }, [hasMore, loading, loadingMore, loadMoreFailed, listedCount, loadMore]);

  const changeFilter = (value: RecordFilter) => {
    if (value === filter) return;
    setFilter(value);
    current.current = { ...current.current, filter: value };
    void loadFirstPage(value);
  };

  const afterSave = ({ warning }: RecordSaveOutcome) => {
    if (warning) setToast({ type: "error", text: warning });
    loadUnitNames();
    void loadFirstPage(current.current.filter);
  };

  const openNew = () => setCreatingRecord(++newEditorCount.current);

  let body;
  if (loading) {
    body = <SkeletonRows />;
  } else if (loadError !== null) {
    body = (
      <div className="kv-empty-state">
        <span style={{ color: "var(--kv-text-muted)" }}>
          <AlertCircleIcon size={96} />
        </span>
        <div className="kv-empty-text">加载运维记录失败，请检查网络连接</div>
        <button type="button" className="kv-btn kv-btn-secondary" onClick={() => void loadFirstPage(filter)}>
          重试
        </button>
      </div>
    );
  } else if (recordList.length === 0 && filter === "all") {
    body = (
      <div className="kv-empty-state">
        <span style={{ color: "var(--kv-text-muted)" }}>
          <DocumentIcon />
        </span>
        <div className="kv-empty-text">暂无运维记录</div>
        <button type="button" className="kv-btn kv-btn-primary" onClick={openNew}>
          新建记录
        </button>
      </div>
    );
  } else if (recordList.length === 0) {
    body = (
      <div className="kv-empty-state">
        <span style={{ color: "var(--kv-text-muted)" }}>
          <FilterIcon />
        </span>
        <div className="kv-empty-text">当前筛选下无记录</div>
        <button type="button" className="kv-btn kv-btn-secondary" onClick={() => changeFilter("all")}>
          查看全部
        </button>
      </div>
    );
  } else {
    body = (
      // The narrow columns wrap a long unit or reporter name (a Latin word has no break of its
      // own) instead of letting it run over the next column.
      <table className="kv-table" style={{ tableLayout: "fixed", overflowWrap: "anywhere" }}>
        <colgroup>
          {COLUMNS.map((c) => (
            <col key={c.header} style={c.width ? { width: c.width } : undefined} />
          ))}
        </colgroup>
        <thead>
          <tr>
            {COLUMNS.map((c) => (
              <th key={c.header}>{c.header}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {recordList.map((record) => {
            const badge = statusBadgeOf(record.status);
            return (
              <tr
                key={record.record_id}
                data-record-id={record.record_id}
                style={{ cursor: "pointer" }}
                onClick={() => setEditingRecord(record)}
              >
                <td>
                  <span className={badge.className} style={{ fontSize: 13, fontWeight: 600 }}>
                    {badge.label}
                  </span>
                </td>
                <td>
                  <div
                    style={{
                      maxWidth: 250,
                      overflow: "hidden",
                      textOverflow: "ellipsis",
                      whiteSpace: "nowrap",
                    }}
                  >
                    {record.description}
                  </div>
                </td>
                <td>{record.category && <span className="kv-pill">{record.category}</span>}</td>
                <td style={{ fontSize: 13, color: "var(--kv-text-secondary)" }}>
                  {unitNames.get(record.unit_id) || "-"}
                </td>
                <td>{record.reporter || "-"}</td>
                <td style={{ fontSize: 13, color: "var(--kv-text-secondary)" }}>{recordTimeText(record)}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    );
  }

  const footerShown = !loading && loadError === null && hasMore;
  const editing = editingRecord ? navigationOf(recordList, editingRecord.record_id) : null;

  return (
    <div>
      <div className="kv-page-header">
        <div style={{ display: "flex", alignItems: "center", gap: 8, minWidth: 0 }}>
          <button
            type="button"
            className="kv-btn kv-btn-secondary"
            aria-label="返回"
            style={{ padding: "0 8px" }}
            onClick={() => navigate("/")}
          >
            <ChevronLeftIcon />
          </button>
          <h1 className="kv-page-title" style={ONE_LINE_TITLE} title={projectName}>
            {projectName}
          </h1>
        </div>
        <div style={{ display: "flex", gap: 12, flexShrink: 0 }}>
          <button
            type="button"
            className="kv-btn kv-btn-secondary"
            onClick={() => navigate(`/project/${encodeURIComponent(projectId)}/batch`)}
          >
            批量导入
          </button>
          <button type="button" className="kv-btn kv-btn-primary" onClick={openNew}>
            + 新建记录
          </button>
        </div>
      </div>
      {showFilter === true && (
        <div className="kv-segmented" style={{ marginBottom: 16 }}>
          {RECORD_FILTERS.map((f) => (
            <button
              key={f.value}
              type="button"
              className={f.value === filter ? "kv-segmented-btn kv-segmented-btn-active" : "kv-segmented-btn"}
              onClick={() => changeFilter(f.value)}
            >
              {f.label}
            </button>
          ))}
        </div>
      )}
      {body}
      {footerShown && (
        <>
          <div ref={scrollSentinel} className="kv-records-sentinel" style={{ height: 1 }} />
          <div
            className="kv-records-footer"
            style={{ textAlign: "center", padding: "16px 0", fontSize: 13, color: "var(--kv-text-muted)" }}
          >
            {loadMoreFailed ? (
              <button type="button" className="kv-btn kv-btn-secondary" onClick={() => setLoadMoreFailed(false)}>
                加载失败，点击重试
              </button>
            ) : (
              "加载中…"
            )}
          </div>
        </>
      )}
      {creatingRecord !== null && (
        <RecordEditor
          key={`new-${creatingRecord}`}
          projectId={projectId}
          defaultAiOpen
          onClose={() => setCreatingRecord(null)}
          onSaved={(outcome) => {
            const opened = creatingRecord;
            setCreatingRecord((open) => (open === opened ? null : open));
            afterSave(outcome);
          }}
        />
      )}
      {editingRecord && editing && (
        <RecordEditor
          key={editingRecord.record_id}
          projectId={projectId}
          record={editingRecord}
          onClose={() => setEditingRecord(null)}
          onSaved={(outcome) => {
            const savedId = editingRecord.record_id;
            setEditingRecord((open) => (open?.record_id === savedId ? null : open));
            afterSave(outcome);
          }}
          onNavigate={(step) => {
            const next = recordList[editing.index + step];
            if (editing.index >= 0 && next) setEditingRecord(next);
          }}
          canNavigatePrev={editing.canPrev}
          canNavigateNext={editing.canNext}
        />
      )}
      {toast && <Toast message={toast} onClose={() => setToast(null)} />}
    </div>
  );
}
