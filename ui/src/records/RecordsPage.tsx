import { defaultRangeExtractor, useWindowVirtualizer } from "@tanstack/react-virtual";
import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent,
  type RefObject,
} from "react";
import { useNavigate, useParams } from "react-router-dom";
import type { OpsRecord } from "../bridge";
import { RecordEditor, type RecordSaveOutcome } from "../editor/RecordEditor";
import { EmptyState } from "../shared/EmptyState";
import { AlertCircleIcon, ChevronLeftIcon } from "../shared/icons";
import { RadioGroup } from "../shared/RadioGroup";
import { Toast } from "../shared/Toast";
import { useFocusKeeper } from "../shared/useFocusKeeper";
import type { ProjectsState } from "../projects/ProjectsPage";
import type { ToastMessage } from "../shared/toastMessage";
import { useProjectName } from "../shared/useProjectName";
import { useUnits } from "../shared/useUnits";
import { ONE_LINE_TITLE } from "./pageTitle";
import { navigationOf, RECORD_FILTERS, recordTimeText, statusBadgeOf, type RecordFilter } from "./recordList";
import { useNearEnd, useRecordPages } from "./useRecordPages";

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

// A name too long for its narrow column takes two lines at most, the rest cut with an ellipsis
// and the whole text as the tooltip, so that a row never grows past two lines.
const TWO_LINES = {
  display: "-webkit-box",
  WebkitBoxOrient: "vertical",
  WebkitLineClamp: 2,
  overflow: "hidden",
} as const;

function TwoLines({ text }: { text: string }) {
  return (
    <div className="kv-cell-two-lines" style={TWO_LINES} title={text}>
      {text}
    </div>
  );
}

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

/**
 * A row the list gives the focus to once it is drawn: the record's, else the one at its place
 * when that is among the rows read, else the first row (see RecordTable).
 */
export interface RowFocus {
  recordId: string;
  index: number;
}

interface RecordTableProps {
  records: OpsRecord[];
  unitNames: ReadonlyMap<string, string>;
  onOpen: (record: OpsRecord) => void;
  /** More rows follow: the table's row count is not known yet. */
  hasMore: boolean;
  /** Asked for the next page when the keyboard goes past the last listed row. */
  onPastEnd: () => void;
  focusRequest: RowFocus | null;
  onFocusDone: () => void;
}

/** Rows moved by a key that leaves the current row (PageUp and PageDown move ten). */
const ROW_STEPS: Readonly<Record<string, number>> = {
  ArrowDown: 1,
  ArrowUp: -1,
  PageDown: 10,
  PageUp: -10,
  Home: -Infinity,
  End: Infinity,
};

/**
 * The rows drawn beyond the window's edge on either side (a page or two of rows: a short list is
 * drawn whole), and the height a row is taken to have until it is drawn and measured (one line
 * of text and the cell's padding).
 */
const OVERSCAN = 30;
const ROW_ESTIMATE = 42;

/** The measured height of a drawn row; a row not laid out (no height yet) keeps the estimate. */
const rowHeight = (row: Element) => row.getBoundingClientRect().height || ROW_ESTIMATE;

/** The indexes to draw: those near the window, and the row with the tab stop wherever it is. */
function withRow(indexes: number[], row: number): number[] {
  if (row < 0 || indexes.includes(row)) return indexes;
  return [...indexes, row].sort((a, b) => a - b);
}

/** The element's distance from the top of the page, wherever the page is scrolled. */
function pageTop(element: HTMLElement | null): number {
  let top = 0;
  for (let at: Element | null = element; at instanceof HTMLElement; at = at.offsetParent) top += at.offsetTop;
  return top;
}

/** Stands in for the rows not drawn between two drawn ones, at their height. */
function SpacerRow({ height }: { height: number }) {
  return (
    <tr className="kv-records-spacer" aria-hidden="true" style={{ height }}>
      <td colSpan={COLUMNS.length} />
    </tr>
  );
}

function showRow(row: HTMLElement | null | undefined) {
  if (!row) return;
  row.focus({ preventScroll: true });
  row.scrollIntoView?.({ block: "nearest" });
}

/** What a row does with a click, the focus and a key: the table's, passed the row's place. */
interface RowActions {
  open(index: number): void;
  focused(index: number): void;
  keyDown(event: KeyboardEvent<HTMLTableRowElement>, index: number): void;
}

interface RecordRowProps {
  record: OpsRecord;
  index: number;
  unitName: string;
  /** The row is the table's one tab stop. */
  tabStop: boolean;
  actions: RowActions;
  /** Measures the drawn row for the list's window. */
  measure: (row: HTMLTableRowElement | null) => void;
}

