import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { InsightRecord } from "../bridge";
import { deferred, FakeBridge } from "../test/fakeBridge";
import { makeInsightRecord as row, makeProject } from "../test/fixtures";
import { BarList } from "./BarList";
import { InsightsPage } from "./InsightsPage";
import { at, useClock, useZone } from "../test/clock";
import { TrendChart } from "./TrendChart";
import { FakeResizeObserver } from "../test/fakeResizeObserver";

const NOW = "2026-03-11T15:00:00+01:00"; // a Wednesday in Berlin
const WEEK = at("2026-03-09T00:00:00+01:00");
const LAST_WEEK = at("2026-03-02T00:00:00+01:00");


const ROWS: InsightRecord[] = [
  row({ unit_id: "u1", status: "已完成", category: "配置", handler: "李四", submitted_at: WEEK + 3600 }),
  row({ unit_id: "u1", status: "搁置", category: " 配置", handler: "李四", created_at: WEEK + 7200 }),
  row({ project_id: "p2", unit_id: "u2", category: "网络", handler: "王五", submitted_at: WEEK + 60 }),
  row({ unit_id: "x", status: "已完成", category: "", submitted_at: LAST_WEEK + 60 }),
];

function bridgeWith(rows: InsightRecord[] = ROWS) {
  return new FakeBridge()
    .answer("feishu_fetch_projects", [
      makeProject({ record_id: "p1", name: "城北水厂" }),
      makeProject({ record_id: "p2", name: "南区泵站" }),
    ])
    .answer("feishu_fetch_all_units", [
      { record_id: "u1", name: "一号泵站", description: "" },
      { record_id: "u2", name: "二号泵站", description: "" },
    ])
    .answer("feishu_fetch_insight_records", rows)
    .install();
}

function kpis(): [string, string][] {
  return Array.from(document.querySelectorAll(".kv-kpi-card")).map((card) => [
    card.querySelector(".kv-kpi-label")?.textContent ?? "",
    card.querySelector(".kv-kpi-value")?.textContent ?? "",
  ]);
}

function listOf(title: string): string[] {
  const card = screen.getByRole("heading", { name: title }).closest(".kv-insight-card") as HTMLElement;
  const empty = card.querySelector(".kv-barlist-empty");
  if (empty) return [empty.textContent ?? ""];
  return Array.from(card.querySelectorAll(".kv-barlist-row")).map(
    (r) => `${r.querySelector(".kv-barlist-label")?.textContent} ${r.querySelector(".kv-barlist-count")?.textContent}`,
  );
}

function trendHeights(): [string, string][] {
  return Array.from(document.querySelectorAll(".kv-trend-week")).map((g) => [
    g.querySelector(".kv-trend-total")?.getAttribute("height") ?? "",
    g.querySelector(".kv-trend-done")?.getAttribute("height") ?? "",
  ]);
}

function gridLabels(): string[] {
  return Array.from(document.querySelectorAll(".kv-trend-grid text")).map((t) => t.textContent ?? "");
}

function projectOptions(): string[] {
  return Array.from(document.querySelectorAll("select option")).map((o) => o.textContent ?? "");
}

async function renderLoaded() {
  render(<InsightsPage />);
  await screen.findByText("近 8 周趋势");
}

