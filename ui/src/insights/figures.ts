// The figures of the insights screen, computed from the loaded rows: nothing is aggregated on
// the native side.
import type { InsightRecord, UnitRecord } from "../bridge";
import { trimWhiteSpace } from "../shared/whiteSpace";
import { weekEnd, type PeriodRange, type TrendBucket } from "./periods";

export const DONE_STATUS = "已完成";

/** A ranked label and its count. */
export type RankEntry = [label: string, count: number];

export interface KeyFigures {
  added: number;
  done: number;
  pending: number;
  units: number;
}

export interface TrendEntry {
  label: string;
  done: number;
  pending: number;
}

const CATEGORY_LIMIT = 8;
const HANDLER_LIMIT = 8;
const UNIT_LIMIT = 10;

/** When a row happened: its submission time, else its creation time (0: none). */
export function rowTime(row: InsightRecord): number {
  return row.submitted_at !== 0 ? row.submitted_at : row.created_at;
}

function inProject(row: InsightRecord, projectFilter: string): boolean {
  return projectFilter === "" || row.project_id === projectFilter;
}

function inRange(time: number, range: PeriodRange): boolean {
  return time !== 0 && range.start <= time && (range.end === null || time < range.end);
}

/** The rows of the chosen project (all when the filter is empty) timed inside the range. */
export function periodRows(
  rows: InsightRecord[],
  projectFilter: string,
  range: PeriodRange,
): InsightRecord[] {
  return rows.filter((row) => inProject(row, projectFilter) && inRange(rowTime(row), range));
}

export function keyFigures(rows: InsightRecord[]): KeyFigures {
  const done = rows.filter((row) => row.status === DONE_STATUS).length;
  const units = new Set(rows.map((row) => row.unit_id).filter((id) => id !== ""));
  return { added: rows.length, done, pending: rows.length - done, units: units.size };
}

/** Per trend week: the chosen project's rows done and not done (the period plays no part). */
export function trendEntries(
  rows: InsightRecord[],
  projectFilter: string,
  buckets: TrendBucket[],
): TrendEntry[] {
  const projectRows = rows.filter((row) => inProject(row, projectFilter));
  return buckets.map((bucket) => {
    const range = { start: bucket.start, end: weekEnd(bucket.start) };
    const inWeek = projectRows.filter((row) => inRange(rowTime(row), range));
    const done = inWeek.filter((row) => row.status === DONE_STATUS).length;
    return { label: bucket.label, done, pending: inWeek.length - done };
  });
}

/** The scale maximum of a chart or list: its largest value, at least 1. */
export function scaleMax(values: number[]): number {
  return Math.max(1, ...values);
}

// Counts per key in the order keys first occur, then orders by count, largest first; the sort
// is stable, so equal counts keep that order.
function rank(keys: string[], limit: number): [string, number][] {
  const counts = new Map<string, number>();
  for (const key of keys) counts.set(key, (counts.get(key) ?? 0) + 1);
  return [...counts.entries()].sort((a, b) => b[1] - a[1]).slice(0, limit);
}

// Surrounding white space is the Unicode set the native side trims, so a category or handler
// counts as one whether or not a blank of any kind stands around it.
function trimmedOr(text: string, blank: string): string {
  const trimmed = trimWhiteSpace(text);
  return trimmed === "" ? blank : trimmed;
}

export function categoryRanking(rows: InsightRecord[]): RankEntry[] {
  return rank(
    rows.map((row) => trimmedOr(row.category, "未分类")),
    CATEGORY_LIMIT,
  );
}

export function handlerRanking(rows: InsightRecord[]): RankEntry[] {
  return rank(
    rows.map((row) => trimmedOr(row.handler, "未指派")),
    HANDLER_LIMIT,
  );
}

/**
 * Rows per unit, ranked by unit id: two ids stay two entries even when their labels match, and
 * an id whose name is unknown or empty is listed as "未知单位".
 */
export function unitRanking(rows: InsightRecord[], units: UnitRecord[]): RankEntry[] {
  const names = new Map(units.map((unit) => [unit.record_id, unit.name]));
  const ids = rows.map((row) => row.unit_id).filter((id) => id !== "");
  return rank(ids, UNIT_LIMIT).map(([id, count]) => [names.get(id) || "未知单位", count]);
}
