// Where the focus goes after 重试 of a failed next page: the footer holds it while the page is
// read, then the first row that page brought has it.
import { act, configure, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { Route, Routes } from "react-router-dom";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { OpsRecord, OpsRecordPage } from "../bridge";
import { deferred, FakeBridge } from "../test/fakeBridge";
import { FakeIntersectionObserver as IO } from "../test/fakeIntersectionObserver";
import { makeOpsRecord, makeProject } from "../test/fixtures";
import { renderAt } from "../test/renderInRouter";
import { RecordsPage } from "./RecordsPage";

configure({ asyncUtilTimeout: 5000 });
vi.setConfig({ testTimeout: 30000 });

const rows: OpsRecord[] = Array.from({ length: 40 }, (_, i) =>
  makeOpsRecord({ record_id: `r${i + 1}`, description: `记录${i + 1}`, submitted_at: 1_735_660_800 - i * 60 }),
);

beforeEach(() => {
  IO.install();
  // the list's window sets the page's scroll position, which the test document does not have
  vi.spyOn(window, "scrollTo").mockImplementation(() => {});
});

describe("RecordsPage focus after 重试 of a failed next page", () => {
  it.each([
    ["its first row when the page comes", true, "r31"],
    ["the new 重试 when it fails again", false, "加载失败，点击重试"],
  ])("the footer while it loads, then %s", async (_case, succeeds, expected) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    let second = deferred<OpsRecordPage>();
    let offset30 = 0;
    new FakeBridge()
      .answer("feishu_fetch_projects", [makeProject({ record_id: "p1", name: "城北水厂" })])
      .answer("feishu_fetch_units", [])
      .on("feishu_fetch_ops_records_page", (args) => {
        const offset = Number(args.offset);
        if (offset === 0) return { records: rows.slice(0, 30), has_more: true };
        offset30++;
        if (offset30 === 1) return Promise.reject("请求失败: 连接被重置");
        return second.promise;
      })
      .install();
    renderAt(
      "/project/p1",
      <Routes>
        <Route path="/project/:projectId" element={<RecordsPage />} />
      </Routes>,
    );
    await screen.findByText("记录1");
    await waitFor(() => expect(IO.live()).toHaveLength(1));
    await act(async () => IO.intersect());
    const retry = await screen.findByRole("button", { name: "加载失败，点击重试" });
    const user = userEvent.setup();
    retry.focus();
    await user.keyboard("{Enter}");
    const footer = document.querySelector(".kv-records-footer") as HTMLElement;
    await waitFor(() => expect(footer).toHaveFocus());
    await waitFor(() => expect(IO.live()).toHaveLength(1));
    await act(async () => IO.intersect());
    if (succeeds) await act(async () => second.resolve({ records: rows.slice(30), has_more: false }));
    else await act(async () => second.reject("请求失败: 连接被重置"));
    await waitFor(() => {
      const active = document.activeElement;
      expect(active?.getAttribute("data-record-id") ?? active?.textContent).toBe(expected);
    });
    second = deferred();
  });
});