describe("TrendChart", () => {
  it("draws the stacked bars, labels and grid of a known week set", () => {
    const data = Array.from({ length: 8 }, (_, i) => ({ label: `3/${i + 1}`, done: 0, pending: 0 }));
    data[0] = { label: "1/19", done: 1, pending: 2 };
    data[7] = { label: "3/9", done: 4, pending: 0 };
    render(<TrendChart data={data} max={4} />);
    const svg = document.querySelector("svg") as SVGElement;
    expect([svg.getAttribute("width"), svg.getAttribute("height"), svg.getAttribute("viewBox")]).toEqual(
      ["760", "220", "0 0 760 220"],
    );
    const weeks = document.querySelectorAll(".kv-trend-week");
    expect(weeks).toHaveLength(8);
    const attrs = (el: Element | null, names: string[]) => names.map((n) => el?.getAttribute(n));
    // slot 89.5, bar 34, centred: 32 + (89.5 − 34) / 2
    expect(attrs(weeks[0].querySelector(".kv-trend-total"), ["x", "y", "width", "height", "rx"])).toEqual(
      ["59.75", "58", "34", "138", "2"],
    );
    expect(attrs(weeks[0].querySelector(".kv-trend-done"), ["x", "y", "height"])).toEqual(["59.75", "150", "46"]);
    expect(attrs(weeks[7].querySelector(".kv-trend-done"), ["x", "y", "height"])).toEqual(["686.25", "12", "184"]);
    expect(attrs(weeks[0].querySelector("text"), ["x", "y", "text-anchor"])).toEqual(["76.75", "210", "middle"]);
    expect(weeks[0].querySelector("text")?.textContent).toBe("1/19");
    expect((weeks[0].querySelector(".kv-trend-done") as SVGElement).style.fill).toBe("var(--kv-moss)");
    expect((weeks[0].querySelector(".kv-trend-total") as SVGElement).style.fill).toBe("var(--kv-moss-light)");
    const grid = Array.from(document.querySelectorAll(".kv-trend-grid"));
    expect(grid.map((g) => [g.querySelector("line")?.getAttribute("y1"), g.querySelector("text")?.getAttribute("y")])).toEqual([
      ["196", "200"], ["150", "154"], ["104", "108"], ["58", "62"], ["12", "16"],
    ]);
    expect(gridLabels()).toEqual(["0", "1", "2", "3", "4"]);
    expect(within(document.querySelector(".kv-chart-legend") as HTMLElement).getByText("已处理")).toBeInTheDocument();
  });

  it.each([
    [1, ["0", "0", "1", "1", "1"]],
    [6, ["0", "2", "3", "5", "6"]],
    [10, ["0", "3", "5", "8", "10"]],
  ])("labels the grid of scale %i with whole numbers, halves rounded up", (max, labels) => {
    render(<TrendChart data={[]} max={max} />);
    expect(gridLabels()).toEqual(labels);
  });
});

describe("TrendChart in its card", () => {
  beforeEach(() => FakeResizeObserver.install());
  afterEach(() => vi.unstubAllGlobals());

  /** Where the axis numbers and the week labels and bars stand, against the drawing's width. */
  function layout() {
    const svg = document.querySelector("svg") as SVGElement;
    const width = Number(svg.getAttribute("width"));
    const weeks = Array.from(document.querySelectorAll(".kv-trend-week"));
    return {
      width,
      viewBox: svg.getAttribute("viewBox"),
      axisX: Array.from(document.querySelectorAll(".kv-trend-grid text")).map((t) => Number(t.getAttribute("x"))),
      gridEnd: Number(document.querySelector(".kv-trend-grid line")?.getAttribute("x2")),
      barsRight: weeks.map((g) => {
        const bar = g.querySelector(".kv-trend-total") as Element;
        return Number(bar.getAttribute("x")) + Number(bar.getAttribute("width"));
      }),
      lastLabelX: Number(weeks[7].querySelector("text")?.getAttribute("x")),
    };
  }

  it.each([
    ["398 px (a 1000 px window)", 398, 398],
    ["698 px (a 1600 px window)", 698, 698],
    ["a fraction of a pixel over 500", 500.6, 500],
    ["narrower than the labels need", 120, 300],
  ])("fits a card of %s: the axis and all eight weeks inside the drawing", (_, card, drawn) => {
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(Math.floor(card));
    const data = Array.from({ length: 8 }, (_, i) => ({ label: `12/${i + 10}`, done: i, pending: 1 }));
    render(<TrendChart data={data} max={8} />);
    act(() => FakeResizeObserver.resize(card));
    const l = layout();
    expect([l.width, l.viewBox]).toEqual([drawn, `0 0 ${drawn} 220`]);
    expect(l.axisX).toEqual([26, 26, 26, 26, 26]);
    expect(l.gridEnd).toBe(drawn - 12);
    expect(l.barsRight).toHaveLength(8);
    expect(Math.max(...l.barsRight)).toBeLessThanOrEqual(drawn - 12);
    expect(l.lastLabelX).toBeLessThan(drawn);
  });

  it.each([
    [9999, 26, 32],
    [10000, 32, 38],
    [1234567, 44, 50],
  ])("leaves room for an axis number of scale %i: numbers end at %i, the plot starts at %i", (max, textEnd, plotStart) => {
    const data = Array.from({ length: 8 }, (_, i) => ({ label: `3/${i + 1}`, done: i, pending: 0 }));
    render(<TrendChart data={data} max={max} />);
    expect(layout().axisX).toEqual(Array(5).fill(textEnd));
    expect(Number(document.querySelector(".kv-trend-grid line")?.getAttribute("x1"))).toBe(plotStart);
  });

  it("follows its card when the window changes size", () => {
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(698);
    const data = Array.from({ length: 8 }, (_, i) => ({ label: `3/${i + 1}`, done: i, pending: 0 }));
    render(<TrendChart data={data} max={7} />);
    expect(layout().width).toBe(698);
    act(() => FakeResizeObserver.resize(398));
    expect(layout().width).toBe(398);
    expect(Math.max(...layout().barsRight)).toBeLessThanOrEqual(386);
    const scroller = document.querySelector("svg")?.parentElement as HTMLElement;
    expect(scroller.scrollLeft).toBe(0);
  });
});

