// A long list draws only the rows near the window (and the focused row): the keys, the editor's
// 上一条 / 下一条 and scrolling still reach every row, each drawn when it is needed.
import { act, configure, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { Route, Routes } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { OpsRecord } from "../bridge";
import { FakeBridge } from "../test/fakeBridge";
import { FakeIntersectionObserver as IO } from "../test/fakeIntersectionObserver";
import { makeOpsRecord, makeProject } from "../test/fixtures";
import { renderAt } from "../test/renderInRouter";
import { RecordsPage } from "./RecordsPage";

configure({ asyncUtilTimeout: 5000 });
vi.setConfig({ testTimeout: 30000 });

const ROWS = 5000;
const rows: OpsRecord[] = Array.from({ length: ROWS }, (_, i) =>
  makeOpsRecord({ record_id: `r${i + 1}`, description: `记录${i + 1}`, unit_id: "u1", submitted_at: 1_735_660_800 - i * 60 }),
);

function renderList() {
  let reads = 0;
  const bridge = new FakeBridge()
    .answer("feishu_fetch_projects", [makeProject({ record_id: "p1", name: "城北水厂" })])
    .answer("feishu_fetch_units", [{ record_id: "u1", name: "一号泵站", description: "" }])
    .answer("feishu_get_saved_user", null)
    .answer("feishu_update_op_record", null)
    // every record in one answer: the list as it stands after many pages; read again (after a
    // save), the first page only
    .on("feishu_fetch_ops_records_page", () =>
      ++reads === 1 ? { records: rows, has_more: false } : { records: rows.slice(0, 30), has_more: true },
    )
    .install();
  renderAt("/project/p1", (
    <Routes>
      <Route path="/project/:projectId" element={<RecordsPage />} />
    </Routes>
  ));
  return bridge;
}

const drawn = () => Array.from(document.querySelectorAll<HTMLTableRowElement>("tbody tr[data-record-id]"));
const row = (id: string) => document.querySelector<HTMLElement>(`tbody tr[data-record-id="${id}"]`);
const focused = () => document.activeElement?.getAttribute("aria-rowindex");

const shown = vi.fn();
beforeEach(() => {
  IO.install();
  shown.mockClear();
  Element.prototype.scrollIntoView = shown;
  vi.spyOn(window, "scrollTo").mockImplementation(() => {});
});
afterEach(() => {
  delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
  Object.defineProperty(window, "scrollY", { configurable: true, value: 0 });
});

describe("RecordsPage with 5,000 rows loaded", () => {
  it("holds only the rows near the window; the keys move to the right row, drawn and scrolled into view", async () => {
    renderList();
    await screen.findByText("记录1");
    const grid = screen.getByRole("grid", { name: "运维记录" });
    expect(grid).toHaveAttribute("aria-rowcount", String(ROWS + 1));
    expect(drawn().length).toBeGreaterThan(10);
    expect(drawn().length).toBeLessThanOrEqual(100);
    const user = userEvent.setup();
    row("r1")!.focus();

    // [key, aria-rowindex of the focused row after it]: the header is row 1
    for (const [key, index] of [
      ["{ArrowDown}", 3],
      ["{PageDown}", 13],
      ["{End}", ROWS + 1],
      ["{ArrowUp}", ROWS],
      ["{PageUp}", ROWS - 10],
      ["{Home}", 2],
      ["{End}", ROWS + 1],
    ] as const) {
      await user.keyboard(key);
      expect(focused(), key).toBe(String(index));
      expect(document.activeElement, key).toBe(row(`r${index - 1}`));
      expect(shown, key).toHaveBeenLastCalledWith({ block: "nearest" });
      expect(drawn().length, key).toBeLessThanOrEqual(100);
    }
    // one tab stop, wherever the focus went
    expect(drawn().filter((tr) => tr.tabIndex === 0)).toEqual([row(`r${ROWS}`)]);
  });

  it("the editor's 上一条 reaches a row not drawn; closing gives that row the focus", async () => {
    renderList();
    await screen.findByText("记录1");
    const user = userEvent.setup();
    row("r1")!.focus();
    await user.keyboard("{End}");
    await user.keyboard("{Enter}");
    expect(screen.getByLabelText("问题描述")).toHaveValue(`记录${ROWS}`);
    await user.click(screen.getByRole("button", { name: "上一条" }));
    await user.click(screen.getByRole("button", { name: "上一条" }));
    expect(screen.getByLabelText("问题描述")).toHaveValue(`记录${ROWS - 2}`);
    expect(row(`r${ROWS - 2}`)).toBeNull();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    await waitFor(() => expect(focused()).toBe(String(ROWS - 1)));
    expect(document.activeElement).toBe(row(`r${ROWS - 2}`));
  });

  // After a save the list is read again from its first page: the saved record's row takes the
  // focus when it is among the rows read, else the first row (not the row at the saved one's
  // old place, an unrelated record).
  it.each([
    { what: "far down (row 1,500)", moves: ["{PageDown}", 149, "{ArrowDown}", 9], saved: "r1500", focus: "r1" },
    { what: "in the first page (row 10)", moves: ["{ArrowDown}", 9], saved: "r10", focus: "r10" },
  ] as const)("after a save of a record $what the focus is on $focus", async ({ moves, saved, focus }) => {
    const bridge = renderList();
    await screen.findByText("记录1");
    const user = userEvent.setup();
    row("r1")!.focus();
    for (let i = 0; i < moves.length; i += 2) await user.keyboard((moves[i] as string).repeat(moves[i + 1] as number));
    expect(document.activeElement).toBe(row(saved));
    await user.keyboard("{Enter}");
    await waitFor(() => expect(screen.getByLabelText("所属单位")).toHaveValue("一号泵站"));
    await user.click(screen.getByRole("button", { name: "保存" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(bridge.callsOf("feishu_update_op_record")).toHaveLength(1);
    await waitFor(() => expect(drawn()).toHaveLength(30));
    await waitFor(() => expect(document.activeElement?.getAttribute("data-record-id")).toBe(focus));
  });

  it("scrolling the window draws the rows it brings into view in place of the first ones", async () => {
    renderList();
    await screen.findByText("记录1");
    await act(async () => {
      Object.defineProperty(window, "scrollY", { configurable: true, value: 42 * 2000 });
      window.dispatchEvent(new Event("scroll"));
    });
    await waitFor(() => expect(row("r2010")).not.toBeNull());
    // the first row stays, as the tab stop; the rows between it and the window are not drawn
    expect(row("r1")).toHaveAttribute("tabindex", "0");
    expect(row("r2")).toBeNull();
    expect(drawn().length).toBeLessThanOrEqual(100);
    // the spacer rows stand in for the rows not drawn, at their height
    const spacers = Array.from(document.querySelectorAll<HTMLElement>("tbody tr.kv-records-spacer"));
    expect(spacers).toHaveLength(2);
    expect(spacers.every((tr) => tr.getAttribute("aria-hidden") === "true")).toBe(true);
    const total = spacers.reduce((sum, tr) => sum + parseFloat(tr.style.height), 0);
    expect(total).toBe(42 * (ROWS - drawn().length));
  });
});