/**
 * One listed record. A row is drawn again only when one of its props changes (its record, its
 * place, its unit's name, whether it is the tab stop): a key that moves the focus draws the two
 * rows whose tab stop changes, not the whole list, however many pages are loaded.
 */
const RecordRow = memo(function RecordRow({ record, index, unitName, tabStop, actions, measure }: RecordRowProps) {
  const badge = statusBadgeOf(record.status);
  return (
    <tr
      ref={measure}
      data-index={index}
      data-record-id={record.record_id}
      aria-rowindex={index + 2}
      tabIndex={tabStop ? 0 : -1}
      style={{ cursor: "pointer" }}
      onClick={() => actions.open(index)}
      onFocus={() => actions.focused(index)}
      onKeyDown={(event) => actions.keyDown(event, index)}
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
          title={record.description}
        >
          {record.description}
        </div>
      </td>
      <td>{record.category && <span className="kv-pill">{record.category}</span>}</td>
      <td style={{ fontSize: 13, color: "var(--kv-text-secondary)" }}>
        <TwoLines text={unitName} />
      </td>
      <td>
        <TwoLines text={record.reporter || "-"} />
      </td>
      <td style={{ fontSize: 13, color: "var(--kv-text-secondary)" }}>{recordTimeText(record)}</td>
    </tr>
  );
});

/**
 * The listed records, a row each; a click opens the row's record in the editor. From the
 * keyboard the table is one tab stop (a grid whose rows take the focus in turn): the arrow
 * keys, PageUp, PageDown, Home and End move between rows, Enter or Space opens the row.
 * The table is drawn again only when its props change (not when the page opens the editor),
 * and then only the rows whose props changed.
 *
 * Only the rows near the window are in the document (and the row with the tab stop), spacer
 * rows standing in for the others at their height: a page scrolled over thousands of drawn rows
 * costs the engine a frame or more, however little changes. The grid's row count and each row's
 * index tell assistive technology where a row is in the whole list. A key onto a row not drawn
 * draws it first, then gives it the focus and scrolls it into view.
 */
