import userEvent from "@testing-library/user-event";
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { useRef } from "react";
import { Route, Routes, useNavigate, useParams } from "react-router-dom";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { AiExtractedRecord, ConversationRecord, UnitRecord } from "../bridge";
import { deferred, FakeBridge, type Deferred } from "../test/fakeBridge";
import { makeExtracted, makeProject, makeUser } from "../test/fixtures";
import { renderAt } from "../test/renderInRouter";
import { useFocusKeeper } from "../shared/useFocusKeeper";
import { BatchImportPage } from "./BatchImportPage";
import { forgetKeptBatches } from "./keptBatch";

// The kept batches live as long as the page's script: each case starts without one.
beforeEach(() => forgetKeptBatches());

function ListMarker() {
  const { projectId } = useParams();
  return <div data-testid="list">{projectId}</div>;
}

function renderPage() {
  renderAt(
    "/project/p1/batch",
    <Routes>
      <Route path="/project/:projectId/batch" element={<BatchImportPage />} />
      <Route path="/project/:projectId" element={<ListMarker />} />
    </Routes>,
  );
}

const event = makeExtracted;

const UNITS: UnitRecord[] = [
  { record_id: "u1", name: "城北水厂", description: "" },
  { record_id: "u2", name: "城南泵站", description: "" },
];

const TRANSCRIPT = "  张三：二号泵异响\n李四：已更换轴承\n王五：城南泵站停电  ";

function conversation(id: string): ConversationRecord {
  return { record_id: id, project_id: "p1", raw_text: "", created_at: 0 };
}

/** A bridge with the project, its units, the given extraction and a working save. */
function bridgeWith(events: AiExtractedRecord[]): FakeBridge {
  let conversations = 0;
  return new FakeBridge()
    .answer("feishu_fetch_projects", [makeProject({ record_id: "p1", name: "水务项目" })])
    .answer("feishu_fetch_units", UNITS)
    .answer("feishu_get_saved_user", makeUser())
    .answer("ai_batch_extract", events)
    .on("feishu_save_conversation", () => conversation(`c${++conversations}`))
    .on("feishu_create_op_record", (args) => ({ record_id: `r-${String(args.description)}` }))
    .install();
}

async function extract(text = TRANSCRIPT) {
  fireEvent.change(screen.getByPlaceholderText("将包含多个运维事件的微信聊天记录粘贴到这里..."), {
    target: { value: text },
  });
  fireEvent.click(screen.getByText("开始批量分析"));
  await screen.findByText(/^共 \d+ 条记录$/);
}

function cards(): HTMLElement[] {
  return Array.from(document.querySelectorAll<HTMLElement>(".kv-batch-card"));
}

function cardNumbers(): string[] {
  return cards().map((c) => c.querySelector("span")?.textContent ?? "");
}

function cardOf(description: string): HTMLElement {
  const card = cards().find((c) => within(c).queryByText(description));
  if (!card) throw new Error(`no card "${description}"`);
  return card;
}

function saveButtons(): HTMLButtonElement[] {
  return screen.getAllByRole("button", { name: /^(保存全部 \d+ 条|保存中…)$/ }) as HTMLButtonElement[];
}

async function saveAll() {
  await act(async () => {
    fireEvent.click(saveButtons()[0]);
  });
}

