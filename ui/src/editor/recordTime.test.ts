import { afterEach, describe, expect, it } from "vitest";
import { restoreTimeZone, setTimeZone } from "../test/timeZone";
import { submittedAtOf, toDateTimeLocal } from "./recordTime";

afterEach(() => restoreTimeZone());

// The editor works in the computer's zone: the same instant reads differently in each.
describe.each([
  { zone: "Asia/Shanghai", shown: "2025-01-01T00:00", local: 1_735_660_800 },
  { zone: "America/New_York", shown: "2024-12-31T11:00", local: 1_735_707_600 },
])("record times in $zone", ({ zone, shown, local }) => {
  it("writes seconds as the local datetime-local value, dropping seconds", () => {
    setTimeZone(zone);
    expect(toDateTimeLocal(1_735_660_800)).toBe(shown);
    expect(toDateTimeLocal(1_735_660_859)).toBe(shown);
  });

  it.each([
    ["", "now"],
    ["2025-01-01T00:00", "local"],
    ["2025-01-01T00:00:59", "local+59"],
    ["2025-01-01T00:00:00Z", 1_735_689_600],
    ["2025-01-01T08:00:00+08:00", 1_735_689_600],
    ["2025-01-01", 1_735_689_600], // a date alone is midnight UTC
    ["2025-01-01T00:00:00.999Z", 1_735_689_600], // milliseconds rounded down
    ["明天", null],
    ["2025-02-30T25:00", null],
  ])("reads %j as %s", (text, want) => {
    setTimeZone(zone);
    const now = 1_765_000_000_999;
    const expected = want === "local" ? local : want === "local+59" ? local + 59 : want === "now" ? 1_765_000_000 : want;
    expect(submittedAtOf(text, now)).toBe(expected);
  });
});

it.each([0, undefined, null, Number.NaN])("gives the current time for %s", (seconds) => {
  setTimeZone("Asia/Shanghai");
  const now = toDateTimeLocal(Math.floor(Date.now() / 1000));
  expect([now, toDateTimeLocal(Math.floor(Date.now() / 1000) + 60)]).toContain(toDateTimeLocal(seconds));
});
