import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { ProjectSummary } from "../bridge";
import { deferred, FakeBridge, type Deferred } from "../test/fakeBridge";
import { makeProject } from "../test/fixtures";
import { useProjectList } from "./useProjectList";

describe("useProjectList", () => {
  it.each([
    ["answers", (read: Deferred<ProjectSummary[]>) => read.resolve([makeProject({ record_id: "old" })])],
    ["fails", (read: Deferred<ProjectSummary[]>) => read.reject("请求失败: timeout")],
  ])("shows the latest read when an earlier one %s after it", async (_, settleEarlier) => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const reads: Deferred<ProjectSummary[]>[] = [];
    new FakeBridge()
      .on("feishu_fetch_projects", () => {
        const read = deferred<ProjectSummary[]>();
        reads.push(read);
        return read.promise;
      })
      .install();
    const onError = vi.fn();
    const { result } = renderHook(() => useProjectList(onError));
    act(() => void result.current.reload());
    await act(async () => reads[1].resolve([makeProject({ record_id: "new" })]));
    expect(result.current.loading).toBe(false);
    await act(async () => settleEarlier(reads[0]));
    expect(result.current.projects.map((p) => p.record_id)).toEqual(["new"]);
    expect(result.current).toMatchObject({ loading: false, loadError: null });
    expect(onError).not.toHaveBeenCalled();
    expect(errors).not.toHaveBeenCalled();
  });
});