/** The message lines shown in the card view: the first (top bar) and the error box below. */
function errorBoxLines(): string[] {
  const boxes = document.querySelectorAll(".kv-modal-error");
  return Array.from(boxes).flatMap((b) => (b.textContent ?? "").split("\n"));
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("BatchImportPage opening and extraction", () => {
  it("loads the project name and units together and keeps 项目 when the list fails", async () => {
    const projects = deferred<unknown>();
    const bridge = new FakeBridge()
      .on("feishu_fetch_projects", () => projects.promise)
      .answer("feishu_fetch_units", UNITS)
      .install();
    renderPage();
    expect(screen.getByText("批量导入 — 项目")).toBeInTheDocument();
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["feishu_fetch_projects", "feishu_fetch_units"]);
    expect(bridge.callsOf("feishu_fetch_units")).toEqual([{ projectId: "p1" }]);
    await act(async () => projects.reject("请求失败: offline"));
    expect(screen.getByText("批量导入 — 项目")).toBeInTheDocument();
  });

  it("shows the busy view, then numbered cards with their details", async () => {
    const reply = deferred<AiExtractedRecord[]>();
    const bridge = bridgeWith([]).on("ai_batch_extract", () => reply.promise);
    renderPage();
    await screen.findByText("批量导入 — 水务项目");
    const button = screen.getByText("开始批量分析") as HTMLButtonElement;
    expect(button).toBeDisabled();
    fireEvent.change(screen.getByPlaceholderText("将包含多个运维事件的微信聊天记录粘贴到这里..."), {
      target: { value: TRANSCRIPT },
    });
    fireEvent.click(screen.getByText("开始批量分析"));
    expect(bridge.callsOf("ai_batch_extract")).toEqual([{ projectId: "p1", rawText: TRANSCRIPT.trim() }]);
    expect(screen.getByText("AI 正在提取运维事件…")).toBeInTheDocument();
    expect(screen.getByText("根据对话长度和内容量，可能需要 5-30 秒")).toBeInTheDocument();
    await act(async () =>
      reply.resolve([
        event(),
        event({
          description: "城南停电",
          status: "奇怪",
          category: "",
          reporter: "",
          handler: "",
          unit_name: "",
          submitted_at: "",
          handling: "",
        }),
        event({ description: "第三件", status: "处理中", submitted_at: "下午三点" }),
      ]),
    );
    expect(screen.getByText("共 3 条记录")).toBeInTheDocument();
    expect(cardNumbers()).toEqual(["#1", "#2", "#3"]);
    expect(saveButtons().map((b) => b.textContent)).toEqual(["保存全部 3 条", "保存全部 3 条"]);

    const first = cardOf("二号泵异响");
    expect(within(first).getByText("已完成")).toHaveClass("kv-status-done");
    expect(within(first).getByText("操作")).toHaveClass("kv-pill");
    expect(first.textContent).toContain("提报人: 张三");
    expect(first.textContent).toContain("处理人: 李四");
    expect(first.textContent).toContain("单位: 城北水厂");
    expect(first.textContent).toContain("时间: 2026-12-01 09:30");
    expect(first.textContent).toContain("处理说明: 更换轴承");

    const second = cardOf("城南停电");
    expect(within(second).getByText("待回复")).toHaveClass("kv-status-pending");
    expect(second.querySelector(".kv-pill")).toBeNull();
    expect(second.textContent).not.toMatch(/提报人|处理人|单位|时间/);
    expect(second.textContent).toContain("处理说明: -");

    expect(cardOf("第三件").textContent).toContain("时间: 下午三点");
    expect(within(cardOf("第三件")).getByText("处理中")).toHaveClass("kv-status-in-progress");
  });

  it.each([
    ["returns no event", () => [] as AiExtractedRecord[], null],
    ["fails", () => Promise.reject("AI 请求失败: timeout"), "AI 请求失败: timeout"],
  ])("comes back to the paste view with the text when the extraction %s", async (_, reply, message) => {
    bridgeWith([]).on("ai_batch_extract", reply);
    renderPage();
    fireEvent.change(screen.getByPlaceholderText("将包含多个运维事件的微信聊天记录粘贴到这里..."), {
      target: { value: TRANSCRIPT },
    });
    await act(async () => {
      fireEvent.click(screen.getByText("开始批量分析"));
    });
    expect(screen.getByPlaceholderText("将包含多个运维事件的微信聊天记录粘贴到这里...")).toHaveValue(TRANSCRIPT);
    expect(screen.queryByText(/^共 \d+ 条记录$/)).toBeNull();
    expect(errorBoxLines()).toEqual(message === null ? [] : [message]);
  });

  it("shows the transcript panel with its line breaks", async () => {
    bridgeWith([event()]);
    renderPage();
    await extract();
    fireEvent.click(screen.getByText("查看原文"));
    expect(screen.getByText("原始对话")).toBeInTheDocument();
    expect(screen.getByText("收起原文")).toBeInTheDocument();
    expect(screen.getByText(/张三：二号泵异响/).textContent).toBe(TRANSCRIPT);
    fireEvent.click(screen.getByText("收起原文"));
    expect(screen.queryByText("原始对话")).toBeNull();
  });
});

describe("BatchImportPage from the keyboard", () => {
  it.each(["Enter", " "])("opens a focused card's editor with %j, and not from its delete button", async (key) => {
    bridgeWith([event({ description: "甲" }), event({ description: "乙" })]);
    renderPage();
    await extract();
    const card = cardOf("乙");
    expect(card.tabIndex).toBe(0);
    fireEvent.keyDown(within(card).getByText("删除"), { key });
    expect(screen.queryByRole("dialog")).toBeNull();
    card.focus();
    fireEvent.keyDown(card, { key });
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByDisplayValue("乙")).toBeInTheDocument();
  });
});

