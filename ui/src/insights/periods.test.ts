import { describe, expect, it, vi } from "vitest";
import {
  insightSince,
  monthStart,
  periodRange,
  quarterStart,
  trendWeeks,
  weekLabel,
  weekStart,
} from "./periods";
import { at, useClock, useZone } from "../test/clock";

// Each case: the zone, the clock, and the period starts expected there (times with offsets).
const PERIOD_CASES = [
  {
    what: "a Monday at 09:00: the week starts that day at 00:00",
    zone: "Europe/Berlin",
    now: "2026-03-09T09:00:00+01:00",
    week: "2026-03-09T00:00:00+01:00",
    lastWeek: "2026-03-02T00:00:00+01:00",
    month: "2026-03-01T00:00:00+01:00",
    quarter: "2026-01-01T00:00:00+01:00",
  },
  {
    what: "a Sunday late in the evening: the week started six days earlier",
    zone: "Europe/Berlin",
    now: "2026-03-15T23:59:59+01:00",
    week: "2026-03-09T00:00:00+01:00",
    lastWeek: "2026-03-02T00:00:00+01:00",
    month: "2026-03-01T00:00:00+01:00",
    quarter: "2026-01-01T00:00:00+01:00",
  },
  {
    what: "February: the quarter starts on 1 January",
    zone: "Asia/Shanghai",
    now: "2026-02-14T12:00:00+08:00",
    week: "2026-02-09T00:00:00+08:00",
    lastWeek: "2026-02-02T00:00:00+08:00",
    month: "2026-02-01T00:00:00+08:00",
    quarter: "2026-01-01T00:00:00+08:00",
  },
  {
    what: "1 April at midnight: month and quarter start at that instant",
    zone: "America/New_York",
    now: "2026-04-01T00:00:00-04:00",
    week: "2026-03-30T00:00:00-04:00",
    lastWeek: "2026-03-23T00:00:00-04:00",
    month: "2026-04-01T00:00:00-04:00",
    quarter: "2026-04-01T00:00:00-04:00",
  },
  {
    what: "the Monday after clocks went forward: last week starts at its own midnight",
    zone: "Europe/Berlin",
    now: "2026-03-31T10:00:00+02:00",
    week: "2026-03-30T00:00:00+02:00",
    lastWeek: "2026-03-23T00:00:00+01:00",
    month: "2026-03-01T00:00:00+01:00",
    quarter: "2026-01-01T00:00:00+01:00",
  },
  {
    what: "a zone east of UTC+8 late on Sunday, when it is already Monday nowhere else",
    zone: "Pacific/Auckland",
    now: "2026-07-05T23:30:00+12:00",
    week: "2026-06-29T00:00:00+12:00",
    lastWeek: "2026-06-22T00:00:00+12:00",
    month: "2026-07-01T00:00:00+12:00",
    quarter: "2026-07-01T00:00:00+12:00",
  },
  {
    what: "the last second of a year in a half-hour zone",
    zone: "Asia/Kolkata",
    now: "2026-12-31T23:59:59+05:30",
    week: "2026-12-28T00:00:00+05:30",
    lastWeek: "2026-12-21T00:00:00+05:30",
    month: "2026-12-01T00:00:00+05:30",
    quarter: "2026-10-01T00:00:00+05:30",
  },
];

describe("period starts in local time", () => {
  it.each(PERIOD_CASES)("$what ($zone)", (c) => {
    useZone(c.zone);
    const now = new Date(c.now);
    expect(weekStart(now)).toBe(at(c.week));
    expect(monthStart(now)).toBe(at(c.month));
    expect(quarterStart(now)).toBe(at(c.quarter));
    expect(periodRange("week", now)).toEqual({ start: at(c.week), end: null });
    expect(periodRange("lastWeek", now)).toEqual({ start: at(c.lastWeek), end: at(c.week) });
    expect(periodRange("month", now)).toEqual({ start: at(c.month), end: null });
    expect(periodRange("quarter", now)).toEqual({ start: at(c.quarter), end: null });
  });

  it("reads the clock when no time is given", () => {
    useZone("Europe/Berlin");
    useClock("2026-03-15T23:59:59+01:00");
    expect(weekStart()).toBe(at("2026-03-09T00:00:00+01:00"));
    expect(periodRange("lastWeek").start).toBe(at("2026-03-02T00:00:00+01:00"));
    vi.setSystemTime(new Date("2026-03-16T00:00:00+01:00"));
    expect(weekStart()).toBe(at("2026-03-16T00:00:00+01:00"));
    expect(insightSince()).toBe(at("2026-01-01T00:00:00+01:00"));
  });
});

describe("week labels", () => {
  it.each([
    ["2026-03-02T00:00:00+01:00", "3/2"],
    ["2026-03-09T00:00:00+01:00", "3/9"],
    ["2026-12-15T00:00:00+01:00", "12/15"],
    // local time, not UTC: still the 5th in Berlin, already the 4th in UTC
    ["2026-01-05T00:30:00+01:00", "1/5"],
  ])("%s is %s", (instant, label) => {
    useZone("Europe/Berlin");
    expect(weekLabel(at(instant))).toBe(label);
  });
});

describe("trend weeks and the earliest time needed", () => {
  it("gives eight Mondays at local midnight, oldest first, across a clock change", () => {
    useZone("Europe/Berlin");
    const weeks = trendWeeks(new Date("2026-04-08T12:00:00+02:00"));
    expect(weeks.map((w) => w.label)).toEqual([
      "2/16", "2/23", "3/2", "3/9", "3/16", "3/23", "3/30", "4/6",
    ]);
    expect(weeks[0].start).toBe(at("2026-02-16T00:00:00+01:00"));
    expect(weeks[5].start).toBe(at("2026-03-23T00:00:00+01:00"));
    expect(weeks[6].start).toBe(at("2026-03-30T00:00:00+02:00"));
    expect(weeks[7].start).toBe(weekStart(new Date("2026-04-08T12:00:00+02:00")));
  });

  it.each([
    ["late in a quarter the quarter start is earliest", "2026-03-31T10:00:00+08:00", "2026-01-01T00:00:00+08:00"],
    ["early in a quarter the oldest trend week is earliest", "2026-04-02T10:00:00+08:00", "2026-02-09T00:00:00+08:00"],
    ["on a quarter's first Monday the oldest trend week is still earliest", "2026-10-05T10:00:00+08:00", "2026-08-17T00:00:00+08:00"],
  ])("%s", (_what, now, since) => {
    useZone("Asia/Shanghai");
    expect(insightSince(new Date(now))).toBe(at(since));
  });
});
