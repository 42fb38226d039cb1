import { act, configure, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AiExtractedRecord, OpsRecord, UnitRecord } from "../bridge";
import { deferred, FakeBridge } from "../test/fakeBridge";
import { makeOpsRecord, makeUser } from "../test/fixtures";
import { restoreTimeZone, setTimeZone } from "../test/timeZone";
import { RecordEditor, type RecordEditorProps } from "./RecordEditor";
import { clickOverlay } from "../test/overlay";

// A loaded machine (a shared build host) can take several seconds to render a page of rows.
configure({ asyncUtilTimeout: 5000 });
vi.setConfig({ testTimeout: 30000 });

const UNITS: UnitRecord[] = [
  { record_id: "u1", name: "一号泵站", description: "" },
  { record_id: "u2", name: "二号泵站", description: "" },
  { record_id: "u3", name: "Pump A", description: "" },
];

function extracted(over: Partial<AiExtractedRecord> = {}): AiExtractedRecord {
  return {
    description: "二号泵异响",
    handling: "更换轴承",
    status: "处理中",
    category: "网络",
    reporter: "张三",
    handler: "李四",
    unit_name: "二号泵站",
    submitted_at: "2025-03-05T10:00",
    ...over,
  };
}

function stored(over: Partial<OpsRecord> = {}): OpsRecord {
  return makeOpsRecord({
    unit_id: "u1",
    description: "旧描述",
    handling: "旧处理",
    status: "已完成",
    category: "配置",
    reporter: "王五",
    handler: "赵六",
    submitted_at: 1_735_660_800,
    created_at: 1_735_660_000,
    ...over,
  });
}

function bridge(): FakeBridge {
  return new FakeBridge()
    .answer("feishu_fetch_units", UNITS)
    .answer("feishu_get_saved_user", makeUser({ name: "当前用户" }))
    .on("feishu_create_unit", (a) => ({ record_id: "u-new", name: a.name, description: "" }))
    .on("feishu_save_conversation", (a) => ({ record_id: "c-new", project_id: a.projectId, raw_text: a.rawText, created_at: 1 }))
    .on("feishu_create_op_record", () => stored({ record_id: "r-new" }))
    .answer("feishu_update_op_record", null)
    .answer("feishu_delete_op_record", null)
    .install();
}

function open(props: Partial<RecordEditorProps> = {}) {
  const onSaved = vi.fn();
  const onClose = vi.fn();
  render(<RecordEditor projectId="p1" onClose={onClose} onSaved={onSaved} {...props} />);
  return { onSaved, onClose };
}

/** Lets the loads on open answer. */
const settle = () => act(async () => {});

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const type = (label: string, value: string) => fireEvent.change(field(label), { target: { value } });
const press = (name: string) => fireEvent.click(screen.getByRole("button", { name }));
const switchBody = () =>
  fireEvent.click(document.querySelector(".kv-modal-header button.kv-btn") as HTMLElement);
const suggested = () =>
  Array.from(document.querySelectorAll(".kv-unit-suggestions li")).map((o) => o.textContent);
const writes = (b: FakeBridge) =>
  b.calls
    .map((c) => c.cmd)
    .filter((c) => /create|save_conversation|update|delete/.test(c));

beforeEach(() => setTimeZone("Asia/Shanghai"));
afterEach(() => restoreTimeZone());

describe("RecordEditor AI panel", () => {
  it("fills the non-empty extracted fields and shows the form with the transcript as source", async () => {
    const b = bridge();
    const extraction = deferred<AiExtractedRecord>();
    b.on("ai_extract_op_record", () => extraction.promise);
    open({ defaultAiOpen: true });
    await settle();
    expect(screen.getByRole("button", { name: "开始分析" })).toBeDisabled();
    const paste = screen.getByPlaceholderText("将微信聊天记录粘贴到这里...");
    fireEvent.change(paste, { target: { value: "  张三：二号泵异响\n李四：换了轴承  " } });
    press("开始分析");
    expect(screen.getByRole("button", { name: "分析中…" })).toBeDisabled();
    expect(paste).toBeDisabled();
    expect(b.callsOf("ai_extract_op_record")).toEqual([
      { projectId: "p1", rawText: "张三：二号泵异响\n李四：换了轴承" },
    ]);
    await act(async () => extraction.resolve(extracted({ handling: "", reporter: "" })));
    expect(field("问题描述").value).toBe("二号泵异响");
    expect(field("状态").value).toBe("处理中");
    expect(field("分类").value).toBe("网络");
    expect(field("处理人").value).toBe("李四");
    expect(field("所属单位").value).toBe("二号泵站");
    expect(field("提报时间").value).toBe("2025-03-05T10:00");
    // Empty extracted texts leave their fields as they were (the saved user's name stays out:
    // the extraction named a handler only after it was filled).
    expect(field("处理说明").value).toBe("");
    expect(field("提报人").value).toBe("");
    press("查看原文");
    expect(document.querySelector("pre")?.textContent).toBe("张三：二号泵异响\n李四：换了轴承");
    expect(screen.getByRole("button", { name: "收起原文" })).toBeInTheDocument();
    press("AI辅助录入");
    expect((screen.getByPlaceholderText("将微信聊天记录粘贴到这里...") as HTMLTextAreaElement).value).toBe("");
  });

  it("shows a failed extraction's error in the panel and, after the switch, in the form", async () => {
    const b = bridge().fail("ai_extract_op_record", "API Key 未配置，请在设置中完善 AI 配置");
    open({ defaultAiOpen: true });
    fireEvent.change(screen.getByPlaceholderText("将微信聊天记录粘贴到这里..."), { target: { value: "对话" } });
    press("开始分析");
    await settle();
    expect(screen.getByText("AI 智能提取")).toBeInTheDocument();
    expect(screen.getByText("API Key 未配置，请在设置中完善 AI 配置")).toHaveClass("kv-modal-error");
    switchBody(); // the header switch: keeps the paste text
    expect(screen.getByText("API Key 未配置，请在设置中完善 AI 配置")).toBeInTheDocument();
    press("AI辅助录入");
    expect((screen.getByPlaceholderText("将微信聊天记录粘贴到这里...") as HTMLTextAreaElement).value).toBe("对话");
    expect(b.callsOf("ai_extract_op_record")).toHaveLength(1);
  });

  it("empties the paste box through the panel's own 手工录入", async () => {
    bridge();
    open({ defaultAiOpen: true });
    fireEvent.change(screen.getByPlaceholderText("将微信聊天记录粘贴到这里..."), { target: { value: "对话" } });
    fireEvent.click(screen.getAllByRole("button", { name: "手工录入" })[1]);
    expect(screen.getByLabelText("问题描述")).toBeInTheDocument();
    press("AI辅助录入");
    expect((screen.getByPlaceholderText("将微信聊天记录粘贴到这里...") as HTMLTextAreaElement).value).toBe("");
  });
});