const RecordTable = memo(function RecordTable({
  records,
  unitNames,
  onOpen,
  hasMore,
  onPastEnd,
  focusRequest,
  onFocusDone,
}: RecordTableProps) {
  const [active, setActive] = useState(0);
  const body = useRef<HTMLTableSectionElement>(null);
  const current = Math.min(active, records.length - 1);
  // The row to give the focus to once it is drawn; a new object each time, so that the same row
  // asked for again is shown again.
  const [focusTarget, setFocusTarget] = useState<{ index: number } | null>(null);

  // Where the rows start in the page, which the window's scroll position is measured against.
  const [bodyTop, setBodyTop] = useState(0);
  useLayoutEffect(() => {
    const top = pageTop(body.current);
    if (top !== bodyTop) setBodyTop(top);
  });

  const virtualizer = useWindowVirtualizer({
    count: records.length,
    estimateSize: () => ROW_ESTIMATE,
    overscan: OVERSCAN,
    scrollMargin: bodyTop,
    getItemKey: (index) => records[index].record_id,
    rangeExtractor: (range) => withRow(defaultRangeExtractor(range), current),
    measureElement: rowHeight,
  });

  useLayoutEffect(() => {
    if (!focusTarget) return;
    showRow(body.current?.querySelector<HTMLElement>(`tr[data-index="${focusTarget.index}"]`));
  }, [focusTarget]);

  useEffect(() => {
    if (!focusRequest || records.length === 0) return;
    // The record's row; for a record no longer listed (deleted) the row now at its place, or the
    // last row when it was the last. A place beyond the rows read again (a save far down, after
    // which the list is read from its first page) says nothing of the rows shown: the first row.
    const found = records.findIndex((r) => r.record_id === focusRequest.recordId);
    const place = Math.max(focusRequest.index, 0);
    const index = found >= 0 ? found : place < records.length ? place : hasMore ? 0 : records.length - 1;
    setActive(index);
    setFocusTarget({ index });
    onFocusDone();
  }, [focusRequest, records, hasMore, onFocusDone]);

  // The rows' actions stay the same object for the table's life, so that no row is drawn again
  // for them; they read the props of the last render.
  const latest = useRef({ records, hasMore, onOpen, onPastEnd });
  latest.current = { records, hasMore, onOpen, onPastEnd };
  const actions = useMemo<RowActions>(
    () => ({
      open: (index) => latest.current.onOpen(latest.current.records[index]),
      focused: (index) => setActive(index),
      keyDown: (event, index) => {
        if (event.altKey || event.ctrlKey || event.metaKey) return;
        const { records: rows, hasMore: more } = latest.current;
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          latest.current.onOpen(rows[index]);
          return;
        }
        const step = ROW_STEPS[event.key];
        if (step === undefined) return;
        event.preventDefault();
        if (step > 0 && index === rows.length - 1 && more) latest.current.onPastEnd();
        const next = Math.min(Math.max(index + step, 0), rows.length - 1);
        setActive(next);
        setFocusTarget({ index: next });
      },
    }),
    [],
  );

  // The drawn rows in order, a spacer row in each gap between them and after the last.
  const drawn = [];
  let drawnEnd = bodyTop;
  for (const item of virtualizer.getVirtualItems()) {
    const record = records[item.index];
    if (!record) continue;
    if (item.start > drawnEnd) drawn.push(<SpacerRow key={`gap-${item.index}`} height={item.start - drawnEnd} />);
    drawn.push(
      <RecordRow
        key={record.record_id}
        record={record}
        index={item.index}
        unitName={unitNames.get(record.unit_id) || "-"}
        tabStop={item.index === current}
        actions={actions}
        measure={virtualizer.measureElement}
      />,
    );
    drawnEnd = item.end;
  }
  const rest = virtualizer.getTotalSize() - (drawnEnd - bodyTop);
  if (rest > 0) drawn.push(<SpacerRow key="gap-end" height={rest} />);

  return (
    // The narrow columns wrap a long unit or reporter name (a Latin word has no break of its
    // own) instead of letting it run over the next column, over two lines at most.
    <table
      className="kv-table"
      role="grid"
      aria-label="运维记录"
      aria-readonly="true"
      aria-rowcount={hasMore ? -1 : records.length + 1}
      style={{ tableLayout: "fixed", overflowWrap: "anywhere" }}
    >
      <colgroup>
        {COLUMNS.map((c) => (
          <col key={c.header} style={c.width ? { width: c.width } : undefined} />
        ))}
      </colgroup>
      <thead>
        <tr aria-rowindex={1}>
          {COLUMNS.map((c) => (
            <th key={c.header}>{c.header}</th>
          ))}
        </tr>
      </thead>
      <tbody ref={body}>{drawn}</tbody>
    </table>
  );
});

/** The status filters, the current one marked. */
function FilterBar({ filter, onChange }: { filter: RecordFilter; onChange: (filter: RecordFilter) => void }) {
  return (
    <RadioGroup label="状态筛选" options={RECORD_FILTERS} value={filter} onChange={onChange} style={{ marginBottom: 16 }} />
  );
}

interface MoreFooterProps {
  sentinel: RefObject<HTMLDivElement>;
  failed: boolean;
  onRetry: () => void;
}

/** Under a list with further pages: the scroll sentinel, and 加载中… or the retry of a failed page. */
function MoreFooter({ sentinel, failed, onRetry }: MoreFooterProps) {
  return (
    <>
      <div ref={sentinel} className="kv-records-sentinel" style={{ height: 1 }} />
      <div
        className="kv-records-footer kv-focus-holder"
        data-focus-holder
        tabIndex={-1}
        style={{ textAlign: "center", padding: "16px 0", fontSize: 13, color: "var(--kv-text-muted)" }}
      >
        {failed ? (
          <button type="button" className="kv-btn kv-btn-secondary" onClick={onRetry}>
            加载失败，点击重试
          </button>
        ) : (
          "加载中…"
        )}
      </div>
    </>
  );
}