describe("BarList", () => {
  it("shows 暂无数据 for no entries", () => {
    render(<BarList data={[]} max={1} color="red" />);
    expect(screen.getByText("暂无数据")).toHaveClass("kv-barlist-empty");
  });

  it("scales each bar to the maximum, in the given colour", () => {
    render(<BarList data={[["配置", 4], ["网络", 1]]} max={4} color="var(--kv-moss)" />);
    const bars = Array.from(document.querySelectorAll<HTMLElement>(".kv-barlist-bar"));
    expect(bars.map((b) => b.style.width)).toEqual(["100%", "25%"]);
    expect(bars[0].style.background).toBe("var(--kv-moss)");
    expect(Array.from(document.querySelectorAll(".kv-barlist-count")).map((c) => c.textContent)).toEqual(["4", "1"]);
  });
});

describe("InsightsPage", () => {
  it("loads the three lists together, with since as whole seconds, and shows skeletons meanwhile", async () => {
    useZone("Europe/Berlin");
    useClock(NOW);
    const rows = deferred<InsightRecord[]>();
    const bridge = bridgeWith().on("feishu_fetch_insight_records", () => rows.promise);
    render(<InsightsPage />);
    expect(bridge.calls.map((c) => c.cmd)).toEqual([
      "feishu_fetch_projects",
      "feishu_fetch_all_units",
      "feishu_fetch_insight_records",
    ]);
    // the quarter (from 1 January) reaches back further than the oldest trend week (19 January)
    expect(bridge.callsOf("feishu_fetch_insight_records")).toEqual([{ since: at("2026-01-01T00:00:00+01:00") }]);
    expect(screen.getByRole("heading", { name: "洞察" })).toBeInTheDocument();
    expect(document.querySelectorAll(".kv-kpi-grid .kv-card .kv-skeleton")).toHaveLength(8);
    expect(document.querySelector(".kv-kpi-card")).toBeNull();
    expect(projectOptions()).toEqual(["全部项目"]);
    await act(async () => rows.resolve(ROWS));
    expect(projectOptions()).toEqual(["全部项目", "城北水厂", "南区泵站"]);
    expect(document.querySelector(".kv-skeleton")).toBeNull();
  });

  it("shows the figures of each period and project; the trend follows the project only", async () => {
    useZone("Europe/Berlin");
    useClock(NOW);
    bridgeWith();
    await renderLoaded();
    expect(kpis()).toEqual([["本周新增", "3"], ["已处理", "1"], ["待处理", "2"], ["涉及单位数", "2"]]);
    expect(listOf("各单位问题数")).toEqual(["一号泵站 2", "二号泵站 1"]);
    expect(listOf("问题分类分布")).toEqual(["配置 2", "网络 1"]);
    expect(listOf("处理人工作量")).toEqual(["李四 2", "王五 1"]);
    const allTrend = trendHeights();
    // this week: three rows of a scale of 3, one of them done
    expect(allTrend[7][0]).toBe("184");
    expect(Number(allTrend[7][1])).toBeCloseTo(184 / 3);
    // last week: one row, done
    for (const height of allTrend[6]) expect(Number(height)).toBeCloseTo(184 / 3);

    fireEvent.click(screen.getByRole("radio", { name: "上周" }));
    expect(screen.getByRole("radio", { name: "上周" })).toHaveClass("kv-segmented-btn kv-segmented-btn-active");
    expect(screen.getByRole("radio", { name: "本周" })).not.toHaveClass("kv-segmented-btn-active");
    expect(kpis()).toEqual([["上周新增", "1"], ["已处理", "1"], ["待处理", "0"], ["涉及单位数", "1"]]);
    expect(listOf("各单位问题数")).toEqual(["未知单位 1"]);
    expect(listOf("问题分类分布")).toEqual(["未分类 1"]);
    expect(listOf("处理人工作量")).toEqual(["未指派 1"]);
    expect(trendHeights()).toEqual(allTrend);

    fireEvent.click(screen.getByRole("radio", { name: "本季度" }));
    fireEvent.change(screen.getByRole("combobox"), { target: { value: "p2" } });
    expect(kpis()).toEqual([["本季度新增", "1"], ["已处理", "0"], ["待处理", "1"], ["涉及单位数", "1"]]);
    expect(listOf("各单位问题数")).toEqual(["二号泵站 1"]);
    const p2Trend = trendHeights();
    expect(p2Trend[7]).toEqual(["184", "0"]);
    expect(p2Trend[6]).toEqual(["0", "0"]);
    expect(gridLabels()).toEqual(["0", "0", "1", "1", "1"]);
  });

  it("keeps the normal layout over a successful load with no rows", async () => {
    useZone("Europe/Berlin");
    useClock(NOW);
    bridgeWith([]);
    await renderLoaded();
    expect(kpis()).toEqual([["本周新增", "0"], ["已处理", "0"], ["待处理", "0"], ["涉及单位数", "0"]]);
    expect(screen.getAllByText("暂无数据")).toHaveLength(3);
    expect(gridLabels()).toEqual(["0", "0", "1", "1", "1"]);
    expect(Array.from(document.querySelectorAll(".kv-trend-week text")).map((t) => t.textContent)).toEqual(
      ["1/19", "1/26", "2/2", "2/9", "2/16", "2/23", "3/2", "3/9"],
    );
    expect(screen.queryByText("加载洞察数据失败")).toBeNull();
    expect(projectOptions()).toEqual(["全部项目", "城北水厂", "南区泵站"]);
  });

  it.each(["feishu_fetch_projects", "feishu_fetch_all_units", "feishu_fetch_insight_records"])(
    "says so when %s fails, keeps nothing of the others, and loads again on 重试",
    async (failing) => {
      useZone("Europe/Berlin");
      useClock(NOW);
      const errors = vi.spyOn(console, "error").mockImplementation(() => {});
      const bridge = bridgeWith().fail(failing, "请求失败: connection refused");
      render(<InsightsPage />);
      await screen.findByText("加载洞察数据失败");
      expect(errors).toHaveBeenCalledWith("加载洞察数据失败:", "请求失败: connection refused");
      expect(document.querySelector(".kv-kpi-card")).toBeNull();
      expect(screen.queryByText("暂无数据")).toBeNull();
      expect(projectOptions()).toEqual(["全部项目"]);

      bridgeWith();
      fireEvent.click(screen.getByRole("button", { name: "重试" }));
      expect(document.querySelectorAll(".kv-skeleton")).toHaveLength(8);
      await screen.findByText("近 8 周趋势");
      expect(kpis()[0]).toEqual(["本周新增", "3"]);
      expect(screen.queryByText("加载洞察数据失败")).toBeNull();
      expect(bridge.callsOf("feishu_fetch_insight_records")).toHaveLength(1);
    },
  );

  it("retries with the same since as the first load", async () => {
    useZone("Europe/Berlin");
    useClock(NOW);
    vi.spyOn(console, "error").mockImplementation(() => {});
    const first = bridgeWith().fail("feishu_fetch_insight_records", "boom");
    render(<InsightsPage />);
    await screen.findByText("加载洞察数据失败");
    vi.setSystemTime(new Date("2026-04-20T10:00:00+02:00"));
    const second = bridgeWith();
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    await screen.findByText("近 8 周趋势");
    expect(second.callsOf("feishu_fetch_insight_records")).toEqual(first.callsOf("feishu_fetch_insight_records"));
  });

  it("drops a load that ends after the screen has gone", async () => {
    useZone("Europe/Berlin");
    useClock(NOW);
    const errors = vi.spyOn(console, "error");
    const rows = deferred<InsightRecord[]>();
    bridgeWith().on("feishu_fetch_insight_records", () => rows.promise);
    const { unmount } = render(<InsightsPage />);
    unmount();
    await act(async () => rows.reject("late failure"));
    expect(errors).not.toHaveBeenCalled();
  });
});