describe("RecordEditor save", () => {
  it.each([
    { description: "", unit: "一号泵站", error: "问题描述不能为空" },
    { description: "  ", unit: "", error: "问题描述不能为空" },
    { description: "泵异响", unit: "  ", error: "所属单位不能为空" },
  ])("refuses description $description and unit $unit with $error", async ({ description, unit, error }) => {
    const b = bridge();
    open({ initialValues: extracted({ description, unit_name: unit }) });
    await settle();
    press("保存");
    expect(screen.getByText(error)).toBeInTheDocument();
    expect(writes(b)).toEqual([]);
  });

  it("creates a new unit, then the conversation, then the record, with the values as sent", async () => {
    const b = bridge();
    const { onSaved } = open({ defaultAiOpen: true });
    await settle();
    fireEvent.change(screen.getByPlaceholderText("将微信聊天记录粘贴到这里..."), { target: { value: "  原始对话  " } });
    switchBody();
    type("问题描述", "  三号泵漏水 ");
    type("所属单位", " 三号泵站 ");
    type("提报人", " 张三 ");
    type("处理说明", " 已关阀 ");
    type("提报时间", "2025-01-01T08:00");
    press("保存");
    await waitFor(() => expect(onSaved).toHaveBeenCalledWith({ warning: null }));
    expect(writes(b)).toEqual(["feishu_create_unit", "feishu_save_conversation", "feishu_create_op_record"]);
    expect(b.callsOf("feishu_create_unit")).toEqual([{ projectId: "p1", name: "三号泵站", description: "" }]);
    expect(b.callsOf("feishu_save_conversation")).toEqual([{ projectId: "p1", rawText: "原始对话" }]);
    const create = b.callsOf("feishu_create_op_record")[0];
    expect(Object.keys(create)).toEqual([
      "projectId", "unitId", "description", "handling", "status", "category", "reporter", "handler",
      "submittedAt", "conversationId",
    ]);
    expect(create).toEqual({
      projectId: "p1",
      unitId: "u-new",
      description: "三号泵漏水",
      handling: "已关阀",
      status: "待回复",
      category: "操作",
      reporter: "张三",
      handler: "当前用户",
      submittedAt: 1_735_689_600, // 2025-01-01 08:00 in UTC+8
      conversationId: "c-new",
    });
  });

  it.each([" 一号泵站 ", "一号泵站"])("uses the listed unit for %j and creates none", async (unit) => {
    const b = bridge();
    open({ initialValues: extracted({ unit_name: unit }) });
    await settle();
    press("保存");
    await waitFor(() => expect(b.callsOf("feishu_create_op_record")).toHaveLength(1));
    expect(b.callsOf("feishu_create_unit")).toEqual([]);
    expect(b.callsOf("feishu_create_op_record")[0].unitId).toBe("u1");
  });

  it("leaves the conversationId key out when there is no transcript, and saves a cleared time as now", async () => {
    const b = bridge();
    const before = Math.floor(Date.now() / 1000);
    open();
    await settle();
    type("问题描述", "手工记录");
    type("所属单位", "一号泵站");
    type("提报时间", "");
    press("保存");
    await waitFor(() => expect(b.callsOf("feishu_create_op_record")).toHaveLength(1));
    const create = b.callsOf("feishu_create_op_record")[0];
    expect(create).not.toHaveProperty("conversationId");
    expect(create.submittedAt).toBeGreaterThanOrEqual(before);
    expect(create.submittedAt).toBeLessThanOrEqual(Math.floor(Date.now() / 1000));
    expect(b.callsOf("feishu_save_conversation")).toEqual([]);
  });

  it("shows the transcript warning while the record is created, and hands it to the parent", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const b = bridge().fail("feishu_save_conversation", "请求失败: 超时");
    const create = deferred<OpsRecord>();
    b.on("feishu_create_op_record", () => create.promise);
    const { onSaved } = open({ initialValues: extracted({ unit_name: "一号泵站" }), defaultSourceText: "对话原文" });
    await settle();
    press("保存");
    const warning = "对话原文保存失败：请求失败: 超时，记录已保存但未关联原文";
    await screen.findByText(warning);
    expect(errors).toHaveBeenCalledWith("保存对话原文失败:", "请求失败: 超时");
    expect(b.callsOf("feishu_create_op_record")[0]).not.toHaveProperty("conversationId");
    expect(onSaved).not.toHaveBeenCalled();
    await act(async () => create.resolve(stored()));
    expect(onSaved).toHaveBeenCalledWith({ warning });
  });

  it("reuses the created unit and the stored conversation when retried after a failed create", async () => {
    const b = bridge();
    let failCreate = true;
    b.on("feishu_create_op_record", () =>
      failCreate ? Promise.reject("Supabase API 错误 500 Internal Server Error: down") : stored(),
    );
    const { onSaved } = open({ initialValues: extracted({ unit_name: "新单位" }), defaultSourceText: "对话原文" });
    await settle();
    press("保存");
    await screen.findByText("Supabase API 错误 500 Internal Server Error: down");
    expect(onSaved).not.toHaveBeenCalled();
    expect(field("问题描述").value).toBe("二号泵异响");
    failCreate = false;
    press("保存");
    await waitFor(() => expect(onSaved).toHaveBeenCalledWith({ warning: null }));
    expect(b.callsOf("feishu_create_unit")).toHaveLength(1);
    expect(b.callsOf("feishu_save_conversation")).toHaveLength(1);
    const [first, second] = b.callsOf("feishu_create_op_record");
    expect(second).toEqual(first);
    expect(second).toMatchObject({ unitId: "u-new", conversationId: "c-new" });
    // The created unit is offered like the loaded ones.
    fireEvent.focus(field("所属单位"));
    type("所属单位", "新");
    expect(suggested()).toEqual(["新单位"]);
  });

  it("retries a transcript save that failed, once the record call failed too", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const b = bridge();
    let round = 0;
    b.on("feishu_save_conversation", () => (round === 0 ? Promise.reject("超时") : { record_id: "c2", project_id: "p1", raw_text: "", created_at: 0 }));
    b.on("feishu_create_op_record", () => (round === 0 ? Promise.reject("创建失败") : stored()));
    const { onSaved } = open({ initialValues: extracted({ unit_name: "一号泵站" }), defaultSourceText: "对话" });
    await settle();
    press("保存");
    await screen.findByText("创建失败");
    round = 1;
    press("保存");
    await waitFor(() => expect(onSaved).toHaveBeenCalledWith({ warning: null }));
    expect(b.callsOf("feishu_create_op_record")[1].conversationId).toBe("c2");
    // The failed transcript save is logged once; the record's own failure is shown, not logged.
    expect(errors.mock.calls).toEqual([["保存对话原文失败:", "超时"]]);
  });

  it.each(["明天上午十点", "2025-13-45T99:99", "sometime"])(
    "reports the unreadable time %j before anything is written",
    async (time) => {
      const b = bridge().answer("ai_extract_op_record", extracted({ unit_name: "新单位", submitted_at: time }));
      const { onSaved } = open({ defaultAiOpen: true });
      await settle();
      fireEvent.change(screen.getByPlaceholderText("将微信聊天记录粘贴到这里..."), { target: { value: "对话" } });
      press("开始分析");
      await screen.findByLabelText("问题描述");
      press("保存");
      expect(screen.getByText(`提报时间无法识别：「${time}」，请重新选择提报时间`)).toBeInTheDocument();
      expect(writes(b)).toEqual([]);
      expect(onSaved).not.toHaveBeenCalled();
    },
  );

  it("asks the parent for the conversation in new mode, and counts its failure as a failed transcript save", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const b = bridge();
    const onNeedConversation = vi.fn().mockRejectedValueOnce("保存失败").mockResolvedValueOnce("c-batch");
    b.on("feishu_create_op_record", () => Promise.reject("创建失败"));
    const { onSaved } = open({
      initialValues: extracted({ unit_name: "一号泵站" }),
      defaultSourceText: "  批量对话  ",
      onNeedConversation,
    });
    await settle();
    press("保存");
    await screen.findByText("对话原文保存失败：保存失败，记录已保存但未关联原文");
    b.on("feishu_create_op_record", () => stored());
    press("保存");
    await waitFor(() => expect(onSaved).toHaveBeenCalledTimes(1));
    expect(onNeedConversation.mock.calls).toEqual([["批量对话"], ["批量对话"]]);
    expect(b.callsOf("feishu_save_conversation")).toEqual([]);
    expect(b.callsOf("feishu_create_op_record")[1].conversationId).toBe("c-batch");
    expect(errors.mock.calls).toEqual([["保存对话原文失败:", "保存失败"]]);
  });

  it("disables the form and its closing while saving; onSaved follows", async () => {
    const b = bridge();
    const create = deferred<OpsRecord>();
    b.on("feishu_create_op_record", () => create.promise);
    const { onSaved, onClose } = open({ initialValues: extracted({ unit_name: "一号泵站" }) });
    await settle();
    press("保存");
    await screen.findByRole("button", { name: "保存中…" });
    for (const label of ["问题描述", "状态", "分类", "提报人", "处理人", "所属单位", "提报时间", "处理说明"]) {
      expect(field(label)).toBeDisabled();
    }
    expect(screen.getByRole("button", { name: "取消" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "关闭" })).toHaveAttribute("aria-disabled", "true");
    clickOverlay();
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => create.resolve(stored()));
    expect(onSaved).toHaveBeenCalledTimes(1);
  });
});

