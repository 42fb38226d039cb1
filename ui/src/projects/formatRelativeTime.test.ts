import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { formatRelativeTime } from "./formatRelativeTime";

const NOW = 1_700_000_000;
const MIN = 60;
const HOUR = 3600;
const DAY = 86400;

describe("formatRelativeTime", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(NOW * 1000);
  });
  afterEach(() => vi.useRealTimers());

  it("gives the empty text for no time", () => {
    expect(formatRelativeTime(0)).toBe("");
  });

  it.each([
    [59, "刚刚"],
    [MIN, "1 分钟前"],
    [3599, "59 分钟前"],
    [HOUR, "1 小时前"],
    [86399, "23 小时前"],
    [DAY, "1 天前"],
    [29 * DAY + 23 * HOUR, "29 天前"],
    [30 * DAY, "1 个月前"],
    [59 * DAY, "1 个月前"],
    [365 * DAY, "12 个月前"],
    [-HOUR, "刚刚"],
  ])("%i seconds ago reads %s", (ago, text) => {
    expect(formatRelativeTime(NOW - ago)).toBe(text);
  });

  it("counts from the fraction of the current second", () => {
    vi.setSystemTime(NOW * 1000 + 999);
    expect(formatRelativeTime(NOW - 59)).toBe("刚刚");
    vi.setSystemTime(NOW * 1000 + 1000);
    expect(formatRelativeTime(NOW - 59)).toBe("1 分钟前");
  });
});
