import { act, renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { UnitRecord } from "../bridge";
import { deferred, FakeBridge, type Deferred } from "../test/fakeBridge";
import { useUnits } from "./useUnits";

const unit = (id: string, name = id): UnitRecord => ({ record_id: id, name, description: "" });

/** A bridge whose unit reads wait until the test answers them, in any order. */
function heldReads() {
  const reads: Deferred<UnitRecord[]>[] = [];
  const bridge = new FakeBridge()
    .on("feishu_fetch_units", () => {
      const read = deferred<UnitRecord[]>();
      reads.push(read);
      return read.promise;
    })
    .install();
  return { bridge, reads };
}

const names = (list: readonly UnitRecord[]) => list.map((u) => u.record_id);

describe("useUnits", () => {
  it("takes only the latest read: an earlier reply that answers later is dropped", async () => {
    const { reads } = heldReads();
    const { result } = renderHook(() => useUnits("p1"));
    act(() => void result.current.reload());
    expect(reads).toHaveLength(2);
    await act(async () => reads[1].resolve([unit("new")]));
    await act(async () => reads[0].resolve([unit("old")]));
    expect(names(result.current.list)).toEqual(["new"]);
    expect(names(result.current.latest())).toEqual(["new"]);
  });

  it("makes a save wait for the read under way, and reads again when the opening read failed", async () => {
    const { bridge, reads } = heldReads();
    const { result } = renderHook(() => useUnits("p1"));
    let ready = false;
    act(() => void result.current.ready().then(() => (ready = true)));
    await act(async () => reads[0].reject("请求失败: offline"));
    expect(ready).toBe(false);
    expect(bridge.callsOf("feishu_fetch_units")).toEqual([{ projectId: "p1" }, { projectId: "p1" }]);
    await act(async () => reads[1].resolve([unit("u1")]));
    expect(ready).toBe(true);
    expect(names(result.current.latest())).toEqual(["u1"]);
    // Once a list has arrived a save asks for nothing more.
    await act(() => result.current.ready());
    expect(reads).toHaveLength(2);
  });

  it("keeps a unit the screen created over reads that do not list it yet, once", async () => {
    const { reads } = heldReads();
    const { result } = renderHook(() => useUnits("p1"));
    await act(async () => reads[0].resolve([unit("u1")]));
    act(() => result.current.remember(unit("u9", "新泵房")));
    expect(names(result.current.list)).toEqual(["u1", "u9"]);
    act(() => void result.current.reload());
    await act(async () => reads[1].resolve([unit("u1")]));
    expect(names(result.current.list)).toEqual(["u1", "u9"]);
    act(() => void result.current.reload());
    await act(async () => reads[2].resolve([unit("u9", "新泵房"), unit("u1")]));
    expect(names(result.current.list)).toEqual(["u9", "u1"]);
  });

  it("shows no unit of the project left, and drops its late reply", async () => {
    const { bridge, reads } = heldReads();
    const { result, rerender } = renderHook(({ projectId }) => useUnits(projectId), {
      initialProps: { projectId: "p1" },
    });
    await act(async () => reads[0].resolve([unit("a1")]));
    act(() => void result.current.reload());
    rerender({ projectId: "p2" });
    expect(result.current.list).toEqual([]);
    expect(bridge.callsOf("feishu_fetch_units").map((a) => a.projectId)).toEqual(["p1", "p1", "p2"]);
    await act(async () => reads[1].resolve([unit("a2")]));
    expect(result.current.list).toEqual([]);
    await act(async () => reads[2].resolve([unit("b1")]));
    expect(names(result.current.list)).toEqual(["b1"]);
  });
});