describe("RecordEditor edit mode", () => {
  it("fills the unit once the list arrives, shows the stored transcript and sends the update", async () => {
    const b = bridge().answer("feishu_fetch_conversation", {
      record_id: "c9", project_id: "p1", raw_text: "存档的对话", created_at: 0,
    });
    const { onSaved } = open({ record: stored({ conversation_id: "c9" }) });
    expect(screen.getByRole("heading", { name: "编辑记录" })).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "AI辅助录入" })).toBeNull();
    expect(field("所属单位").value).toBe("");
    press("查看原文");
    expect(document.querySelector("pre")?.textContent).toBe("加载中…");
    await settle();
    expect(field("所属单位").value).toBe("一号泵站");
    expect(document.querySelector("pre")?.textContent).toBe("存档的对话");
    expect(field("提报时间").value).toBe("2025-01-01T00:00");
    expect(b.callsOf("feishu_fetch_conversation")).toEqual([{ conversationId: "c9" }]);
    expect(b.callsOf("feishu_get_saved_user")).toEqual([]);
    press("保存");
    await waitFor(() => expect(onSaved).toHaveBeenCalledWith({ warning: null }));
    expect(b.callsOf("feishu_update_op_record")).toEqual([
      {
        recordId: "r1",
        unitId: "u1",
        description: "旧描述",
        handling: "旧处理",
        status: "已完成",
        category: "配置",
        reporter: "王五",
        handler: "赵六",
        submittedAt: 1_735_660_800,
        conversationId: "c9",
      },
    ]);
    expect(b.callsOf("feishu_save_conversation")).toEqual([]);
  });

  it("sends no conversationId for a record without a link, and keeps an unknown category", async () => {
    const b = bridge();
    open({ record: stored({ category: "杂项", status: "关闭" }) });
    await settle();
    expect(field("分类").value).toBe("杂项");
    press("保存");
    await waitFor(() => expect(b.callsOf("feishu_update_op_record")).toHaveLength(1));
    const update = b.callsOf("feishu_update_op_record")[0];
    expect(update).not.toHaveProperty("conversationId");
    expect(update).toMatchObject({ category: "杂项", status: "关闭" });
  });

  it("shows the stored 其它 as 未知 and saves a chosen 缺陷", async () => {
    const b = bridge();
    open({ record: stored({ category: "其它" }) });
    await settle();
    const select = field("分类") as unknown as HTMLSelectElement;
    expect(select.selectedOptions[0].textContent).toBe("未知");
    expect(Array.from(select.options).map((o) => o.textContent)).toEqual([
      "未知", "操作", "配置", "数据", "业务", "需求", "体验", "网络", "缺陷",
    ]);
    fireEvent.change(select, { target: { value: "缺陷" } });
    press("保存");
    await waitFor(() => expect(b.callsOf("feishu_update_op_record")).toHaveLength(1));
    expect(b.callsOf("feishu_update_op_record")[0].category).toBe("缺陷");
  });

  it("asks for a unit when the record's unit is gone, and opens a time of 0 with now", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2026-06-01T04:05:00Z"));
    try {
      const b = bridge();
      open({ record: stored({ unit_id: "u-gone", submitted_at: 0 }) });
      await settle();
      expect(field("所属单位").value).toBe("");
      expect(field("提报时间").value).toBe("2026-06-01T12:05");
      press("保存");
      expect(screen.getByText("所属单位不能为空")).toBeInTheDocument();
      expect(writes(b)).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    { mode: "edit", props: { record: stored() } },
    { mode: "new", props: {} },
  ])("reads the units again at save when they failed to load on open ($mode)", async ({ props }) => {
    const b = bridge();
    let loads = 0;
    b.on("feishu_fetch_units", () => (++loads === 1 ? Promise.reject("Supabase API 错误 503: busy") : UNITS));
    const { onSaved } = open(props);
    await settle();
    type("问题描述", "泵房漏水");
    type("所属单位", " 一号泵站 ");
    press("保存");
    await waitFor(() => expect(onSaved).toHaveBeenCalledWith({ warning: null }));
    expect(loads).toBe(2);
    expect(b.callsOf("feishu_create_unit")).toEqual([]);
    const written = [...b.callsOf("feishu_update_op_record"), ...b.callsOf("feishu_create_op_record")];
    expect(written.map((w) => w.unitId)).toEqual(["u1"]);
  });

  it("deletes at once and reports a failed delete in the error line", async () => {
    const b = bridge();
    const { onSaved } = open({ record: stored() });
    press("删除");
    expect(b.callsOf("feishu_delete_op_record")).toEqual([{ recordId: "r1" }]);
    await waitFor(() => expect(onSaved).toHaveBeenCalledWith({ warning: null }));
    b.fail("feishu_delete_op_record", "Supabase API 错误 403 Forbidden: denied");
    onSaved.mockClear();
    press("删除");
    await screen.findByText("Supabase API 错误 403 Forbidden: denied");
    expect(onSaved).not.toHaveBeenCalled();
  });
});

