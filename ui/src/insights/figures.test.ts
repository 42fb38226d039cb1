import { describe, expect, it } from "vitest";
import type { UnitRecord } from "../bridge";
import { makeInsightRecord as row } from "../test/fixtures";
import {
  categoryRanking,
  handlerRanking,
  keyFigures,
  periodRows,
  rowTime,
  scaleMax,
  trendEntries,
  unitRanking,
} from "./figures";
import { periodRange, SECONDS_PER_DAY, trendWeeks, weekStart, type PeriodKey } from "./periods";
import { at, useZone } from "../test/clock";


function unit(record_id: string, name: string): UnitRecord {
  return { record_id, name, description: "" };
}

const NOW = new Date("2026-03-11T15:00:00+01:00"); // a Wednesday in Berlin
const WEEK = at("2026-03-09T00:00:00+01:00");

describe("which rows a period holds", () => {
  const PERIODS: PeriodKey[] = ["week", "lastWeek", "month", "quarter"];
  it.each([
    ["exactly at the week start", { submitted_at: WEEK }, ["week", "month", "quarter"]],
    ["one second before the week start", { submitted_at: WEEK - 1 }, ["lastWeek", "month", "quarter"]],
    ["exactly at last week's start", { submitted_at: WEEK - 7 * SECONDS_PER_DAY }, ["lastWeek", "month", "quarter"]],
    ["a second before last week (1 March)", { submitted_at: WEEK - 7 * SECONDS_PER_DAY - 1 }, ["month", "quarter"]],
    ["a second before the month", { submitted_at: at("2026-02-28T23:59:59+01:00") }, ["quarter"]],
    ["timed in the future", { submitted_at: at("2026-05-01T00:00:00+02:00") }, ["week", "month", "quarter"]],
    ["no submission time, created this week", { created_at: WEEK + 60 }, ["week", "month", "quarter"]],
    ["a submission time last week wins over a creation this week", { submitted_at: WEEK - 60, created_at: WEEK + 60 }, ["lastWeek", "month", "quarter"]],
    ["neither time", {}, []],
    ["before the quarter", { submitted_at: at("2025-12-31T23:59:59+01:00") }, []],
  ])("a row %s", (_what, times, expected) => {
    useZone("Europe/Berlin");
    const r = row(times);
    const holding = PERIODS.filter((p) => periodRows([r], "", periodRange(p, NOW)).length === 1);
    expect(holding).toEqual(expected);
  });

  it("applies the project filter by exact comparison", () => {
    useZone("Europe/Berlin");
    const rows = [
      row({ project_id: "p1", submitted_at: WEEK }),
      row({ project_id: "p2", submitted_at: WEEK }),
      row({ project_id: "P1", submitted_at: WEEK }),
    ];
    const range = periodRange("week", NOW);
    expect(periodRows(rows, "", range)).toHaveLength(3);
    expect(periodRows(rows, "p1", range)).toEqual([rows[0]]);
  });

  it("times a row by its creation only when it has no submission time", () => {
    expect(rowTime(row({ submitted_at: 5, created_at: 9 }))).toBe(5);
    expect(rowTime(row({ submitted_at: 0, created_at: 9 }))).toBe(9);
  });
});

describe("key figures", () => {
  it("counts done by the exact status, everything else as pending, units by distinct id", () => {
    const rows = [
      row({ status: "已完成", unit_id: "u1" }),
      row({ status: "已完成 ", unit_id: "u1" }),
      row({ status: "搁置", unit_id: "u2" }),
      row({ status: "", unit_id: "" }),
      row({ status: "处理中", unit_id: "gone" }),
    ];
    expect(keyFigures(rows)).toEqual({ added: 5, done: 1, pending: 4, units: 3 });
    expect(keyFigures([])).toEqual({ added: 0, done: 0, pending: 0, units: 0 });
  });
});