describe("BatchImportPage card removal", () => {
  it("removes a card without opening it, renumbers, and shows the text again after the last", async () => {
    const bridge = bridgeWith([event({ description: "甲" }), event({ description: "乙" }), event({ description: "丙" })]);
    renderPage();
    await extract();
    fireEvent.click(within(cardOf("乙")).getByText("删除"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(cards().map((c) => c.querySelector("p")?.textContent)).toEqual(["甲", "丙"]);
    expect(cardNumbers()).toEqual(["#1", "#2"]);
    expect(screen.getByText("共 2 条记录")).toBeInTheDocument();
    expect(saveButtons()[0].textContent).toBe("保存全部 2 条");
    fireEvent.click(within(cardOf("甲")).getByText("删除"));
    fireEvent.click(within(cardOf("丙")).getByText("删除"));
    expect(screen.getByPlaceholderText("将包含多个运维事件的微信聊天记录粘贴到这里...")).toHaveValue(TRANSCRIPT);
    expect(screen.queryByTestId("list")).toBeNull();
    expect(bridge.calls.filter((c) => c.cmd.includes("create") || c.cmd.includes("save"))).toEqual([]);
  });
});

describe("BatchImportPage save all", () => {
  it("saves the matching card, reports the rest, and a second press retries only the failures", async () => {
    const bridge = bridgeWith([
      event({ description: "甲", unit_name: " 城北水厂 " }),
      event({ description: "乙", unit_name: "" }),
      event({ description: "丙", unit_name: "城南" }),
      event({ description: "丁", unit_name: "城南泵站", submitted_at: "明天上午" }),
      event({ description: "戊", unit_name: "城南泵站", submitted_at: "" }),
    ]);
    bridge.on("feishu_create_op_record", (args) =>
      args.description === "戊" ? Promise.reject("Supabase API 错误 500 Internal Server Error: boom") : {},
    );
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(Date.UTC(2026, 11, 16, 8, 0, 0, 600));
    renderPage();
    await extract();
    await saveAll();
    vi.useRealTimers();

    expect(bridge.calls.filter((c) => c.cmd !== "feishu_fetch_projects" && c.cmd !== "feishu_fetch_units" && c.cmd !== "ai_batch_extract"))
      .toEqual([
        { cmd: "feishu_save_conversation", args: { projectId: "p1", rawText: TRANSCRIPT.trim() } },
        {
          cmd: "feishu_create_op_record",
          args: {
            projectId: "p1", unitId: "u1", description: "甲", handling: "更换轴承", status: "已完成",
            category: "操作", reporter: "张三", handler: "李四",
            submittedAt: new Date(2026, 11, 1, 9, 30).getTime() / 1000, conversationId: "c1",
          },
        },
        {
          cmd: "feishu_create_op_record",
          args: {
            projectId: "p1", unitId: "u2", description: "戊", handling: "更换轴承", status: "已完成",
            category: "操作", reporter: "张三", handler: "李四",
            submittedAt: Math.floor(Date.UTC(2026, 11, 16, 8, 0, 0) / 1000), conversationId: "c1",
          },
        },
      ]);
    // The saved card left; the failures keep their order and are named by the numbers they show.
    expect(cards().map((c) => c.querySelector("p")?.textContent)).toEqual(["乙", "丙", "丁", "戊"]);
    const first = screen.getAllByText("保存完成：成功 1 条，失败 4 条");
    expect(first).toHaveLength(2);
    for (const line of first) expect(line).toHaveStyle({ color: "var(--kv-coral)" });
    expect(errorBoxLines()).toEqual([
      "#1 Error: 未匹配到单位，请检查单位是否准确",
      "#2 Error: 未匹配到单位「城南」，请检查单位是否准确",
      "#3 无法识别提报时间「明天上午」，请打开该条记录修改时间后保存",
      "#4 Supabase API 错误 500 Internal Server Error: boom",
    ]);
    expect(screen.queryByTestId("list")).toBeNull();

    // Only the failures go again, with the transcript already stored.
    bridge.calls.length = 0;
    bridge.on("feishu_create_op_record", () => ({}));
    await saveAll();
    expect(bridge.calls.map((c) => [c.cmd, c.args.description])).toEqual([
      ["feishu_create_op_record", "戊"],
    ]);
    expect(bridge.callsOf("feishu_create_op_record")[0].conversationId).toBe("c1");
    expect(screen.getAllByText("保存完成：成功 1 条，失败 3 条")).toHaveLength(2);
    expect(cardNumbers()).toEqual(["#1", "#2", "#3"]);
  });

  it("goes to the list when every card is saved, with both buttons disabled meanwhile", async () => {
    const bridge = bridgeWith([event({ description: "甲" }), event({ description: "乙" })]);
    const create = deferred<unknown>();
    bridge.on("feishu_create_op_record", () => create.promise);
    renderPage();
    await extract();
    await saveAll();
    expect(saveButtons().map((b) => [b.textContent, b.disabled])).toEqual([
      ["保存中…", true],
      ["保存中…", true],
    ]);
    await act(async () => create.resolve({}));
    expect(await screen.findByTestId("list")).toHaveTextContent("p1");
    expect(bridge.callsOf("feishu_create_op_record").map((a) => a.description)).toEqual(["甲", "乙"]);
  });

  it("saves every card without a link when the transcript fails, and says so first", async () => {
    const bridge = bridgeWith([event({ description: "甲" }), event({ description: "乙" })]);
    bridge.fail("feishu_save_conversation", "请求失败: reset");
    bridge.on("feishu_create_op_record", (args) =>
      args.description === "乙" ? Promise.reject("创建失败") : {},
    );
    renderPage();
    await extract();
    await saveAll();
    const creates = bridge.callsOf("feishu_create_op_record");
    expect(creates).toHaveLength(2);
    for (const args of creates) expect(args).not.toHaveProperty("conversationId");
    expect(screen.getAllByText("保存完成：成功 1 条，失败 2 条")).toHaveLength(2);
    expect(errorBoxLines()).toEqual([
      "警告：对话原文保存失败（请求失败: reset），记录已保存但未关联原文",
      "#1 创建失败",
    ]);
    expect(console.error).toHaveBeenCalledWith("保存对话原文失败:", "请求失败: reset");
    expect(console.error).toHaveBeenCalledWith("保存记录失败:", "创建失败");

    // The next press tries the transcript again, for the card that is left.
    bridge.on("feishu_save_conversation", () => conversation("c9"));
    bridge.on("feishu_create_op_record", () => ({}));
    await saveAll();
    expect(bridge.callsOf("feishu_save_conversation")).toHaveLength(2);
    expect(bridge.callsOf("feishu_create_op_record").slice(2)).toEqual([
      expect.objectContaining({ description: "乙", conversationId: "c9" }),
    ]);
    expect(await screen.findByTestId("list")).toBeInTheDocument();
  });

  it("shows the summary in the paste view when only the transcript failed", async () => {
    const bridge = bridgeWith([event({ description: "甲" }), event({ description: "乙" })]);
    bridge.fail("feishu_save_conversation", "请求失败: reset");
    renderPage();
    await extract();
    await saveAll();
    expect(bridge.callsOf("feishu_create_op_record")).toHaveLength(2);
    expect(screen.queryByTestId("list")).toBeNull();
    expect(cards()).toEqual([]);
    expect(errorBoxLines()).toEqual([
      "保存完成：成功 2 条，失败 1 条",
      "警告：对话原文保存失败（请求失败: reset），记录已保存但未关联原文",
    ]);
  });

  it("reads the units again when they failed to load on opening", async () => {
    let loads = 0;
    const bridge = bridgeWith([event({ description: "甲", unit_name: "城南泵站" })]).on("feishu_fetch_units", () =>
      ++loads === 1 ? Promise.reject("请求失败: offline") : UNITS,
    );
    renderPage();
    await extract();
    await saveAll();
    expect(await screen.findByTestId("list")).toBeInTheDocument();
    expect(loads).toBe(2);
    expect(bridge.callsOf("feishu_create_op_record").map((a) => [a.description, a.unitId])).toEqual([["甲", "u2"]]);
  });

  it("writes nothing when no card can be saved", async () => {
    const bridge = bridgeWith([event({ unit_name: "" }), event({ submitted_at: "某天" })]);
    renderPage();
    await extract();
    await saveAll();
    expect(bridge.callsOf("feishu_save_conversation")).toEqual([]);
    expect(bridge.callsOf("feishu_create_op_record")).toEqual([]);
    expect(bridge.callsOf("feishu_create_unit")).toEqual([]);
    expect(screen.getAllByText("保存完成：成功 0 条，失败 2 条")).toHaveLength(2);
  });
});

describe("BatchImportPage with the editor", () => {
  async function saveInEditor(description: string) {
    fireEvent.click(cardOf(description));
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByText("新建记录")).toBeInTheDocument();
    await act(async () => {
      fireEvent.click(within(dialog).getByText("保存"));
    });
    return dialog;
  }

  it("removes a card saved in the editor and stores the transcript once with save all", async () => {
    const bridge = bridgeWith([event({ description: "甲" }), event({ description: "乙" }), event({ description: "丙" })]);
    renderPage();
    await extract();
    await saveInEditor("乙");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(cards().map((c) => c.querySelector("p")?.textContent)).toEqual(["甲", "丙"]);
    expect(cardNumbers()).toEqual(["#1", "#2"]);

    await saveAll();
    expect(await screen.findByTestId("list")).toBeInTheDocument();
    expect(bridge.callsOf("feishu_save_conversation")).toEqual([{ projectId: "p1", rawText: TRANSCRIPT.trim() }]);
    const creates = bridge.callsOf("feishu_create_op_record");
    expect(creates.map((a) => a.description)).toEqual(["乙", "甲", "丙"]);
    expect(creates.map((a) => a.conversationId)).toEqual(["c1", "c1", "c1"]);
  });

  it.each([
    ["乙", "丙"],
    ["丙", "乙"],
  ])("gives the focus to the card in the place of a card saved from the keyboard (%s saved: %s)", async (saved, next) => {
    const unit_name = "城北水厂";
    bridgeWith([event({ description: "甲", unit_name }), event({ description: "乙", unit_name }), event({ description: "丙", unit_name })]);
    renderPage();
    await extract();
    const user = userEvent.setup();
    cardOf(saved).focus();
    await user.keyboard("{Enter}");
    const dialog = await screen.findByRole("dialog");
    await waitFor(() => expect(within(dialog).getByLabelText("所属单位")).toHaveValue("城北水厂"));
    await user.click(within(dialog).getByLabelText("提报人"));
    await user.keyboard("{Enter}");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await waitFor(() => expect(cardOf(next)).toHaveFocus());
  });

  it("finds a unit the editor created for one card when saving the others", async () => {
    let units = UNITS;
    const bridge = bridgeWith([event({ description: "甲", unit_name: "新泵房" }), event({ description: "乙", unit_name: "新泵房" })])
      .on("feishu_fetch_units", () => units)
      .on("feishu_create_unit", (args) => {
        const unit = { record_id: "u9", name: String(args.name), description: "" };
        units = [...units, unit];
        return unit;
      });
    renderPage();
    await extract();
    await saveInEditor("甲");
    await saveAll();
    expect(await screen.findByTestId("list")).toBeInTheDocument();
    expect(bridge.callsOf("feishu_create_unit")).toHaveLength(1);
    expect(bridge.callsOf("feishu_create_op_record").map((a) => [a.description, a.unitId])).toEqual([
      ["甲", "u9"],
      ["乙", "u9"],
    ]);
  });

  it("goes to the list when the editor saves the last card", async () => {
    bridgeWith([event()]);
    renderPage();
    await extract();
    await saveInEditor("二号泵异响");
    expect(await screen.findByTestId("list")).toHaveTextContent("p1");
  });

  it("shares a pending transcript save and removes the right card after a closed editor saves", async () => {
    const bridge = bridgeWith([event({ description: "甲" }), event({ description: "乙" })]);
    const stored = deferred<ConversationRecord>();
    bridge.on("feishu_save_conversation", () => stored.promise);
    renderPage();
    await extract();
    const dialog = await saveInEditor("甲");
    // Closed while the transcript is still being stored; the card it saves is removed by hand.
    fireEvent.click(within(dialog).getByLabelText("关闭"));
    fireEvent.click(within(cardOf("甲")).getByText("删除"));
    await saveAll();
    expect(bridge.callsOf("feishu_save_conversation")).toHaveLength(1);
    await act(async () => stored.resolve(conversation("c7")));
    expect(await screen.findByTestId("list")).toBeInTheDocument();
    const creates = bridge.callsOf("feishu_create_op_record");
    expect(creates.map((a) => [a.description, a.conversationId]).sort()).toEqual([
      ["乙", "c7"],
      ["甲", "c7"],
    ]);
  });

  it("keeps the other cards when a closed editor's save ends after cards were removed", async () => {
    const bridge = bridgeWith([event({ description: "甲" }), event({ description: "乙" }), event({ description: "丙" })]);
    const created = deferred<unknown>();
    bridge.on("feishu_create_op_record", () => created.promise);
    renderPage();
    await extract();
    const dialog = await saveInEditor("丙");
    fireEvent.click(within(dialog).getByLabelText("关闭"));
    fireEvent.click(within(cardOf("甲")).getByText("删除"));
    await act(async () => created.resolve({}));
    expect(cards().map((c) => c.querySelector("p")?.textContent)).toEqual(["乙"]);
  });

  it("does not save again a card whose closed editor is still saving it", async () => {
    const bridge = bridgeWith([event({ description: "甲" }), event({ description: "乙" })]);
    const created = deferred<unknown>();
    bridge.on("feishu_create_op_record", (args) =>
      args.description === "甲" ? created.promise : { record_id: "r-乙" },
    );
    renderPage();
    await extract();
    const dialog = await saveInEditor("甲");
    fireEvent.click(within(dialog).getByLabelText("关闭"));
    await saveAll();
    expect(saveButtons()[0]).toBeDisabled();
    await act(async () => created.resolve({ record_id: "r-甲" }));
    expect(await screen.findByTestId("list")).toBeInTheDocument();
    expect(bridge.callsOf("feishu_create_op_record").map((a) => a.description)).toEqual(["甲", "乙"]);
    expect(bridge.callsOf("feishu_save_conversation")).toHaveLength(1);
  });

  it.each([
    ["a card is left", ["甲", "乙"], ["乙"]],
    ["it saved the last card, and the page stays", ["甲"], []],
  ])("shows the editor's transcript warning as a toast after it closes when %s", async (_, names, left) => {
    const bridge = bridgeWith(names.map((description) => event({ description })));
    bridge.fail("feishu_save_conversation", "请求失败: reset");
    renderPage();
    await extract();
    await saveInEditor("甲");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(screen.getByRole("status")).toHaveTextContent(
      "对话原文保存失败：请求失败: reset，记录已保存但未关联原文",
    );
    expect(cards().map((c) => c.querySelector("p")?.textContent)).toEqual(left);
    expect(screen.queryByTestId("list")).toBeNull();
  });

  it("starts a new transcript for a new extraction", async () => {
    const bridge = bridgeWith([event({ description: "甲" }), event({ description: "乙", unit_name: "" })]);
    renderPage();
    await extract();
    await saveAll();
    expect(bridge.callsOf("feishu_save_conversation")).toHaveLength(1);
    fireEvent.click(within(cardOf("乙")).getByText("删除"));
    await extract("第二段对话");
    await saveAll();
    expect(bridge.callsOf("feishu_save_conversation")).toEqual([
      { projectId: "p1", rawText: TRANSCRIPT.trim() },
      { projectId: "p1", rawText: "第二段对话" },
    ]);
    expect(bridge.callsOf("feishu_create_op_record").map((a) => a.conversationId)).toEqual(["c1", "c2"]);
  });
});

describe("BatchImportPage while save all runs", () => {
  /** Record creation held back: each create waits until the test lets it go. */
  function slowCreates(bridge: FakeBridge) {
    const pending: Deferred<unknown>[] = [];
    bridge.on("feishu_create_op_record", () => {
      const d = deferred<unknown>();
      pending.push(d);
      return d.promise;
    });
    return pending;
  }

  async function releaseAll(pending: Deferred<unknown>[], bridge: FakeBridge, count: number) {
    for (let i = 0; i < count; i++) {
      await waitFor(() => expect(bridge.callsOf("feishu_create_op_record").length).toBeGreaterThan(i));
      await act(async () => pending[i].resolve({}));
    }
  }

  it.each([
    ["a click opens a card not yet stored", (c: HTMLElement) => fireEvent.click(c), "丙"],
    ["a click opens the card being stored", (c: HTMLElement) => fireEvent.click(c), "甲"],
    ["Enter opens a card", (c: HTMLElement) => fireEvent.keyDown(c, { key: "Enter" }), "乙"],
  ])("opens no editor while it runs (%s), so each event is stored once", async (_, open, description) => {
    const bridge = bridgeWith([event({ description: "甲" }), event({ description: "乙" }), event({ description: "丙" })]);
    const pending = slowCreates(bridge);
    renderPage();
    await extract();
    await saveAll();
    await waitFor(() => expect(bridge.callsOf("feishu_create_op_record")).toHaveLength(1));
    open(cardOf(description));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(cardOf(description)).toHaveAttribute("aria-disabled", "true");
    await releaseAll(pending, bridge, 3);
    expect(await screen.findByTestId("list")).toBeInTheDocument();
    expect(bridge.callsOf("feishu_create_op_record").map((a) => a.description)).toEqual(["甲", "乙", "丙"]);
  });

  it("keeps the user's text: a card opened after a partly failed run is saved once, as typed", async () => {
    const bridge = bridgeWith([event({ description: "甲" }), event({ description: "乙" })]);
    const pending = slowCreates(bridge);
    renderPage();
    await extract();
    await saveAll();
    // While the first record is being created the user tries to open the second and type in it.
    await waitFor(() => expect(bridge.callsOf("feishu_create_op_record")).toHaveLength(1));
    fireEvent.click(cardOf("乙"));
    expect(screen.queryByRole("dialog")).toBeNull();
    await act(async () => pending[0].resolve({}));
    await waitFor(() => expect(bridge.callsOf("feishu_create_op_record")).toHaveLength(2));
    await act(async () => pending[1].reject("Supabase API 错误 503: maintenance"));
    await screen.findAllByText(/^保存完成：成功 1 条，失败 1 条$/);
    // The run is over: the card left opens, and what the user types is what is stored.
    fireEvent.click(cardOf("乙"));
    const dialog = await screen.findByRole("dialog");
    fireEvent.change(within(dialog).getByPlaceholderText("输入问题描述"), { target: { value: "乙（用户改写）" } });
    await act(async () => {
      fireEvent.click(within(dialog).getByText("保存"));
    });
    await waitFor(() => expect(bridge.callsOf("feishu_create_op_record")).toHaveLength(3));
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    await act(async () => pending[2].resolve({}));
    expect(await screen.findByTestId("list")).toBeInTheDocument();
    expect(bridge.callsOf("feishu_create_op_record").map((a) => a.description)).toEqual([
      "甲",
      "乙",
      "乙（用户改写）",
    ]);
  });

  it("removes no card while it runs", async () => {
    const bridge = bridgeWith([event({ description: "甲" }), event({ description: "乙" })]);
    const pending = slowCreates(bridge);
    renderPage();
    await extract();
    await saveAll();
    await waitFor(() => expect(bridge.callsOf("feishu_create_op_record")).toHaveLength(1));
    const remove = within(cardOf("乙")).getByText("删除");
    expect(remove).toBeDisabled();
    fireEvent.click(remove);
    expect(cards()).toHaveLength(2);
    await act(async () => pending[0].reject("Supabase API 错误 503: maintenance"));
    await waitFor(() => expect(bridge.callsOf("feishu_create_op_record")).toHaveLength(2));
    await act(async () => pending[1].resolve({}));
    await screen.findAllByText(/^保存完成：成功 1 条，失败 1 条$/);
    expect(cards().map((c) => c.querySelector("p")?.textContent)).toEqual(["甲"]);
    expect(within(cardOf("甲")).getByText("删除")).toBeEnabled();
  });
});

describe("BatchImportPage routes of a project id that needs encoding", () => {
  const ID = "p#1/x?y";
  function renderOdd() {
    renderAt(
      `/project/${encodeURIComponent(ID)}/batch`,
      <Routes>
        <Route path="/project/:projectId/batch" element={<BatchImportPage />} />
        <Route path="/project/:projectId" element={<ListMarker />} />
        <Route path="*" element={<div data-testid="elsewhere" />} />
      </Routes>,
    );
  }

  it.each([
    ["the back button", async () => fireEvent.click(screen.getByLabelText("返回"))],
    ["the end of a save without failures", async () => {
      await extract();
      await saveAll();
    }],
  ])("%s leads to that project's list", async (_, act1) => {
    const bridge = bridgeWith([event({ description: "甲" })]);
    renderOdd();
    await act1();
    expect(await screen.findByTestId("list")).toHaveTextContent(ID);
    if (bridge.callsOf("feishu_create_op_record").length > 0) {
      expect(bridge.callsOf("feishu_create_op_record")[0].projectId).toBe(ID);
    }
  });
});

/** The record list's stand-in: its 批量导入 (a screen that keeps the focus) and another project's. */
function ListWithBatchButton() {
  const { projectId = "" } = useParams();
  const navigate = useNavigate();
  const root = useRef<HTMLDivElement>(null);
  useFocusKeeper(root);
  return (
    <div ref={root} data-testid="list">
      {projectId}
      <button type="button" onClick={() => navigate(`/project/${projectId}/batch`)}>
        批量导入
      </button>
      <button type="button" onClick={() => navigate("/project/p2/batch")}>
        另一个项目
      </button>
      <button type="button" onClick={() => navigate("/project/p1/batch")}>
        第一个项目
      </button>
    </div>
  );
}

function renderWithList(path = "/project/p1") {
  renderAt(
    path,
    <Routes>
      <Route path="/project/:projectId/batch" element={<BatchImportPage />} />
      <Route path="/project/:projectId" element={<ListWithBatchButton />} />
    </Routes>,
  );
}

const pasteBox = () => screen.getByPlaceholderText("将包含多个运维事件的微信聊天记录粘贴到这里...");

describe("BatchImportPage keeps the user's work when left", () => {
  it("shows the transcript and the unsaved cards again after 返回, until they are saved", async () => {
    const bridge = bridgeWith([event({ description: "甲" }), event({ description: "乙", unit_name: "无此单位" })]);
    renderWithList("/project/p1/batch");
    await extract();
    fireEvent.click(within(cardOf("甲")).getByText("删除"));
    fireEvent.click(screen.getByRole("button", { name: "返回" }));
    fireEvent.click(await screen.findByText("批量导入"));
    // the card left, the one removed stays removed, the transcript is behind 查看原文
    await screen.findByText("共 1 条记录");
    expect(cards().map((c) => c.querySelector("p")?.textContent)).toEqual(["乙"]);
    fireEvent.click(screen.getByText("查看原文"));
    expect(screen.getByText("原始对话").closest(".kv-card")).toHaveTextContent("张三：二号泵异响");
    expect(bridge.callsOf("ai_batch_extract")).toHaveLength(1);

    // a failed save's message is kept with its card
    await saveAll();
    expect(saveButtons()[0].previousElementSibling).toHaveTextContent("保存完成：成功 0 条，失败 1 条");
    fireEvent.click(screen.getByRole("button", { name: "返回" }));
    fireEvent.click(await screen.findByText("批量导入"));
    expect((await screen.findAllByText("保存完成：成功 0 条，失败 1 条"))[0]).toBeInTheDocument();

    // once every card is stored, nothing is kept
    bridge.answer("feishu_fetch_units", [...UNITS, { record_id: "u9", name: "无此单位", description: "" }]);
    fireEvent.click(screen.getByRole("button", { name: "返回" }));
    fireEvent.click(await screen.findByText("批量导入"));
    await saveAll();
    await screen.findByTestId("list");
    fireEvent.click(screen.getByText("批量导入"));
    expect(await screen.findByText("开始批量分析")).toBeInTheDocument();
    expect(pasteBox()).toHaveValue("");
    expect(cards()).toEqual([]);
  });

  it("keeps a typed transcript that was not analysed yet", async () => {
    bridgeWith([]);
    renderWithList("/project/p1/batch");
    fireEvent.change(pasteBox(), { target: { value: "张三：泵异响" } });
    fireEvent.click(screen.getByRole("button", { name: "返回" }));
    fireEvent.click(await screen.findByText("批量导入"));
    expect(await screen.findByDisplayValue("张三：泵异响")).toBe(pasteBox());
  });

  it("lands an extraction that ends after the page was left in its own project only", async () => {
    const answer = deferred<AiExtractedRecord[]>();
    const bridge = bridgeWith([]).on("ai_batch_extract", () => answer.promise);
    renderWithList("/project/p1/batch");
    fireEvent.change(pasteBox(), { target: { value: TRANSCRIPT } });
    fireEvent.click(screen.getByText("开始批量分析"));
    expect(await screen.findByText("AI 正在提取运维事件…")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "返回" }));
    fireEvent.click(await screen.findByText("另一个项目"));
    await screen.findByText("开始批量分析");
    await act(async () => answer.resolve([event({ description: "甲" }), event({ description: "乙" })]));
    // another project's batch shows nothing of it
    expect(cards()).toEqual([]);
    expect(pasteBox()).toHaveValue("");
    fireEvent.click(screen.getByRole("button", { name: "返回" }));
    fireEvent.click(await screen.findByText("第一个项目"));
    // p1's batch holds the cards, with its transcript
    await screen.findByText("共 2 条记录");
    expect(cards().map((c) => c.querySelector("p")?.textContent)).toEqual(["甲", "乙"]);
    expect(bridge.callsOf("ai_batch_extract")).toEqual([{ projectId: "p1", rawText: TRANSCRIPT.trim() }]);
  });

  it("shows the busy view again on a return while the extraction runs, then its cards", async () => {
    const answer = deferred<AiExtractedRecord[]>();
    bridgeWith([]).on("ai_batch_extract", () => answer.promise);
    renderWithList("/project/p1/batch");
    fireEvent.change(pasteBox(), { target: { value: TRANSCRIPT } });
    fireEvent.click(screen.getByText("开始批量分析"));
    fireEvent.click(screen.getByRole("button", { name: "返回" }));
    fireEvent.click(await screen.findByText("批量导入"));
    expect(await screen.findByText("AI 正在提取运维事件…")).toBeInTheDocument();
    await act(async () => answer.resolve([event({ description: "甲" })]));
    expect(await screen.findByText("共 1 条记录")).toBeInTheDocument();
  });
});

