import { act, configure, fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { Route, Routes, useParams } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { OpsRecord, OpsRecordPage } from "../bridge";
import { deferred, FakeBridge } from "../test/fakeBridge";
import { makeOpsRecord, makeProject } from "../test/fixtures";
import { renderAt } from "../test/renderInRouter";
import { FakeIntersectionObserver as IO } from "../test/fakeIntersectionObserver";
import { RecordsPage } from "./RecordsPage";

// A loaded machine (a shared build host) can take several seconds to render a page of rows.
configure({ asyncUtilTimeout: 5000 });
vi.setConfig({ testTimeout: 30000 });

function rec(n: number, over: Partial<OpsRecord> = {}): OpsRecord {
  return makeOpsRecord({
    record_id: `r${n}`,
    description: `记录${n}`,
    submitted_at: 1_735_660_800 - n * 60,
    created_at: 1_735_660_800,
    ...over,
  });
}

const many = (count: number) => Array.from({ length: count }, (_, i) => rec(i + 1));

/** A backend of `rows` answering pages by offset and limit, as the command does. */
function pagesOf(rows: OpsRecord[]) {
  return (args: Record<string, unknown>): OpsRecordPage => {
    const offset = Number(args.offset);
    const limit = Number(args.limit);
    return { records: rows.slice(offset, offset + limit), has_more: rows.length > offset + limit };
  };
}

function BatchMarker() {
  const { projectId } = useParams();
  return <div data-testid="batch">{projectId}</div>;
}

function renderPage(path = "/project/p1") {
  renderAt(
    path,
    <Routes>
      <Route path="/" element={<div data-testid="home" />} />
      <Route path="/project/:projectId" element={<RecordsPage />} />
      <Route path="/project/:projectId/batch" element={<BatchMarker />} />
    </Routes>,
  );
}

function bridge(page: (args: Record<string, unknown>) => unknown): FakeBridge {
  return new FakeBridge()
    .answer("feishu_fetch_projects", [makeProject({ record_id: "p1", name: "城北水厂" })])
    .answer("feishu_fetch_units", [{ record_id: "u1", name: "一号泵站", description: "" }])
    .on("feishu_fetch_ops_records_page", page)
    .install();
}

const rowIds = () =>
  Array.from(document.querySelectorAll("tbody tr[data-record-id]")).map((tr) => tr.getAttribute("data-record-id"));
const footer = () => document.querySelector(".kv-records-footer");
const pageCalls = (b: FakeBridge) => b.callsOf("feishu_fetch_ops_records_page");

// The observer is made in an effect, which React may run a moment after the rows it follows
// reach the DOM: wait for it before reporting the sentinel in view.
async function liveObserver() {
  await waitFor(() => expect(IO.live()).toHaveLength(1));
  return IO.live()[0];
}

async function scrollToEnd() {
  await liveObserver();
  await act(async () => IO.intersect());
}

/** Lets pending effects run, so that an absent observer is really absent. */
const settle = () => act(async () => {});

beforeEach(() => {
  IO.install();
  // the list's window sets the page's scroll position, which the test document does not have
  vi.spyOn(window, "scrollTo").mockImplementation(() => {});
});

// The list draws only the rows near the window: a window tall enough for every row of these
// short lists lets the cases read the whole list from the document.
const innerHeight = Object.getOwnPropertyDescriptor(window, "innerHeight");
beforeEach(() => Object.defineProperty(window, "innerHeight", { configurable: true, value: 4000 }));
afterEach(() => {
  if (innerHeight) Object.defineProperty(window, "innerHeight", innerHeight);
});

describe("RecordsPage paging", () => {
  it("pages 65 records in at offsets 0, 30 and 60 and stops at the end", async () => {
    const b = bridge(pagesOf(many(65)));
    renderPage();
    await screen.findByText("记录1");
    expect(rowIds()).toHaveLength(30);
    expect(footer()?.textContent).toBe("加载中…");
    expect((await liveObserver()).options).toMatchObject({ root: null, rootMargin: "200px" });
    await scrollToEnd();
    await waitFor(() => expect(rowIds()).toHaveLength(60));
    await scrollToEnd();
    await waitFor(() => expect(rowIds()).toHaveLength(65));
    expect(pageCalls(b)).toEqual([0, 30, 60].map((offset) => ({
      projectId: "p1",
      statusFilter: "all",
      offset,
      limit: 30,
    })));
    expect(footer()).toBeNull();
    await settle();
    expect(IO.live()).toHaveLength(0);
    expect(rowIds()).toEqual(many(65).map((r) => r.record_id));
  });

  it("asks for nothing more after a first page of exactly 30 without more", async () => {
    const b = bridge(() => ({ records: many(30), has_more: false }));
    renderPage();
    await screen.findByText("记录30");
    expect(footer()).toBeNull();
    await settle();
    expect(IO.live()).toHaveLength(0);
    expect(pageCalls(b)).toHaveLength(1);
  });

  it("adds only records not yet listed and counts the listed ones for the next offset", async () => {
    const first = many(30);
    // Two records were added at the top meanwhile: the second page repeats r29 and r30.
    const second = [rec(29), rec(30), ...Array.from({ length: 28 }, (_, i) => rec(31 + i))];
    const b = bridge((args) =>
      args.offset === 0
        ? { records: first, has_more: true }
        : args.offset === 30
          ? { records: second, has_more: true }
          : { records: [rec(59)], has_more: false },
    );
    renderPage();
    await screen.findByText("记录1");
    await scrollToEnd();
    await waitFor(() => expect(rowIds()).toHaveLength(58));
    await scrollToEnd();
    await waitFor(() => expect(rowIds()).toHaveLength(59));
    expect(pageCalls(b).map((a) => a.offset)).toEqual([0, 30, 58]);
    expect(new Set(rowIds()).size).toBe(59);
  });

  it("moves past a further page that holds only listed records instead of asking for it again", async () => {
    // 35 records were added at the top after the first page: the page at 30 brings five of
    // them, the one at 35 only rows already listed, the one at 65 the last ten of the 40.
    const fresh = Array.from({ length: 35 }, (_, i) => rec(1000 + i));
    const now = [...fresh, ...many(40)];
    const b = bridge((args) =>
      args.offset === 0 ? { records: many(30), has_more: true } : pagesOf(now)(args),
    );
    renderPage();
    await screen.findByText("记录1");
    await scrollToEnd();
    await waitFor(() => expect(rowIds()).toHaveLength(35));
    await scrollToEnd();
    await waitFor(() => expect(pageCalls(b)).toHaveLength(3));
    await scrollToEnd();
    await waitFor(() => expect(rowIds()).toHaveLength(45));
    expect(pageCalls(b).map((a) => a.offset)).toEqual([0, 30, 35, 65]);
    expect(new Set(rowIds()).size).toBe(45);
    expect(footer()).toBeNull();
  });

  it("ends the list at an empty further page that still says there is more", async () => {
    const b = bridge((args) => (args.offset === 0 ? { records: many(30), has_more: true } : { records: [], has_more: true }));
    renderPage();
    await screen.findByText("记录1");
    await scrollToEnd();
    await waitFor(() => expect(footer()).toBeNull());
    await settle();
    expect(IO.live()).toHaveLength(0);
    expect(pageCalls(b)).toHaveLength(2);
  });

  it("shows the retry button after a failed load-more, without a toast, and retries the same offset", async () => {
    let failNext = true;
    const rows = many(40);
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const b = bridge((args) => {
      if (args.offset === 30 && failNext) {
        failNext = false;
        return Promise.reject("请求失败: 连接被重置");
      }
      return pagesOf(rows)(args);
    });
    renderPage();
    await screen.findByText("记录1");
    await scrollToEnd();
    const retry = await screen.findByRole("button", { name: "加载失败，点击重试" });
    expect(screen.queryByRole("status")).toBeNull();
    await settle();
    expect(IO.live()).toHaveLength(0);
    expect(errors).toHaveBeenCalledWith("加载更多记录失败:", "请求失败: 连接被重置");
    expect(rowIds()).toHaveLength(30);
    fireEvent.click(retry);
    expect(footer()?.textContent).toBe("加载中…");
    await scrollToEnd();
    await waitFor(() => expect(rowIds()).toHaveLength(40));
    expect(pageCalls(b).map((a) => a.offset)).toEqual([0, 30, 30]);
  });

  it("drops a load-more reply that arrives after a filter change, and pages the new list", async () => {
    const late = deferred<OpsRecordPage>();
    const pendingFirst = deferred<OpsRecordPage>();
    const pendingRows = Array.from({ length: 35 }, (_, i) => rec(100 + i, { status: "处理中" }));
    const b = bridge((args) => {
      if (args.statusFilter === "all") return args.offset === 0 ? { records: many(30), has_more: true } : late.promise;
      if (args.offset === 0) return pendingFirst.promise;
      return pagesOf(pendingRows)(args);
    });
    renderPage();
    await screen.findByText("记录1");
    await scrollToEnd();
    expect(pageCalls(b)).toHaveLength(2);
    fireEvent.click(screen.getByRole("radio", { name: "待处理" }));
    await act(async () => late.resolve({ records: [rec(31)], has_more: false }));
    await act(async () => pendingFirst.resolve(pagesOf(pendingRows)({ offset: 0, limit: 30 })));
    await screen.findByText("记录100");
    expect(rowIds()).toEqual(pendingRows.slice(0, 30).map((r) => r.record_id));
    expect(footer()?.textContent).toBe("加载中…");
    await scrollToEnd();
    await waitFor(() => expect(rowIds()).toHaveLength(35));
    expect(pageCalls(b).slice(2)).toEqual([
      { projectId: "p1", statusFilter: "pending", offset: 0, limit: 30 },
      { projectId: "p1", statusFilter: "pending", offset: 30, limit: 30 },
    ]);
  });

  it("drops a first page that an earlier filter asked for, whichever answers first", async () => {
    const done = deferred<OpsRecordPage>();
    const pending = deferred<OpsRecordPage>();
    bridge((args) =>
      args.statusFilter === "done" ? done.promise : args.statusFilter === "pending" ? pending.promise : { records: many(3), has_more: false },
    );
    renderPage();
    await screen.findByText("记录1");
    fireEvent.click(screen.getByRole("radio", { name: "已处理" }));
    fireEvent.click(screen.getByRole("radio", { name: "待处理" }));
    await act(async () => pending.resolve({ records: [rec(8, { status: "处理中" })], has_more: false }));
    await act(async () => done.reject("late failure"));
    await act(async () => done.resolve({ records: [rec(7, { status: "已完成" })], has_more: false }));
    expect(rowIds()).toEqual(["r8"]);
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("shows the error state, its toast and console line for a failed first page, and retries", async () => {
    let fail = true;
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const b = bridge(() =>
      fail ? Promise.reject("Supabase API 错误 500 Internal Server Error: boom") : { records: many(2), has_more: false },
    );
    renderPage();
    await screen.findByText("加载运维记录失败，请检查网络连接");
    expect(screen.getByRole("status").textContent).toBe(
      "✕ 加载运维记录失败: Supabase API 错误 500 Internal Server Error: boom",
    );
    expect(errors).toHaveBeenCalledWith("加载记录失败:", "Supabase API 错误 500 Internal Server Error: boom");
    expect(document.querySelector(".kv-segmented")).toBeNull();
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    await screen.findByText("记录2");
    expect(pageCalls(b)).toHaveLength(2);
  });
});

describe("RecordsPage states and filter", () => {
  it("shows the empty state without a filter bar, and its button opens the editor with the AI panel", async () => {
    const b = bridge(() => ({ records: [], has_more: false }));
    b.answer("feishu_get_saved_user", null);
    renderPage();
    await screen.findByText("暂无运维记录");
    expect(document.querySelector(".kv-segmented")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "新建记录" }));
    expect(screen.getByText("AI 智能提取")).toBeInTheDocument();
    expect(screen.getByRole("heading", { name: "新建记录" })).toBeInTheDocument();
  });

  it("keeps the bar for an empty filter, and 查看全部 goes back to all", async () => {
    const b = bridge((args) =>
      args.statusFilter === "done" ? { records: [], has_more: false } : { records: many(2), has_more: false },
    );
    renderPage();
    await screen.findByText("记录1");
    const bar = document.querySelector(".kv-segmented") as HTMLElement;
    expect(within(bar).getAllByRole("radio").map((x) => x.textContent)).toEqual(["全部", "待处理", "已处理"]);
    // The current filter's button loads nothing.
    fireEvent.click(within(bar).getByRole("radio", { name: "全部" }));
    expect(pageCalls(b)).toHaveLength(1);
    fireEvent.click(within(bar).getByRole("radio", { name: "已处理" }));
    await screen.findByText("当前筛选下无记录");
    expect(document.querySelector(".kv-segmented-btn-active")?.textContent).toBe("已处理");
    fireEvent.click(screen.getByRole("button", { name: "查看全部" }));
    await screen.findByText("记录1");
    expect(document.querySelector(".kv-segmented-btn-active")?.textContent).toBe("全部");
    expect(pageCalls(b).map((a) => a.statusFilter)).toEqual(["all", "done", "all"]);
  });

  it("takes the arrow keys as a radio group: one tab stop, the next filter chosen and loaded", async () => {
    const b = bridge(() => ({ records: many(2), has_more: false }));
    renderPage();
    await screen.findByText("记录1");
    const group = screen.getByRole("radiogroup", { name: "状态筛选" });
    expect(within(group).getAllByRole("radio").map((r) => r.tabIndex)).toEqual([0, -1, -1]);
    const user = userEvent.setup();
    within(group).getByRole("radio", { name: "全部" }).focus();
    await user.keyboard("{ArrowRight}");
    expect(within(group).getByRole("radio", { name: "待处理" })).toHaveFocus();
    expect(within(group).getByRole("radio", { name: "待处理" })).toHaveAttribute("aria-checked", "true");
    await user.keyboard("{ArrowLeft}{ArrowLeft}");
    expect(within(group).getByRole("radio", { name: "已处理" })).toHaveFocus();
    await waitFor(() => expect(pageCalls(b).map((a) => a.statusFilter)).toEqual(["all", "pending", "all", "done"]));
  });

  it("shows the skeleton at every first-page load, also over a listed page", async () => {
    const second = deferred<OpsRecordPage>();
    bridge((args) => (args.statusFilter === "all" ? { records: many(2), has_more: false } : second.promise));
    renderPage();
    await screen.findByText("记录1");
    fireEvent.click(screen.getByRole("radio", { name: "待处理" }));
    expect(document.querySelector(".kv-records-skeleton")?.children).toHaveLength(5);
    expect(document.querySelector("table")).toBeNull();
    await act(async () => second.resolve({ records: [], has_more: false }));
    expect(screen.getByText("当前筛选下无记录")).toBeInTheDocument();
  });

  it.each([
    ["待回复", "待回复", "kv-status-pending"],
    ["处理中", "处理中", "kv-status-in-progress"],
    ["已完成", "已完成", "kv-status-done"],
    ["搁置", "搁置", "kv-status-pending"],
    ["", "待回复", "kv-status-pending"],
    ["关闭", "待回复", "kv-status-pending"],
  ])("shows status %j as the badge %s (%s)", async (status, label, className) => {
    bridge(() => ({ records: [rec(1, { status })], has_more: false }));
    renderPage();
    await screen.findByText("记录1");
    const badge = document.querySelector("tbody td span") as HTMLElement;
    expect(badge.textContent).toBe(label);
    expect(badge.className).toBe(className);
  });

  it("fills the unit, reporter, category and time cells", async () => {
    bridge(() => ({
      records: [
        rec(1, { unit_id: "u1", reporter: "张三", category: "网络", submitted_at: 1_735_660_800 }),
        rec(2, { unit_id: "u-gone", submitted_at: 0, created_at: 1_735_660_799 }),
        rec(3, { unit_id: "", submitted_at: 0, created_at: 0 }),
      ],
      has_more: false,
    }));
    renderPage();
    await screen.findByText("记录1");
    const cells = Array.from(document.querySelectorAll("tbody tr")).map((tr) =>
      Array.from(tr.querySelectorAll("td")).slice(2).map((td) => td.textContent),
    );
    expect(cells).toEqual([
      ["网络", "一号泵站", "张三", "2025-01-01 00:00"],
      ["", "-", "-", "2024-12-31 23:59"],
      ["", "-", "-", ""],
    ]);
    expect(document.querySelector("tbody .kv-pill")?.textContent).toBe("网络");
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("城北水厂");
  });

  it("keeps the title 项目 for an unknown project and still lists its records", async () => {
    const b = bridge(() => ({ records: [rec(1)], has_more: false }));
    renderPage("/project/p-unknown");
    await screen.findByText("记录1");
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("项目");
    expect(pageCalls(b)[0].projectId).toBe("p-unknown");
  });

  it("leads back to the projects and on to the batch import", async () => {
    bridge(() => ({ records: [], has_more: false }));
    renderPage();
    fireEvent.click(screen.getByRole("button", { name: "批量导入" }));
    expect(screen.getByTestId("batch").textContent).toBe("p1");
  });
});

describe("RecordsPage with the editor", () => {
  function editorBridge(rows: OpsRecord[], hasMore: boolean) {
    return bridge((args) => (args.offset === 0 ? { records: rows, has_more: hasMore } : { records: [], has_more: false }))
      .answer("feishu_get_saved_user", null)
      .answer("feishu_update_op_record", null);
  }

  it("steps over the loaded rows only, with a fresh editor for each record", async () => {
    editorBridge(many(3), true);
    renderPage();
    fireEvent.click(await screen.findByText("记录1"));
    const field = () => screen.getByLabelText("问题描述") as HTMLTextAreaElement;
    expect(screen.getByRole("button", { name: "上一条" })).toBeDisabled();
    fireEvent.change(field(), { target: { value: "未保存的修改" } });
    fireEvent.click(screen.getByRole("button", { name: "下一条" }));
    // the typed text is dropped only once the question is answered
    fireEvent.click(screen.getByRole("button", { name: "放弃" }));
    expect(field().value).toBe("记录2");
    fireEvent.click(screen.getByRole("button", { name: "下一条" }));
    expect(field().value).toBe("记录3");
    // The last loaded row has no next one, although more pages exist.
    expect(screen.getByRole("button", { name: "下一条" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "上一条" })).toBeEnabled();
    fireEvent.click(screen.getByRole("button", { name: "上一条" }));
    expect(field().value).toBe("记录2");
  });

  it("closes the editor after a save and loads the first page again", async () => {
    const b = editorBridge(many(3), false);
    renderPage();
    fireEvent.click(await screen.findByText("记录2"));
    // The editor's unit list has arrived.
    await act(async () => {});
    fireEvent.change(screen.getByLabelText("所属单位"), { target: { value: "一号泵站" } });
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await waitFor(() => expect(pageCalls(b)).toHaveLength(2));
    expect(pageCalls(b)[1]).toMatchObject({ offset: 0, statusFilter: "all" });
    expect(b.callsOf("feishu_update_op_record")[0]).toMatchObject({ recordId: "r2", unitId: "u1" });
  });

  it("shows the name of a unit the editor created in the saved record's row", async () => {
    let units = [{ record_id: "u1", name: "一号泵站", description: "" }];
    let rows = [rec(1)];
    const b = editorBridge([], false)
      .on("feishu_fetch_ops_records_page", () => ({ records: rows, has_more: false }))
      .on("feishu_fetch_units", () => units)
      .on("feishu_create_unit", (args) => {
        const unit = { record_id: "u2", name: String(args.name), description: "" };
        units = [...units, unit];
        return unit;
      })
      .on("feishu_update_op_record", (args) => {
        rows = [rec(1, { unit_id: String(args.unitId) })];
        return null;
      });
    renderPage();
    fireEvent.click(await screen.findByText("记录1"));
    await act(async () => {});
    fireEvent.change(screen.getByLabelText("所属单位"), { target: { value: "新建泵房" } });
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    const row = () => document.querySelector('tbody tr[data-record-id="r1"]');
    await waitFor(() => expect(row()).toHaveTextContent("新建泵房"));
    expect(b.callsOf("feishu_create_unit")).toHaveLength(1);
  });

  it("shows the transcript warning as a toast once the editor has closed", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const b = editorBridge([], false)
      .answer("ai_extract_op_record", {
        description: "二号泵异响", handling: "", status: "处理中", category: "操作",
        reporter: "张三", handler: "", unit_name: "一号泵站", submitted_at: "",
      })
      .fail("feishu_save_conversation", "请求失败: 超时")
      .on("feishu_create_op_record", () => rec(9));
    renderPage();
    fireEvent.click(await screen.findByRole("button", { name: "+ 新建记录" }));
    fireEvent.change(screen.getByPlaceholderText("将微信聊天记录粘贴到这里..."), { target: { value: "张三：二号泵异响" } });
    fireEvent.click(screen.getByRole("button", { name: "开始分析" }));
    await screen.findByLabelText("问题描述");
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(screen.getByRole("status").textContent).toBe(
      "✕ 对话原文保存失败：请求失败: 超时，记录已保存但未关联原文",
    );
    expect(b.callsOf("feishu_create_op_record")[0]).not.toHaveProperty("conversationId");
    expect(errors.mock.calls).toEqual([["保存对话原文失败:", "请求失败: 超时"]]);
  });
});

