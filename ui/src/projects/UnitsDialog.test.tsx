import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { UnitRecord } from "../bridge";
import { deferred, FakeBridge } from "../test/fakeBridge";
import { clickOverlay } from "../test/overlay";
import { UnitsDialog } from "./UnitsDialog";

const UNITS: UnitRecord[] = [
  { record_id: "u1", name: "一号楼", description: "" },
  { record_id: "u2", name: "二号楼", description: "" },
];

async function openDialog(bridge = new FakeBridge().answer("feishu_fetch_units", UNITS)) {
  bridge.install();
  const onClose = vi.fn();
  render(<UnitsDialog projectId="pa" projectName="甲项目" onClose={onClose} />);
  await screen.findByText("一号楼");
  return { onClose, user: userEvent.setup(), bridge };
}

const asking = () => screen.queryByText("放弃未保存的修改？") !== null;

const ways = {
  Escape: (user: ReturnType<typeof userEvent.setup>) => user.keyboard("{Escape}"),
  "the cross": (user: ReturnType<typeof userEvent.setup>) => user.click(screen.getByRole("button", { name: "关闭" })),
  "the dim area": async () => clickOverlay(),
};
const wayNames = Object.keys(ways) as (keyof typeof ways)[];

describe("UnitsDialog keeps what is typed", () => {
  it.each(wayNames)("%s closes at once with nothing typed", async (way) => {
    const { onClose, user } = await openDialog();
    await ways[way](user);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it.each(wayNames)("%s with a typed unit name asks; 放弃 closes", async (way) => {
    const { onClose, user } = await openDialog();
    await user.type(screen.getByPlaceholderText("新增单位名称"), "三号楼");
    await ways[way](user);
    expect(asking()).toBe(true);
    expect(onClose).not.toHaveBeenCalled();
    await user.click(screen.getByRole("button", { name: "继续编辑" }));
    expect(screen.getByPlaceholderText("新增单位名称")).toHaveValue("三号楼");
    await ways[way](user);
    await user.click(screen.getByRole("button", { name: "放弃" }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("asks for a changed rename, and closes at once for one left as it was", async () => {
    const { onClose, user } = await openDialog();
    await user.click(screen.getAllByRole("button", { name: "编辑" })[0]);
    expect(screen.getByLabelText("单位名称")).toHaveValue("一号楼");
    await user.click(screen.getByRole("button", { name: "关闭" }));
    expect(onClose).toHaveBeenCalledTimes(1);
    await user.click(screen.getAllByRole("button", { name: "编辑" })[0]);
    await user.type(screen.getByLabelText("单位名称"), "A");
    clickOverlay();
    expect(asking()).toBe(true);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("Escape in a changed rename asks before leaving it; 放弃 leaves the rename, not the dialog", async () => {
    const { onClose, user, bridge } = await openDialog();
    await user.click(screen.getAllByRole("button", { name: "编辑" })[1]);
    await user.keyboard("{Escape}");
    // unchanged: the rename ends at once
    expect(screen.queryByLabelText("单位名称")).toBeNull();
    await user.click(screen.getAllByRole("button", { name: "编辑" })[1]);
    await user.type(screen.getByLabelText("单位名称"), "B");
    await user.keyboard("{Escape}");
    expect(asking()).toBe(true);
    await user.keyboard("{Escape}");
    expect(screen.getByLabelText("单位名称")).toHaveValue("二号楼B");
    await user.keyboard("{Escape}");
    await user.click(screen.getByRole("button", { name: "放弃" }));
    expect(screen.queryByLabelText("单位名称")).toBeNull();
    expect(screen.getByRole("dialog")).toHaveTextContent("二号楼");
    expect(onClose).not.toHaveBeenCalled();
    expect(bridge.callsOf("feishu_update_unit")).toEqual([]);
  });

  it("another unit's 编辑 asks before dropping a changed rename; an unchanged one gives way at once", async () => {
    const { user, bridge } = await openDialog();
    // A typed new unit name is not the rename's: it asks for nothing here.
    await user.type(screen.getByPlaceholderText("新增单位名称"), "三号楼");
    await user.click(screen.getAllByRole("button", { name: "编辑" })[0]);
    // Left as it was: the other unit's rename opens at once.
    await user.click(screen.getByRole("button", { name: "编辑" }));
    expect(screen.getByLabelText("单位名称")).toHaveValue("二号楼");
    expect(asking()).toBe(false);
    await user.type(screen.getByLabelText("单位名称"), "B");
    await user.click(screen.getByRole("button", { name: "编辑" }));
    expect(asking()).toBe(true);
    await user.click(screen.getByRole("button", { name: "继续编辑" }));
    expect(screen.getByLabelText("单位名称")).toHaveValue("二号楼B");
    await user.click(screen.getByRole("button", { name: "编辑" }));
    await user.click(screen.getByRole("button", { name: "放弃" }));
    expect(screen.getByLabelText("单位名称")).toHaveValue("一号楼");
    expect(bridge.callsOf("feishu_update_unit")).toEqual([]);
  });

  it.each(wayNames)("%s does nothing while a rename is saved; a failed save keeps the typed name with its error", async (way) => {
    const save = deferred<UnitRecord>();
    const bridge = new FakeBridge().answer("feishu_fetch_units", UNITS).on("feishu_update_unit", () => save.promise);
    const { onClose, user } = await openDialog(bridge);
    await user.click(screen.getAllByRole("button", { name: "编辑" })[0]);
    await user.type(screen.getByLabelText("单位名称"), "A{Enter}");
    expect(screen.getByRole("button", { name: "保存中…" })).toBeDisabled();
    await ways[way](user);
    expect(onClose).not.toHaveBeenCalled();
    expect(asking()).toBe(false);
    await act(async () => save.reject("名称重复"));
    expect(screen.getByRole("dialog")).toHaveTextContent("名称重复");
    expect(screen.getByLabelText("单位名称")).toHaveValue("一号楼A");
  });

  it("still asks for a typed name after the list reloaded around it (a delete of another unit)", async () => {
    const reload = deferred<UnitRecord[]>();
    let loads = 0;
    const bridge = new FakeBridge()
      .on("feishu_fetch_units", () => (++loads === 1 ? UNITS : reload.promise))
      .answer("feishu_delete_unit", null);
    const { onClose, user } = await openDialog(bridge);
    await user.type(screen.getByPlaceholderText("新增单位名称"), "三号楼");
    fireEvent.click(screen.getAllByRole("button", { name: "删除" })[1]);
    await screen.findByText("加载中...");
    await act(async () => reload.resolve([UNITS[0]]));
    expect(screen.getByPlaceholderText("新增单位名称")).toHaveValue("三号楼");
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(asking()).toBe(true);
    expect(onClose).not.toHaveBeenCalled();
  });

  it("closes at once after the typed name was added", async () => {
    const bridge = new FakeBridge()
      .answer("feishu_fetch_units", UNITS)
      .answer("feishu_create_unit", { record_id: "u3", name: "三号楼", description: "" });
    const { onClose, user } = await openDialog(bridge);
    await user.type(screen.getByPlaceholderText("新增单位名称"), "三号楼{Enter}");
    expect(await screen.findByPlaceholderText("新增单位名称")).toHaveValue("");
    await user.keyboard("{Escape}");
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