describe("BatchImportPage small keys and names", () => {
  it("starts the analysis once with Ctrl+Enter in the paste box, and not with an empty box", async () => {
    const bridge = bridgeWith([event({ description: "甲" })]);
    renderPage();
    const user = userEvent.setup();
    await user.click(pasteBox());
    await user.keyboard("{Control>}{Enter}{/Control}");
    expect(bridge.callsOf("ai_batch_extract")).toEqual([]);
    await user.type(pasteBox(), "张三：泵异响");
    await user.keyboard("{Enter}");
    expect(pasteBox()).toHaveValue("张三：泵异响\n");
    await user.keyboard("{Control>}{Enter}{/Control}");
    await screen.findByText("共 1 条记录");
    expect(bridge.callsOf("ai_batch_extract")).toEqual([{ projectId: "p1", rawText: "张三：泵异响" }]);
  });

  it("names each card in its delete button", async () => {
    bridgeWith([event({ description: "二号泵\n异响" }), event({ description: "加药间停电" })]);
    renderPage();
    await extract();
    expect(screen.getAllByRole("button", { name: /^删除/ }).map((b) => b.getAttribute("aria-label"))).toEqual([
      "删除 #1 二号泵 异响",
      "删除 #2 加药间停电",
    ]);
  });
});

describe("BatchImportPage focus", () => {
  it("from 批量导入 by keyboard: the paste box, the busy view, the first card, the next card after 删除", async () => {
    const answer = deferred<AiExtractedRecord[]>();
    bridgeWith([]).on("ai_batch_extract", () => answer.promise);
    renderWithList("/project/p1");
    const user = userEvent.setup();
    screen.getByText("批量导入").focus();
    await user.keyboard("{Enter}");
    await waitFor(() => expect(pasteBox()).toHaveFocus());
    await user.type(pasteBox(), "张三：泵异响");
    await user.keyboard("{Control>}{Enter}{/Control}");
    await waitFor(() => expect(screen.getByRole("status")).toHaveFocus());
    await act(async () => answer.resolve([event({ description: "甲" }), event({ description: "乙" }), event({ description: "丙" })]));
    await waitFor(() => expect(cardOf("甲")).toHaveFocus());
    within(cardOf("乙")).getByRole("button").focus();
    await user.keyboard("{Enter}");
    await waitFor(() => expect(cardOf("丙")).toHaveFocus());
    within(cardOf("丙")).getByRole("button").focus();
    await user.keyboard("{Enter}");
    await waitFor(() => expect(cardOf("甲")).toHaveFocus());
    // the last card gone: the paste view's box
    within(cardOf("甲")).getByRole("button").focus();
    await user.keyboard("{Enter}");
    await waitFor(() => expect(pasteBox()).toHaveFocus());
  });

  it("gives 保存全部's focus to the cards while it runs and back after a partial failure", async () => {
    const save = deferred<ConversationRecord>();
    bridgeWith([event({ description: "甲" }), event({ description: "乙", unit_name: "无此单位" })]).on(
      "feishu_save_conversation",
      () => save.promise,
    );
    renderPage();
    await extract();
    const user = userEvent.setup();
    saveButtons()[0].focus();
    await user.keyboard("{Enter}");
    const view = screen.getByText(/^共 \d+ 条记录$/).closest("[data-focus-holder]") as HTMLElement;
    await waitFor(() => expect(view).toHaveFocus());
    await act(async () => save.resolve(conversation("c1")));
    await waitFor(() => expect(saveButtons()[0]).toBeEnabled());
    expect(saveButtons()[0]).toHaveFocus();
  });
});