/** The op records of one project, 30 at a time with infinite scroll, filtered by status. */
export function RecordsPage() {
  const { projectId = "" } = useParams();
  const navigate = useNavigate();
  const [toast, setToast] = useState<ToastMessage | null>(null);
  const projectName = useProjectName(projectId);
  // The unit column's names; read again after a save, which may have created a unit.
  const units = useUnits(projectId, { onError: (e) => console.error("加载单位失败:", e) });
  const unitNames = useMemo(() => new Map(units.list.map((u) => [u.record_id, u.name])), [units.list]);
  const pages = useRecordPages(projectId, (text) => setToast({ type: "error", text: `加载运维记录失败: ${text}` }));
  const { records, filter, loading, loadError, hasMore } = pages;
  // The editor for a new record is open while this holds a number; each opening takes a new one,
  // so a save that ends after its editor was closed never closes a later one.
  const [creatingRecord, setCreatingRecord] = useState<number | null>(null);
  const newEditorCount = useRef(0);
  const [editingRecord, setEditingRecord] = useState<OpsRecord | null>(null);
  const editingNow = useRef<OpsRecord | null>(null);
  editingNow.current = editingRecord;
  // A row's editor gives the focus back to the row of the record it showed last (after a save
  // the list is drawn anew, so the row is found once it is there).
  const [rowFocus, setRowFocus] = useState<RowFocus | null>(null);
  const clearRowFocus = useMemo(() => () => setRowFocus(null), []);
  const closeEditor = (record: OpsRecord) => {
    if (editingNow.current?.record_id !== record.record_id) return;
    setEditingRecord(null);
    setRowFocus({ recordId: record.record_id, index: navigationOf(records, record.record_id).index });
  };
  const scrollSentinel = useRef<HTMLDivElement>(null);
  // A 重试 of a failed page leaves the focus on the footer, then on the first row it brought.
  const page = useRef<HTMLDivElement>(null);
  const focus = useFocusKeeper(page);
  const retryMore = () => {
    const last = records[records.length - 1]?.record_id;
    const rows = () => Array.from(page.current?.querySelectorAll<HTMLElement>("tr[data-record-id]") ?? []);
    focus.expect(() => {
      const next = rows().find((row) => row.dataset.recordId === last)?.nextElementSibling;
      return next instanceof HTMLElement && next.dataset.recordId ? next : null;
    });
    pages.retryMore();
  };

  const moreWanted = hasMore && !loading && !pages.loadingMore && !pages.loadMoreFailed;
  useNearEnd(scrollSentinel, moreWanted, records.length, pages.loadMore);
  // The same function while nothing of the paging changes, so that opening the editor does not
  // draw the table again.
  const { loadMore } = pages;
  const loadMoreByKey = useCallback(() => {
    if (moreWanted) void loadMore();
  }, [moreWanted, loadMore]);

  const afterSave = ({ warning }: RecordSaveOutcome) => {
    if (warning) setToast({ type: "error", text: warning });
    void units.reload();
    pages.reload();
  };

  const openNew = () => setCreatingRecord(++newEditorCount.current);

  let body;
  if (loading) {
    body = <SkeletonRows />;
  } else if (loadError !== null) {
    body = (
      <EmptyState
        icon={<AlertCircleIcon size={96} />}
        text="加载运维记录失败，请检查网络连接"
        action={{ label: "重试", onClick: pages.reload }}
      />
    );
  } else if (records.length === 0 && filter === "all") {
    body = (
      <EmptyState icon={<DocumentIcon />} text="暂无运维记录" action={{ label: "新建记录", primary: true, onClick: openNew }} />
    );
  } else if (records.length === 0) {
    body = (
      <EmptyState
        icon={<FilterIcon />}
        text="当前筛选下无记录"
        action={{ label: "查看全部", onClick: () => pages.changeFilter("all") }}
      />
    );
  } else {
    body = (
      <RecordTable
        records={records}
        unitNames={unitNames}
        onOpen={setEditingRecord}
        hasMore={hasMore}
        onPastEnd={loadMoreByKey}
        focusRequest={rowFocus}
        onFocusDone={clearRowFocus}
      />
    );
  }

  const footerShown = !loading && loadError === null && hasMore;
  const editing = editingRecord ? navigationOf(records, editingRecord.record_id) : null;

  return (
    <div ref={page}>
      <div className="kv-page-header">
        <div style={{ display: "flex", alignItems: "center", gap: 8, minWidth: 0 }}>
          <button
            type="button"
            className="kv-btn kv-btn-secondary"
            aria-label="返回"
            style={{ padding: "0 8px" }}
            // The projects screen gives the focus to this project's card.
            onClick={() => navigate("/", { state: { leftProject: projectId } satisfies ProjectsState })}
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
      {pages.showFilter === true && <FilterBar filter={filter} onChange={pages.changeFilter} />}
      {/* The list's place: a row that goes with the focus (the list read again after a save)
          leaves it here until the row to focus is drawn. */}
      <div className="kv-focus-holder" data-focus-holder tabIndex={-1}>
        {body}
      </div>
      {footerShown && (
        <MoreFooter sentinel={scrollSentinel} failed={pages.loadMoreFailed} onRetry={retryMore} />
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
          onClose={() => closeEditor(editingRecord)}
          onSaved={(outcome) => {
            closeEditor(editingRecord);
            afterSave(outcome);
          }}
          onNavigate={(step) => {
            const next = records[editing.index + step];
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
