import { describe, expect, it } from "vitest";
import type { AiExtractedRecord, UnitRecord } from "../bridge";
import { makeExtracted } from "../test/fixtures";
import {
  checkCard,
  formatExtractedTime,
  messageLinesFailed,
  saveSummaryLines,
  submittedAtSeconds,
} from "./batchRecords";

function record(over: Partial<AiExtractedRecord> = {}): AiExtractedRecord {
  return makeExtracted({ submitted_at: "", ...over });
}

const UNITS: UnitRecord[] = [
  { record_id: "u1", name: "城北水厂", description: "" },
  { record_id: "u2", name: "Plant A", description: "" },
  { record_id: "u3", name: "尾空格 ", description: "" },
  { record_id: "u4", name: "城北水厂", description: "同名的第二个" },
];

describe("formatExtractedTime", () => {
  it.each([
    ["", "-"],
    ["2025-03-05T10:00", "2025-03-05 10:00"],
    ["2025-03-05T10:00:59.123+08:00", "2025-03-05 10:00"],
    ["2025-03-05T23:59Z", "2025-03-05 23:59"],
    ["2025-03-05 10:00", "2025-03-05 10:00"],
    ["2025-03-05t10:00", "2025-03-05t10:00"],
    ["2025-03-05", "2025-03-05"],
    ["昨天下午三点", "昨天下午三点"],
    [" 2025-03-05T10:00", " 2025-03-05T10:00"],
  ])("%j shows as %j", (text, shown) => {
    expect(formatExtractedTime(text)).toBe(shown);
  });
});

describe("submittedAtSeconds", () => {
  const now = Date.UTC(2026, 0, 2, 3, 4, 5, 999);
  it.each([
    ["", Math.floor(now / 1000)],
    ["2025-03-05T10:00:00Z", Date.UTC(2025, 2, 5, 10) / 1000],
    ["2025-03-05T10:00:00.999+08:00", Date.UTC(2025, 2, 5, 2) / 1000],
    ["2025-03-05", Date.UTC(2025, 2, 5) / 1000],
    ["2025-03-05T10:00", new Date(2025, 2, 5, 10, 0).getTime() / 1000],
  ])("%j gives its whole seconds", (text, seconds) => {
    expect(submittedAtSeconds(text, now)).toBe(seconds);
  });

  it.each(["昨天下午", "2025-13-40T10:00", "not a date"])("%j gives no number", (text) => {
    expect(submittedAtSeconds(text, now)).toBeNull();
  });
});

describe("checkCard", () => {
  const now = Date.UTC(2026, 0, 1);
  it.each([
    ["an exact name", "城北水厂", "u1"],
    ["blanks around the extracted name", "  城北水厂 ", "u1"],
    ["a stored name with a trailing blank, matched exactly", "尾空格 ", undefined],
  ])("%s", (_, unitName, unitId) => {
    const check = checkCard(record({ unit_name: unitName }), UNITS, now);
    if (unitId === undefined) {
      expect(check).toEqual({ ok: false, error: "Error: 未匹配到单位「尾空格」，请检查单位是否准确" });
    } else {
      expect(check).toEqual({ ok: true, unitId, submittedAt: now / 1000 });
    }
  });

  it.each([
    ["", "Error: 未匹配到单位，请检查单位是否准确"],
    ["   ", "Error: 未匹配到单位，请检查单位是否准确"],
    ["plant a", "Error: 未匹配到单位「plant a」，请检查单位是否准确"],
    ["城北", "Error: 未匹配到单位「城北」，请检查单位是否准确"],
  ])("unit name %j fails with %j", (unitName, error) => {
    expect(checkCard(record({ unit_name: unitName }), UNITS, now)).toEqual({ ok: false, error });
  });

  it("fails on a time text it cannot read, after the unit matched", () => {
    expect(checkCard(record({ submitted_at: "下午三点" }), UNITS, now)).toEqual({
      ok: false,
      error: "无法识别提报时间「下午三点」，请打开该条记录修改时间后保存",
    });
    // The unit failure comes first.
    expect(checkCard(record({ unit_name: "", submitted_at: "下午三点" }), UNITS, now)).toEqual({
      ok: false,
      error: "Error: 未匹配到单位，请检查单位是否准确",
    });
  });

  it("finds no unit when the units could not be loaded", () => {
    expect(checkCard(record(), [], now).ok).toBe(false);
  });
});

describe("save summary", () => {
  it.each([
    [3, [], ["保存完成：成功 3 条"], false],
    [1, ["#2 Error: 未匹配到单位，请检查单位是否准确"],
      ["保存完成：成功 1 条，失败 1 条", "#2 Error: 未匹配到单位，请检查单位是否准确"], true],
    [2, ["警告：对话原文保存失败（请求失败: x），记录已保存但未关联原文"],
      ["保存完成：成功 2 条，失败 1 条", "警告：对话原文保存失败（请求失败: x），记录已保存但未关联原文"], true],
    [0, ["#1 a", "#2 b"], ["保存完成：成功 0 条，失败 2 条", "#1 a", "#2 b"], true],
  ])("%i saved with %j", (ok, failures, lines, failed) => {
    expect(saveSummaryLines(ok, failures)).toEqual(lines);
    expect(messageLinesFailed(lines)).toBe(failed);
  });

  it("colours an extraction error by whether it says 失败", () => {
    expect(messageLinesFailed(["AI 请求失败: timeout"])).toBe(true);
    expect(messageLinesFailed(["请先在设置中配置 AI 信息"])).toBe(false);
  });
});
