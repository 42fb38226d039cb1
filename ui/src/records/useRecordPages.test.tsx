import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { OpsRecordPage } from "../bridge";
import { deferred, FakeBridge } from "../test/fakeBridge";
import { makeOpsRecord } from "../test/fixtures";
import { useRecordPages } from "./useRecordPages";

const rec = (n: number) => makeOpsRecord({ record_id: `r${n}`, description: `记录${n}` });
const many = (from: number, count: number) => Array.from({ length: count }, (_, i) => rec(from + i));

describe("useRecordPages", () => {
  it("asks for one further page when the end is reported twice before the next render", async () => {
    const further = deferred<OpsRecordPage>();
    const bridge = new FakeBridge()
      .on("feishu_fetch_ops_records_page", (args) =>
        args.offset === 0 ? { records: many(1, 30), has_more: true } : further.promise,
      )
      .install();
    const { result } = renderHook(() => useRecordPages("p1", () => {}));
    await act(async () => {});
    expect(result.current.records).toHaveLength(30);
    act(() => {
      void result.current.loadMore();
      void result.current.loadMore();
    });
    expect(bridge.callsOf("feishu_fetch_ops_records_page").map((a) => a.offset)).toEqual([0, 30]);
    await act(async () => further.resolve({ records: many(31, 5), has_more: false }));
    expect(result.current.records).toHaveLength(35);
    expect(result.current.hasMore).toBe(false);
  });

  it("drops a further page when a reload started after it, and tells each failed first page", async () => {
    const further = deferred<OpsRecordPage>();
    let firstPages = 0;
    const told: string[] = [];
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    new FakeBridge()
      .on("feishu_fetch_ops_records_page", (args) => {
        if (args.offset !== 0) return further.promise;
        return ++firstPages === 2 ? Promise.reject("请求失败: offline") : { records: many(1, 30), has_more: true };
      })
      .install();
    const { result } = renderHook(() => useRecordPages("p1", (text) => told.push(text)));
    await act(async () => {});
    act(() => void result.current.loadMore());
    await act(async () => {
      result.current.reload();
      await Promise.resolve();
    });
    expect(told).toEqual(["请求失败: offline"]);
    expect(errors.mock.calls).toEqual([["加载记录失败:", "请求失败: offline"]]);
    await act(async () => further.resolve({ records: many(31, 30), has_more: true }));
    expect(result.current.records).toHaveLength(30);
    expect(result.current.loadError).toBe("请求失败: offline");
  });
});