describe("RecordsPage empty views", () => {
  it.each([
    ["no record at all", "all", "暂无运维记录", ["新建记录"]],
    ["no record under the filter", "done", "当前筛选下无记录", ["查看全部"]],
    ["a failed load", "fail", "加载运维记录失败，请检查网络连接", ["重试"]],
  ])("shows an outline icon, a sentence and one button for %s", async (_, mode, sentence, buttons) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    bridge((args) => {
      if (mode === "fail") return Promise.reject("请求失败: offline");
      return args.statusFilter === "all" && mode !== "all"
        ? { records: many(1), has_more: false }
        : { records: [], has_more: false };
    });
    renderPage();
    if (mode === "done") {
      await screen.findByText("记录1");
      fireEvent.click(screen.getByRole("radio", { name: "已处理" }));
    }
    const text = await screen.findByText(sentence);
    const state = text.closest(".kv-empty-state") as HTMLElement;
    expect(state.querySelectorAll("svg")).toHaveLength(1);
    expect(state.querySelector("svg")?.getAttribute("fill")).toBe("none");
    expect(within(state).getAllByRole("button").map((b) => b.textContent)).toEqual(buttons);
  });
});

describe("RecordsPage rows by keyboard", () => {
  function keyBridge(rows: OpsRecord[]) {
    return bridge(pagesOf(rows)).answer("feishu_get_saved_user", null).answer("feishu_update_op_record", null);
  }
  const grid = () => screen.getByRole("grid", { name: "运维记录" });
  const tabStops = () => Array.from(grid().querySelectorAll("tbody tr")).filter((tr) => (tr as HTMLElement).tabIndex === 0);

  it("is one tab stop; the arrows, PageDown, Home and End move the focus, each row scrolled into view", async () => {
    const shown = vi.fn();
    Element.prototype.scrollIntoView = shown;
    keyBridge(many(25));
    renderPage();
    await screen.findByText("记录1");
    const user = userEvent.setup();
    expect(grid()).toHaveAttribute("aria-rowcount", "26");
    expect(tabStops().map((tr) => tr.getAttribute("data-record-id"))).toEqual(["r1"]);
    (tabStops()[0] as HTMLElement).focus();
    const focusedId = () => document.activeElement?.getAttribute("data-record-id");
    for (const [key, id] of [
      ["{ArrowDown}", "r2"],
      ["{ArrowDown}", "r3"],
      ["{ArrowUp}", "r2"],
      ["{PageDown}", "r12"],
      ["{End}", "r25"],
      ["{ArrowDown}", "r25"],
      ["{Home}", "r1"],
      ["{ArrowUp}", "r1"],
      ["{PageUp}", "r1"],
    ] as const) {
      await user.keyboard(key);
      expect(focusedId(), key).toBe(id);
    }
    expect(shown).toHaveBeenLastCalledWith({ block: "nearest" });
    await user.keyboard("{End}");
    // the tab stop moves with the focus, so Tab leaves the table and Shift+Tab comes back to the row
    expect(tabStops().map((tr) => tr.getAttribute("data-record-id"))).toEqual(["r25"]);
    delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
  });

  it.each([["{Enter}"], [" "]])("%s opens the row; the focus is back on its row when the editor closes", async (key) => {
    keyBridge(many(3));
    renderPage();
    await screen.findByText("记录1");
    const user = userEvent.setup();
    const row = (id: string) => document.querySelector(`tbody tr[data-record-id="${id}"]`) as HTMLElement;
    row("r1").focus();
    await user.keyboard("{ArrowDown}");
    await user.keyboard(key);
    expect(screen.getByRole("dialog")).toHaveTextContent("编辑记录");
    expect(screen.getByLabelText("问题描述")).toHaveValue("记录2");
    // stepped on to the next record: closing goes back to that one's row
    await user.click(screen.getByRole("button", { name: "下一条" }));
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(row("r3")).toHaveFocus();
  });

  it("after a save the row is focused once the list is drawn again", async () => {
    keyBridge([1, 2, 3].map((n) => rec(n, { unit_id: "u1" })));
    renderPage();
    await screen.findByText("记录1");
    const user = userEvent.setup();
    (document.querySelector('tbody tr[data-record-id="r2"]') as HTMLElement).focus();
    await user.keyboard("{Enter}");
    await waitFor(() => expect(screen.getByLabelText("所属单位")).toHaveValue("一号泵站"));
    await user.click(screen.getByRole("button", { name: "保存" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await waitFor(() => expect(document.activeElement?.getAttribute("data-record-id")).toBe("r2"));
  });

  it("going down past the last listed row loads the next page, as scrolling does", async () => {
    const b = keyBridge(many(45));
    renderPage();
    await screen.findByText("记录1");
    const user = userEvent.setup();
    expect(grid()).toHaveAttribute("aria-rowcount", "-1");
    (document.querySelector('tbody tr[data-record-id="r1"]') as HTMLElement).focus();
    await user.keyboard("{End}");
    expect(b.callsOf("feishu_fetch_ops_records_page")).toHaveLength(1);
    await user.keyboard("{ArrowDown}");
    await waitFor(() => expect(rowIds()).toHaveLength(45));
    expect(b.callsOf("feishu_fetch_ops_records_page").map((a) => a.offset)).toEqual([0, 30]);
    await user.keyboard("{ArrowDown}");
    expect(document.activeElement?.getAttribute("data-record-id")).toBe("r31");
  });
});