describe("RecordEditor open loads and unit suggestions", () => {
  it.each([
    { initial: undefined, handler: "当前用户", asked: 1 },
    { initial: extracted({ handler: "" }), handler: "当前用户", asked: 1 },
    { initial: extracted({ handler: "李四" }), handler: "李四", asked: 0 },
  ])("fills the handler from the saved user unless extracted ($handler)", async ({ initial, handler, asked }) => {
    const b = bridge();
    open({ initialValues: initial });
    await settle();
    expect(field("处理人").value).toBe(handler);
    expect(b.callsOf("feishu_get_saved_user")).toHaveLength(asked);
  });

  it.each([
    { mode: "new", props: {}, label: "处理人", typed: "王工", late: "feishu_get_saved_user" },
    { mode: "edit", props: { record: stored() }, label: "所属单位", typed: "二号泵站", late: "feishu_fetch_units" },
  ])("keeps what was typed before a late load arrives ($mode mode, $label)", async ({ props, label, typed, late }) => {
    const b = bridge();
    const answer = deferred<unknown>();
    const value = late === "feishu_get_saved_user" ? makeUser({ name: "当前用户" }) : [{ record_id: "u1", name: "一号泵站", description: "" }];
    b.on(late, () => answer.promise);
    open(props);
    type(label, typed);
    await act(async () => answer.resolve(value));
    expect(field(label).value).toBe(typed);
  });

  it.each([
    { initial: "2025-03-05T10:00:00+08:00", shown: "2025-03-05T10:00" },
    { initial: "2025-03-05T02:00:00Z", shown: "2025-03-05T10:00" },
    { initial: "不是时间", shown: "2026-06-01T12:05" },
    { initial: "", shown: "2026-06-01T12:05" },
  ])("opens the prefilled time $initial as $shown", async ({ initial, shown }) => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2026-06-01T04:05:00Z"));
    try {
      bridge();
      open({ initialValues: extracted({ submitted_at: initial }) });
      expect(field("提报时间").value).toBe(shown);
    } finally {
      vi.useRealTimers();
    }
  });

  it("offers units by case-sensitive substring, picks on mousedown, closes on a press outside", async () => {
    bridge();
    open();
    await settle();
    const unit = field("所属单位");
    const offered = suggested;
    expect(offered()).toEqual([]);
    fireEvent.focus(unit);
    expect(offered()).toEqual(["一号泵站", "二号泵站", "Pump A"]);
    type("所属单位", "泵站");
    expect(offered()).toEqual(["一号泵站", "二号泵站"]);
    type("所属单位", "pump");
    expect(offered()).toEqual([]);
    type("所属单位", "Pump");
    expect(offered()).toEqual(["Pump A"]);
    type("所属单位", "Pump A");
    expect(offered()).toEqual([]);
    type("所属单位", "号");
    fireEvent.mouseDown(screen.getByText("二号泵站", { selector: ".kv-unit-suggestions li" }));
    expect(unit.value).toBe("二号泵站");
    expect(offered()).toEqual([]);
    type("所属单位", "");
    expect(offered()).toHaveLength(3);
    fireEvent.mouseDown(screen.getByLabelText("问题描述"));
    expect(offered()).toEqual([]);
  });
});