describe("rankings", () => {
  const ranked = (categories: string[]) => categoryRanking(categories.map((category) => row({ category })));

  it.each([
    ["blanks around a category merge it with the plain one", [" 配置 ", "配置", "\u3000配置\t", "数据"], [["配置", 3], ["数据", 1]]],
    ["an empty or blank category is 未分类", ["", "  ", "\u3000", "操作"], [["未分类", 3], ["操作", 1]]],
    ["larger counts first, equal counts in order of first occurrence", ["网络", "数据", "配置", "数据", "配置", "体验"], [["数据", 2], ["配置", 2], ["网络", 1], ["体验", 1]]],
    ["nine equal categories keep the first eight", ["c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9"], ["c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8"].map((c) => [c, 1])],
    ["U+0085 around a category is white space, as the native side trims it", ["网络\u0085", "网络", "\u0085\u2028网络\u00A0"], [["网络", 3]]],
    ["U+FEFF is no white space: the category keeps it", ["\uFEFF网络", "网络"], [["\uFEFF网络", 1], ["网络", 1]]],
    ["a category of U+0085 alone is 未分类", ["\u0085", "\u2029\u202F"], [["未分类", 2]]],
    ["a late category with more rows still ranks first", ["c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c9"], [["c9", 2], ...["c1", "c2", "c3", "c4", "c5", "c6", "c7"].map((c) => [c, 1])]],
  ])("%s", (_what, categories, expected) => {
    expect(ranked(categories)).toEqual(expected);
  });

  it("ranks handlers the same way, a blank one as 未指派", () => {
    const rows = ["李四", " 李四", "", "\u3000", "王五", "李四", "李四\u0085", "\u0085", "\uFEFF王五"].map((handler) => row({ handler }));
    expect(handlerRanking(rows)).toEqual([["李四", 4], ["未指派", 3], ["王五", 1], ["\uFEFF王五", 1]]);
  });

  it("ranks units by id: unknown ids and empty names are 未知单位, each its own entry", () => {
    const units = [unit("u1", "城北水厂"), unit("u2", ""), unit("u3", "城北水厂")];
    const rows = ["x1", "u1", "x2", "u1", "", "u2", "u3", "x1"].map((unit_id) => row({ unit_id }));
    expect(unitRanking(rows, units)).toEqual([
      ["未知单位", 2],
      ["城北水厂", 2],
      ["未知单位", 1],
      ["未知单位", 1],
      ["城北水厂", 1],
    ]);
    expect(keyFigures(rows).units).toBe(5);
  });

  it("keeps the first ten units", () => {
    const ids = Array.from({ length: 12 }, (_, i) => `u${i}`);
    const rows = [...ids, "u11"].map((unit_id) => row({ unit_id }));
    const ranking = unitRanking(rows, ids.map((id) => unit(id, `单位${id}`)));
    expect(ranking.map(([label]) => label)).toEqual(
      ["单位u11", ...ids.slice(0, 9).map((id) => `单位${id}`)],
    );
  });

  it.each([
    [[], 1],
    [[0, 0], 1],
    [[3, 7, 2], 7],
  ])("the scale maximum of %j is %i", (values, max) => {
    expect(scaleMax(values)).toBe(max);
  });
});

describe("trend", () => {
  it("counts the chosen project's rows per week, 搁置 among the pending", () => {
    useZone("Europe/Berlin");
    const buckets = trendWeeks(NOW);
    const thisWeek = weekStart(NOW);
    const rows = [
      row({ submitted_at: thisWeek, status: "已完成" }),
      row({ submitted_at: thisWeek + 3600, status: "搁置" }),
      row({ submitted_at: thisWeek - 1, status: "已完成" }),
      row({ submitted_at: buckets[0].start, status: "待回复" }),
      row({ submitted_at: buckets[0].start - 1, status: "待回复" }),
      row({ created_at: thisWeek + 60, project_id: "p2", status: "处理中" }),
      row({ submitted_at: at("2026-06-01T00:00:00+02:00"), status: "已完成" }),
    ];
    const all = trendEntries(rows, "", buckets);
    expect(all.map((e) => e.label)).toEqual(["1/19", "1/26", "2/2", "2/9", "2/16", "2/23", "3/2", "3/9"]);
    expect(all.map((e) => [e.done, e.pending])).toEqual([
      [0, 1], [0, 0], [0, 0], [0, 0], [0, 0], [0, 0], [1, 0], [1, 2],
    ]);
    const p1 = trendEntries(rows, "p1", buckets);
    expect(p1[7]).toEqual({ label: "3/9", done: 1, pending: 1 });
  });
});
