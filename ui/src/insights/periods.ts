// Period arithmetic of the insights screen, in the machine's local time. Every helper reads the
// clock when it is called; `now` lets a caller (or a test) name the instant instead.

export const PERIOD_LABELS = {
  week: "本周",
  lastWeek: "上周",
  month: "本月",
  quarter: "本季度",
} as const;

export type PeriodKey = keyof typeof PERIOD_LABELS;

/** The period keys in the order of the period buttons. */
export const PERIOD_KEYS = Object.keys(PERIOD_LABELS) as PeriodKey[];

export const SECONDS_PER_DAY = 86_400;

/** A span of Unix seconds: from `start` (inclusive) to `end` (exclusive), or open when null. */
export interface PeriodRange {
  start: number;
  end: number | null;
}

export interface TrendBucket {
  start: number;
  label: string;
}

const TREND_WEEK_COUNT = 8;

function seconds(date: Date): number {
  return Math.floor(date.getTime() / 1000);
}

// Local midnight of the day `days` calendar days after `date`'s day. Stepping by calendar days
// (not by 86,400 s) keeps every week boundary at a real local midnight where the zone has
// daylight saving, so a week never starts an hour early and its label never shows the day
// before.
function localMidnight(date: Date, days = 0): Date {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate() + days);
}

function weekStartDate(now: Date): Date {
  const sinceMonday = (now.getDay() + 6) % 7;
  return localMidnight(now, -sinceMonday);
}

/** Local 00:00 of this week's Monday. */
export function weekStart(now: Date = new Date()): number {
  return seconds(weekStartDate(now));
}

/** Local 00:00 of day 1 of this month. */
export function monthStart(now: Date = new Date()): number {
  return seconds(new Date(now.getFullYear(), now.getMonth(), 1));
}

/** Local 00:00 of day 1 of this quarter's first month (January, April, July or October). */
export function quarterStart(now: Date = new Date()): number {
  return seconds(new Date(now.getFullYear(), 3 * Math.floor(now.getMonth() / 3), 1));
}

export function periodRange(key: PeriodKey | string, now: Date = new Date()): PeriodRange {
  switch (key) {
    case "week":
      return { start: weekStart(now), end: null };
    case "lastWeek": {
      const monday = weekStartDate(now);
      return { start: seconds(localMidnight(monday, -7)), end: seconds(monday) };
    }
    case "month":
      return { start: monthStart(now), end: null };
    default:
      return { start: quarterStart(now), end: null };
  }
}

/** The local month and day of a time in seconds, without padding: "3/9", "12/15". */
export function weekLabel(time: number): string {
  const date = new Date(time * 1000);
  return `${date.getMonth() + 1}/${date.getDate()}`;
}

/** The eight weeks of the trend, oldest first, the current week last. */
export function trendWeeks(now: Date = new Date()): TrendBucket[] {
  const monday = weekStartDate(now);
  const buckets: TrendBucket[] = [];
  for (let k = TREND_WEEK_COUNT - 1; k >= 0; k--) {
    const start = seconds(localMidnight(monday, -7 * k));
    buckets.push({ start, label: weekLabel(start) });
  }
  return buckets;
}

/** The end (exclusive) of the week that starts at `start`: the next Monday's local midnight. */
export function weekEnd(start: number): number {
  return seconds(localMidnight(new Date(start * 1000), 7));
}

/** The earliest time any view of the screen needs: the smallest period or trend start. */
export function insightSince(now: Date = new Date()): number {
  const starts = PERIOD_KEYS.map((key) => periodRange(key, now).start);
  starts.push(trendWeeks(now)[0].start);
  return Math.min(...starts);
}