describe("RecordEditor error line in view", () => {
  /** The error line shown, and whether it is in the footer rather than the scrolling body. */
  function errorPlace() {
    const line = document.querySelector(".kv-modal-error");
    return {
      text: line?.textContent,
      inFooter: line?.closest(".kv-modal-footer") !== null,
      inBody: line?.closest(".kv-modal-body") !== null,
    };
  }

  it.each([
    [
      "a new record after AI extraction",
      async (b: FakeBridge) => {
        b.answer("ai_extract_op_record", extracted()).fail("feishu_create_op_record", "Supabase API 错误 503: maintenance");
        open({ defaultAiOpen: true });
        await settle();
        fireEvent.change(screen.getByPlaceholderText("将微信聊天记录粘贴到这里..."), { target: { value: "对话" } });
        press("开始分析");
        await screen.findByLabelText("问题描述");
      },
      "Supabase API 错误 503: maintenance",
    ],
    [
      "the editor of a batch card",
      async (b: FakeBridge) => {
        b.fail("feishu_create_op_record", "Supabase API 错误 503: maintenance");
        open({ initialValues: extracted(), defaultSourceText: "对话", onNeedConversation: async () => "c1" });
        await settle();
      },
      "Supabase API 错误 503: maintenance",
    ],
    [
      "a record with a stored transcript",
      async (b: FakeBridge) => {
        b.answer("feishu_fetch_conversation", { record_id: "c1", project_id: "p1", raw_text: "原文", created_at: 1 })
          .fail("feishu_update_op_record", "Supabase API 错误 503: maintenance");
        open({ record: stored({ conversation_id: "c1" }) });
        await settle();
        press("查看原文");
      },
      "Supabase API 错误 503: maintenance",
    ],
    [
      "an extracted time that cannot be read",
      async (b: FakeBridge) => {
        b.answer("ai_extract_op_record", extracted({ submitted_at: "下周二" }));
        open({ defaultAiOpen: true });
        await settle();
        fireEvent.change(screen.getByPlaceholderText("将微信聊天记录粘贴到这里..."), { target: { value: "对话" } });
        press("开始分析");
        await screen.findByLabelText("问题描述");
      },
      "提报时间无法识别：「下周二」，请重新选择提报时间",
    ],
  ])("shows a failed save beside the footer's buttons: %s", async (_, arrange, text) => {
    const b = bridge();
    await arrange(b);
    await act(async () => press("保存"));
    expect(errorPlace()).toEqual({ text, inFooter: true, inBody: false });
    expect(screen.getByRole("button", { name: "保存" })).toBeEnabled();
  });

  it("keeps the warning line beside the buttons while the record is created", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const b = bridge().fail("feishu_save_conversation", "请求失败: reset");
    const created = deferred<OpsRecord>();
    b.on("feishu_create_op_record", () => created.promise);
    open({ defaultSourceText: "原文" });
    await settle();
    type("问题描述", "描述");
    type("所属单位", "一号泵站");
    await act(async () => press("保存"));
    expect(document.querySelector(".kv-record-warning")?.closest(".kv-modal-footer")).not.toBeNull();
    await act(async () => created.resolve(stored()));
  });
});

describe("RecordEditor labels", () => {
  it("gives every label of the form the same place: first in its field's box", async () => {
    bridge();
    open({ record: stored({ conversation_id: "" }) });
    await settle();
    const labels = Array.from(document.querySelectorAll<HTMLElement>(".kv-modal-body .kv-modal-label"));
    expect(labels.map((l) => l.textContent)).toEqual([
      "问题描述",
      "状态",
      "分类",
      "提报人",
      "处理人",
      "所属单位",
      "提报时间",
      "处理说明",
    ]);
    expect(labels.filter((l) => l.previousElementSibling !== null).map((l) => l.textContent)).toEqual([]);
  });
});

