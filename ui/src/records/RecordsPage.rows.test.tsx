// How much of the list a key move, the editor and a further page draw again: counted by the
// rows' time cells, which every drawn row formats once.
import { act, configure, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { Route, Routes } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { OpsRecord, OpsRecordPage } from "../bridge";
import { FakeBridge } from "../test/fakeBridge";
import { FakeIntersectionObserver as IO } from "../test/fakeIntersectionObserver";
import { makeOpsRecord, makeProject } from "../test/fixtures";
import { renderAt } from "../test/renderInRouter";
import { recordTimeText } from "./recordList";
import { RecordsPage } from "./RecordsPage";

vi.mock("./recordList", async (original) => {
  const real = await original<typeof import("./recordList")>();
  return { ...real, recordTimeText: vi.fn(real.recordTimeText) };
});

configure({ asyncUtilTimeout: 5000 });
vi.setConfig({ testTimeout: 30000 });

const drawnRows = vi.mocked(recordTimeText);

const rows = Array.from({ length: 90 }, (_, i) =>
  makeOpsRecord({ record_id: `r${i + 1}`, description: `记录${i + 1}`, unit_id: "u1", submitted_at: 1_735_660_800 - i * 60 }),
);

function renderList() {
  new FakeBridge()
    .answer("feishu_fetch_projects", [makeProject({ record_id: "p1", name: "城北水厂" })])
    .answer("feishu_fetch_units", [{ record_id: "u1", name: "一号泵站", description: "" }])
    .answer("feishu_get_saved_user", null)
    .on("feishu_fetch_ops_records_page", (args): OpsRecordPage => {
      const offset = Number(args.offset);
      const limit = Number(args.limit);
      return { records: rows.slice(offset, offset + limit), has_more: rows.length > offset + limit };
    })
    .install();
  renderAt("/project/p1", (
    <Routes>
      <Route path="/project/:projectId" element={<RecordsPage />} />
    </Routes>
  ));
}

const row = (id: string) => document.querySelector(`tbody tr[data-record-id="${id}"]`) as HTMLTableRowElement;
const rowCount = () => document.querySelectorAll("tbody tr[data-record-id]").length;
/** The records of the rows drawn since the last look. */
function drawnSince(): string[] {
  const ids = drawnRows.mock.calls.map(([r]) => (r as OpsRecord).record_id);
  drawnRows.mockClear();
  return ids;
}

beforeEach(() => {
  IO.install();
  Element.prototype.scrollIntoView = () => {};
  vi.spyOn(window, "scrollTo").mockImplementation(() => {});
});

// The list draws only the rows near the window: a window tall enough for every row of these
// short lists lets the cases read the whole list from the document.
const innerHeight = Object.getOwnPropertyDescriptor(window, "innerHeight");
beforeEach(() => Object.defineProperty(window, "innerHeight", { configurable: true, value: 4000 }));
afterEach(() => {
  if (innerHeight) Object.defineProperty(window, "innerHeight", innerHeight);
});

describe("RecordsPage draws again only the rows that change", () => {
  it("a key move draws the two rows whose tab stop moves; the editor opens and closes drawing none", async () => {
    renderList();
    await screen.findByText("记录1");
    await waitFor(() => expect(IO.live()).toHaveLength(1));
    await act(async () => IO.intersect());
    await waitFor(() => expect(rowCount()).toBe(60));
    // the unit names come in after the first rows: wait for them to be drawn
    await waitFor(() => expect(row("r60").cells[3].textContent).toBe("一号泵站"));
    const user = userEvent.setup();
    row("r1").focus();
    drawnSince();

    await user.keyboard("{ArrowDown}");
    expect(document.activeElement).toBe(row("r2"));
    expect(drawnSince().sort()).toEqual(["r1", "r2"]);
    await user.keyboard("{PageDown}");
    expect(document.activeElement).toBe(row("r12"));
    expect(drawnSince().sort()).toEqual(["r12", "r2"]);

    await user.keyboard("{Enter}");
    expect(screen.getByRole("dialog")).toHaveTextContent("编辑记录");
    await waitFor(() => expect(screen.getByLabelText("所属单位")).toHaveValue("一号泵站"));
    expect(drawnSince()).toEqual([]);
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(row("r12"));
    expect(drawnSince()).toEqual([]);

    // A further page draws its own rows only.
    await act(async () => IO.intersect());
    await waitFor(() => expect(rowCount()).toBe(90));
    expect(drawnSince()).toEqual(rows.slice(60).map((r) => r.record_id));
    // The roles, the one tab stop and the names hold as before.
    const grid = screen.getByRole("grid", { name: "运维记录" });
    expect(grid).toHaveAttribute("aria-rowcount", "91");
    expect(Array.from(grid.querySelectorAll("tbody tr")).filter((tr) => (tr as HTMLElement).tabIndex === 0)).toEqual([row("r12")]);
    expect(row("r90")).toHaveAttribute("aria-rowindex", "91");
  });
});
