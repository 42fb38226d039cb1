import { afterEach, describe, expect, it } from "vitest";
import { appendPage, formatRecordTime, navigationOf } from "./recordList";
import type { OpsRecord } from "../bridge";
import { restoreTimeZone, setTimeZone } from "../test/timeZone";

afterEach(() => restoreTimeZone());

describe.each(["America/New_York", "Asia/Shanghai", "Europe/Berlin"])("formatRecordTime in %s", (zone) => {
  it.each([
    [0, ""],
    [1_735_660_800, "2025-01-01 00:00"], // 2024-12-31 16:00:00 UTC
    [1_735_660_799, "2024-12-31 23:59"], // one second earlier: cut, not rounded
    [1_735_660_859, "2025-01-01 00:00"],
    [1, "1970-01-01 08:00"],
    [-1, "1970-01-01 07:59"],
    [-28_800, "1970-01-01 00:00"],
    [1_709_222_400, "2024-03-01 00:00"], // the day after a leap day, in UTC+8
    [253_402_271_999, "9999-12-31 23:59"],
  ])("%d gives %j", (seconds, text) => {
    setTimeZone(zone);
    expect(formatRecordTime(seconds)).toBe(text);
  });
});

const r = (id: string) => ({ record_id: id }) as OpsRecord;

describe("appendPage", () => {
  it.each([
    { listed: [], page: ["a", "b"], want: ["a", "b"] },
    { listed: ["a", "b"], page: ["b", "c"], want: ["a", "b", "c"] },
    { listed: ["a", "b"], page: ["a", "b"], want: ["a", "b"] },
    { listed: ["a"], page: ["c", "c", "d"], want: ["a", "c", "d"] },
  ])("adds $page to $listed as $want", ({ listed, page, want }) => {
    expect(appendPage(listed.map(r), page.map(r)).map((x) => x.record_id)).toEqual(want);
  });
});

describe("navigationOf", () => {
  it.each([
    { list: ["a", "b", "c"], id: "a", prev: false, next: true },
    { list: ["a", "b", "c"], id: "b", prev: true, next: true },
    { list: ["a", "b", "c"], id: "c", prev: true, next: false },
    { list: ["a"], id: "a", prev: false, next: false },
    { list: ["a", "b"], id: "gone", prev: false, next: false },
  ])("$id in $list", ({ list, id, prev, next }) => {
    const nav = navigationOf(list.map(r), id);
    expect([nav.canPrev, nav.canNext]).toEqual([prev, next]);
  });
});