describe("RecordEditor extracted times", () => {
  afterEach(() => restoreTimeZone());

  it.each([
    // zone, extracted text, what the field holds
    ["Asia/Shanghai", "2026-11-20T09:30:00+08:00", "2026-11-20T09:30"],
    ["Europe/Berlin", "2026-11-20T09:30:00+08:00", "2026-11-20T02:30"],
    ["America/New_York", "2026-11-20T01:30:00Z", "2026-11-19T20:30"],
    ["Europe/Berlin", "2026-11-20", "2026-11-20T01:00"],
    ["America/New_York", "2026-11-20", "2026-11-19T19:00"],
    ["Europe/Berlin", "2026-11-20T09:30", "2026-11-20T09:30"],
    ["Europe/Berlin", "2026-11-20T09:30:45", "2026-11-20T09:30"],
  ])("in %s puts %j into the time field as %j", async (zone, text, shown) => {
    setTimeZone(zone);
    bridge().answer("ai_extract_op_record", extracted({ submitted_at: text }));
    open({ defaultAiOpen: true });
    await settle();
    fireEvent.change(screen.getByPlaceholderText("将微信聊天记录粘贴到这里..."), { target: { value: "对话" } });
    press("开始分析");
    await screen.findByLabelText("问题描述");
    expect(field("提报时间").value).toBe(shown);
  });

  it("saves the instant the field shows for a time with an offset", async () => {
    setTimeZone("Europe/Berlin");
    const b = bridge().answer("ai_extract_op_record", extracted({ submitted_at: "2026-11-20T09:30:00+08:00" }));
    open({ defaultAiOpen: true });
    await settle();
    fireEvent.change(screen.getByPlaceholderText("将微信聊天记录粘贴到这里..."), { target: { value: "对话" } });
    press("开始分析");
    await screen.findByLabelText("问题描述");
    await act(async () => press("保存"));
    expect(b.callsOf("feishu_create_op_record")[0].submittedAt).toBe(Date.parse("2026-11-20T01:30:00Z") / 1000);
  });
});

describe("RecordEditor unit suggestions over the dialog", () => {
  const MANY: UnitRecord[] = Array.from({ length: 17 }, (_, i) => ({
    record_id: `m${i}`,
    name: `${i + 1} 号泵站`,
    description: "",
  }));

  it("lists the units outside the dialog's scroll box, at most 180 px tall", async () => {
    bridge().answer("feishu_fetch_units", MANY);
    open();
    await settle();
    fireEvent.focus(field("所属单位"));
    const list = document.querySelector<HTMLElement>(".kv-unit-suggestions");
    expect(list).not.toBeNull();
    expect(list?.closest(".kv-modal-body")).toBeNull();
    expect(list?.closest(".kv-modal-overlay")).toBeNull();
    expect(list?.style.position).toBe("fixed");
    expect(list?.style.maxHeight).toBe("180px");
    expect(list?.style.overflowY).toBe("auto");
    expect(suggested()).toHaveLength(17);
    // a press on a suggestion still takes it, and does not reach the overlay
    const { onClose } = { onClose: vi.fn() };
    fireEvent.mouseDown(screen.getByText("17 号泵站"));
    expect(field("所属单位").value).toBe("17 号泵站");
    expect(suggested()).toEqual([]);
    expect(onClose).not.toHaveBeenCalled();
  });

  it.each([
    // input top and bottom, window height: where the list stands and how tall it may be
    ["under the input when there is room", 100, 140, 700, { top: "144px", bottom: "", maxHeight: "180px" }],
    ["under the input, shorter, when below is the larger side", 100, 140, 300, { top: "144px", bottom: "", maxHeight: "148px" }],
    ["over the input when below is too small", 560, 600, 700, { top: "", bottom: "144px", maxHeight: "180px" }],
  ])("stands %s", async (_, top, bottom, height, expected) => {
    bridge();
    open();
    await settle();
    const input = field("所属单位");
    vi.spyOn(input, "getBoundingClientRect").mockReturnValue({
      top, bottom, left: 20, right: 260, width: 240, height: bottom - top, x: 20, y: top, toJSON: () => ({}),
    } as DOMRect);
    vi.spyOn(window, "innerHeight", "get").mockReturnValue(height);
    fireEvent.focus(input);
    const list = document.querySelector<HTMLElement>(".kv-unit-suggestions")!;
    expect({ top: list.style.top, bottom: list.style.bottom, maxHeight: list.style.maxHeight }).toEqual(expected);
    expect([list.style.left, list.style.width]).toEqual(["20px", "240px"]);
  });
});

