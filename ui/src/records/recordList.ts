// The record list's constants and pure helpers.
import type { OpsRecord } from "../bridge";

export const RECORDS_PAGE_SIZE = 30;

export interface StatusBadge {
  label: string;
  className: string;
}

export const STATUS_BADGES: Readonly<Record<string, StatusBadge>> = {
  待回复: { label: "待回复", className: "kv-status-pending" },
  处理中: { label: "处理中", className: "kv-status-in-progress" },
  已完成: { label: "已完成", className: "kv-status-done" },
  搁置: { label: "搁置", className: "kv-status-pending" },
};

/** The badge of a status text; any text outside the table, the empty one included, shows 待回复. */
export function statusBadgeOf(status: string): StatusBadge {
  return Object.prototype.hasOwnProperty.call(STATUS_BADGES, status)
    ? STATUS_BADGES[status]
    : STATUS_BADGES["待回复"];
}

export type RecordFilter = "all" | "pending" | "done";

export const RECORD_FILTERS: readonly { value: RecordFilter; label: string }[] = [
  { value: "all", label: "全部" },
  { value: "pending", label: "待处理" },
  { value: "done", label: "已处理" },
];

/**
 * A further page appended to the listed records: only the records whose `record_id` is not
 * listed yet, in the page's order (records added at the top meanwhile shift rows into the page).
 */
export function appendPage(listed: readonly OpsRecord[], page: readonly OpsRecord[]): OpsRecord[] {
  const seen = new Set(listed.map((r) => r.record_id));
  const added: OpsRecord[] = [];
  for (const record of page) {
    if (seen.has(record.record_id)) continue;
    seen.add(record.record_id);
    added.push(record);
  }
  return added.length === 0 ? [...listed] : [...listed, ...added];
}

function pad2(n: number): string {
  return String(n).padStart(2, "0");
}

const UTC_PLUS_8 = 8 * 3600;

/**
 * The list's time text of Unix seconds: the time in UTC+8 whatever the computer's zone, as
 * YYYY-MM-DD HH:MM (seconds cut off); 0 gives the empty text.
 */
export function formatRecordTime(seconds: number): string {
  if (seconds === 0 || !Number.isFinite(seconds)) return "";
  const d = new Date((seconds + UTC_PLUS_8) * 1000);
  if (Number.isNaN(d.getTime())) return "";
  return (
    `${String(d.getUTCFullYear()).padStart(4, "0")}-${pad2(d.getUTCMonth() + 1)}-${pad2(d.getUTCDate())}` +
    ` ${pad2(d.getUTCHours())}:${pad2(d.getUTCMinutes())}`
  );
}

/** The time shown for a record: its submission time, or its creation time when it has none. */
export function recordTimeText(record: OpsRecord): string {
  return formatRecordTime(record.submitted_at !== 0 ? record.submitted_at : record.created_at);
}

/** Where the editor may step from the record open in it, over the loaded rows only. */
export function navigationOf(list: readonly OpsRecord[], recordId: string) {
  const i = list.findIndex((r) => r.record_id === recordId);
  return {
    index: i,
    canPrev: i > 0,
    canNext: i >= 0 && i < list.length - 1,
  };
}