describe("RecordEditor by keyboard", () => {
  it.each([
    ["a new record on its AI panel", { defaultAiOpen: true }, "将微信聊天记录粘贴到这里..."],
    ["a new record on its form", {}, "输入问题描述"],
    ["a stored record", { record: stored() }, "输入问题描述"],
  ] as const)("%s opens with the focus in its first field", async (_, props, placeholder) => {
    bridge();
    open(props);
    expect(screen.getByPlaceholderText(placeholder)).toHaveFocus();
    await act(async () => {});
  });

  it("an open unit list takes the first Escape, the dialog the next", async () => {
    bridge();
    const { onClose } = open({ record: stored() });
    const user = userEvent.setup();
    const unit = screen.getByPlaceholderText("输入或选择单位");
    await waitFor(() => expect(unit).toHaveValue("一号泵站"));
    await user.clear(unit);
    expect(document.querySelector(".kv-unit-suggestions")).not.toBeNull();
    await user.keyboard("{Escape}");
    expect(document.querySelector(".kv-unit-suggestions")).toBeNull();
    expect(screen.queryByRole("alertdialog")).toBeNull();
    await user.keyboard("{Escape}");
    expect(screen.getByRole("alertdialog", { name: "放弃未保存的修改？" })).toBeInTheDocument();
    expect(onClose).not.toHaveBeenCalled();
  });

  it.each([
    ["Escape", () => userEvent.keyboard("{Escape}")],
    ["the cross", () => userEvent.click(screen.getByRole("button", { name: "关闭" }))],
    ["the overlay", async () => clickOverlay()],
  ] as const)("%s does nothing while a save runs: a failed save leaves the typed record with its error", async (_, close) => {
    const save = deferred<null>();
    bridge().on("feishu_update_op_record", () => save.promise);
    const { onClose, onSaved } = open({ record: stored() });
    const user = userEvent.setup();
    await waitFor(() => expect(field("所属单位")).toHaveValue("一号泵站"));
    await user.clear(field("问题描述"));
    await user.type(field("问题描述"), "改过的描述");
    await user.click(screen.getByRole("button", { name: "保存" }));
    expect(screen.getByRole("button", { name: "保存中…" })).toBeDisabled();
    await close();
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => save.reject("网络错误"));
    expect(screen.getByRole("alert")).toHaveTextContent("网络错误");
    expect(field("问题描述")).toHaveValue("改过的描述");
    expect(onSaved).not.toHaveBeenCalled();
    // The work is still the user's: closing now asks before dropping it.
    await close();
    expect(screen.getByRole("alertdialog", { name: "放弃未保存的修改？" })).toBeInTheDocument();
    expect(onClose).not.toHaveBeenCalled();
  });

  it.each([
    ["Enter in 提报人", "提报人", "{Enter}"],
    ["Enter in 处理人", "处理人", "{Enter}"],
    ["Enter in the unit field", "所属单位", "{Enter}"],
    ["Ctrl+Enter in 问题描述", "问题描述", "{Control>}{Enter}{/Control}"],
    ["Ctrl+Enter in 处理说明", "处理说明", "{Control>}{Enter}{/Control}"],
    ["Ctrl+Enter on a select", "状态", "{Control>}{Enter}{/Control}"],
  ])("%s saves as 保存 does, once for two presses", async (_, label, keys) => {
    const save = deferred<null>();
    const b = bridge().on("feishu_update_op_record", () => save.promise);
    const { onSaved } = open({ record: stored() });
    const user = userEvent.setup();
    await waitFor(() => expect(field("所属单位")).toHaveValue("一号泵站"));
    await user.click(field(label));
    await user.keyboard(keys);
    await user.keyboard(keys);
    expect(b.callsOf("feishu_update_op_record")).toHaveLength(1);
    await act(async () => save.resolve(null));
    expect(onSaved).toHaveBeenCalledTimes(1);
    expect(field("问题描述")).toHaveValue("旧描述");
  });

  it("Enter in a text area is a new line; a key save makes the checks 保存 makes", async () => {
    const b = bridge();
    open();
    await settle();
    const user = userEvent.setup();
    await user.type(field("问题描述"), "一{Enter}二");
    expect(field("问题描述")).toHaveValue("一\n二");
    expect(writes(b)).toEqual([]);
    await user.type(field("提报人"), "张三{Enter}");
    expect(screen.getByRole("alert")).toHaveTextContent("所属单位不能为空");
    expect(writes(b)).toEqual([]);
  });

  it("keeps the focus in the dialog while it saves, and gives a failed save's 保存 the focus back", async () => {
    const save = deferred<null>();
    bridge().on("feishu_update_op_record", () => save.promise);
    open({ record: stored() });
    const user = userEvent.setup();
    await waitFor(() => expect(field("所属单位")).toHaveValue("一号泵站"));
    await user.click(field("处理人"));
    await user.keyboard("{Enter}");
    expect(field("处理人")).toBeDisabled();
    const dialog = screen.getByRole("dialog");
    await waitFor(() => expect(dialog).toHaveFocus());
    await act(async () => save.reject("网络错误"));
    await waitFor(() => expect(field("处理人")).toHaveFocus());
  });

  it.each([
    ["a changed field", true, async (user: ReturnType<typeof userEvent.setup>) => user.type(field("提报人"), "张三")],
    ["text in the paste box", true, async (user: ReturnType<typeof userEvent.setup>) => {
      switchBody();
      await user.type(screen.getByPlaceholderText("将微信聊天记录粘贴到这里..."), "聊天");
    }],
    ["only what the loads filled in", false, async () => {}],
  ] as const)("Escape with %s: asks first %s, and sends nothing", async (_, asks, change) => {
    const b = bridge();
    const { onClose } = open();
    await waitFor(() => expect(field("处理人")).toHaveValue("当前用户"));
    const user = userEvent.setup();
    await change(user);
    await user.keyboard("{Escape}");
    if (asks) {
      expect(onClose).not.toHaveBeenCalled();
      expect(screen.getByRole("dialog")).toHaveTextContent("放弃未保存的修改？");
      expect(screen.getByRole("button", { name: "继续编辑" })).toHaveFocus();
      await user.keyboard("{Enter}");
      expect(onClose).not.toHaveBeenCalled();
      await user.click(screen.getByRole("button", { name: "关闭" }));
      await user.click(screen.getByRole("button", { name: "放弃" }));
    }
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(writes(b)).toEqual([]);
  });

  it("after an extraction the focus is on the first field it filled, not on the page", async () => {
    const b = bridge();
    b.on("ai_extract_op_record", () => extracted({ description: "", status: "", category: "", reporter: "张三" }));
    open({ defaultAiOpen: true });
    await settle();
    const user = userEvent.setup();
    await user.type(screen.getByPlaceholderText("将微信聊天记录粘贴到这里..."), "张三：泵坏了");
    // Ctrl+Enter in the paste box starts the analysis: the form is not there to be saved
    await user.keyboard("{Control>}{Enter}{/Control}");
    await waitFor(() => expect(field("提报人")).toHaveFocus());
    expect(field("提报人")).toHaveValue("张三");
    expect(writes(b)).toEqual([]);
  });
});

describe("RecordEditor keys act on what is shown", () => {
  const ctrlEnter = "{Control>}{Enter}{/Control}";

  it.each([
    ["a half-typed form behind the panel", true],
    ["an empty form behind the panel", false],
  ])("Ctrl+Enter twice in the paste box with %s starts one analysis and saves nothing", async (_, typed) => {
    const b = bridge();
    const extraction = deferred<AiExtractedRecord>();
    b.on("ai_extract_op_record", () => extraction.promise);
    const { onSaved } = open({ defaultAiOpen: true });
    await settle();
    const user = userEvent.setup();
    if (typed) {
      switchBody();
      type("问题描述", "手工写了一半");
      type("所属单位", "一号泵站");
      switchBody();
    }
    await user.type(screen.getByPlaceholderText("将微信聊天记录粘贴到这里..."), "张三：二号泵异响");
    await user.keyboard(ctrlEnter);
    // the paste box is disabled now and the frame keeps the focus on the box: the second press
    // lands there
    await user.keyboard(ctrlEnter);
    expect(b.callsOf("ai_extract_op_record")).toHaveLength(1);
    await act(async () => extraction.resolve(extracted()));
    expect(writes(b)).toEqual([]);
    expect(onSaved).not.toHaveBeenCalled();
    expect(field("问题描述").value).toBe("二号泵异响");
    expect(field("所属单位").value).toBe("二号泵站");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("a new analysis clears the error line, and the form it fills starts without one", async () => {
    const b = bridge();
    const extraction = deferred<AiExtractedRecord>();
    b.on("ai_extract_op_record", () => extraction.promise);
    open({});
    await settle();
    press("保存");
    expect(screen.getByRole("alert")).toHaveTextContent("问题描述不能为空");
    switchBody();
    fireEvent.change(screen.getByPlaceholderText("将微信聊天记录粘贴到这里..."), { target: { value: "对话" } });
    press("开始分析");
    expect(screen.queryByText("问题描述不能为空")).toBeNull();
    await act(async () => extraction.resolve(extracted()));
    expect(field("问题描述").value).toBe("二号泵异响");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("Ctrl+Enter does nothing while a delete runs", async () => {
    const deletion = deferred<null>();
    const b = bridge().on("feishu_delete_op_record", () => deletion.promise);
    open({ record: stored() });
    await waitFor(() => expect(field("所属单位")).toHaveValue("一号泵站"));
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: "删除" }));
    await user.keyboard(ctrlEnter);
    expect(b.callsOf("feishu_update_op_record")).toEqual([]);
    await act(async () => deletion.resolve(null));
  });
});

describe("RecordEditor asks before typed work is dropped", () => {
  it.each([
    ["上一条", -1],
    ["下一条", 1],
  ] as const)("%s with a changed field asks, then moves", async (name, step) => {
    bridge();
    const onNavigate = vi.fn();
    open({ record: stored(), onNavigate, canNavigatePrev: true, canNavigateNext: true });
    await settle();
    press(name);
    expect(onNavigate.mock.calls).toEqual([[step]]);
    type("提报人", "张三");
    press(name);
    expect(screen.getByRole("dialog")).toHaveTextContent("放弃未保存的修改？");
    expect(onNavigate).toHaveBeenCalledTimes(1);
    press("继续编辑");
    expect(field("提报人").value).toBe("张三");
    press(name);
    press("放弃");
    expect(onNavigate.mock.calls).toEqual([[step], [step]]);
  });

  it.each([
    ["a typed field", async () => type("提报人", "张三")],
    ["an extraction's values", async () => {
      switchBody();
      fireEvent.change(screen.getByPlaceholderText("将微信聊天记录粘贴到这里..."), { target: { value: "对话" } });
      press("开始分析");
      await screen.findByLabelText("问题描述");
    }],
  ])("a click on the dim area with %s asks", async (_, change) => {
    bridge().answer("ai_extract_op_record", extracted());
    const { onClose } = open({});
    await settle();
    await change();
    clickOverlay();
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole("dialog")).toHaveTextContent("放弃未保存的修改？");
    press("放弃");
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe("RecordEditor values outside the lists", () => {
  it("shows a stored status and category as themselves, marked, and saves them untouched", async () => {
    const b = bridge();
    open({ record: stored({ status: "挂起", category: "安全" }) });
    await settle();
    const status = field("状态") as unknown as HTMLSelectElement;
    const category = field("分类") as unknown as HTMLSelectElement;
    expect(status.selectedOptions[0].textContent).toBe("挂起（不在列表中）");
    expect(category.selectedOptions[0].textContent).toBe("安全（不在列表中）");
    expect(Array.from(status.options).map((o) => o.value)).toEqual(["挂起", "待回复", "处理中", "已完成", "搁置"]);
    // another choice and back: the stored value stays offered
    fireEvent.change(status, { target: { value: "处理中" } });
    expect(Array.from(status.options).map((o) => o.value)).toContain("挂起");
    fireEvent.change(status, { target: { value: "挂起" } });
    press("保存");
    await waitFor(() => expect(b.callsOf("feishu_update_op_record")).toHaveLength(1));
    expect(b.callsOf("feishu_update_op_record")[0]).toMatchObject({ status: "挂起", category: "安全" });
  });

  it("shows an extracted status outside the list as itself", async () => {
    bridge().answer("ai_extract_op_record", extracted({ status: "待确认" }));
    open({ defaultAiOpen: true });
    await settle();
    fireEvent.change(screen.getByPlaceholderText("将微信聊天记录粘贴到这里..."), { target: { value: "对话" } });
    press("开始分析");
    await screen.findByLabelText("问题描述");
    const status = field("状态") as unknown as HTMLSelectElement;
    expect(status.selectedOptions[0].textContent).toBe("待确认（不在列表中）");
    expect((field("分类") as unknown as HTMLSelectElement).options).toHaveLength(9);
  });
});
