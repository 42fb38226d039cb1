import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useRef } from "react";
import { Route, Routes, useNavigate, useParams } from "react-router-dom";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ProjectSummary } from "../bridge";
import { deferred, FakeBridge } from "../test/fakeBridge";
import { makeProject } from "../test/fixtures";
import { renderAt } from "../test/renderInRouter";
import { ProjectsPage } from "./ProjectsPage";
import { useFocusKeeper } from "../shared/useFocusKeeper";
import { clickOverlay } from "../test/overlay";

function RecordsMarker() {
  const { projectId } = useParams();
  return <div data-testid="records">{projectId}</div>;
}

function renderPage() {
  renderAt(
    "/",
    <Routes>
      <Route path="/" element={<ProjectsPage />} />
      <Route path="/project/:projectId" element={<RecordsMarker />} />
    </Routes>,
  );
}

function card(name: string): HTMLElement {
  const title = screen.getByText(name, { selector: ".kv-card-title" });
  return title.closest(".kv-project-card") as HTMLElement;
}

function openMenu(name: string) {
  fireEvent.click(within(card(name)).getByText("⋯"));
}

const A = makeProject({ record_id: "pa", name: "甲项目", description: "甲的描述" });
const B = makeProject({ record_id: "pb", name: "乙项目" });
const C = makeProject({
  record_id: "pc",
  name: "丙项目",
  description: "丙的描述",
  last_record_summary: "最新记录",
  record_count: 3,
});

/** A bridge whose project list is `lists()` at each call. */
function bridgeWith(list: () => ProjectSummary[]): FakeBridge {
  return new FakeBridge().on("feishu_fetch_projects", () => list()).install();
}

describe("ProjectsPage loading", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(1_700_000_000_000);
  });
  afterEach(() => vi.useRealTimers());

  it("shows six placeholder cards and no header button while loading", async () => {
    const pending = deferred<ProjectSummary[]>();
    new FakeBridge().on("feishu_fetch_projects", () => pending.promise).install();
    renderPage();
    expect(document.querySelectorAll(".kv-project-grid .kv-project-card")).toHaveLength(6);
    expect(screen.queryByText("+ 新建项目")).toBeNull();
    await act(async () => pending.resolve([A]));
    expect(screen.getByText("+ 新建项目")).toBeInTheDocument();
  });

  it("shows the cards in the returned order with summary and meta line", async () => {
    bridgeWith(() => [C, A, { ...B, last_updated: 1_700_000_000 - 3600, record_count: 0 }]);
    renderPage();
    await screen.findByText("丙项目");
    const titles = Array.from(document.querySelectorAll(".kv-card-title")).map((t) => t.textContent);
    expect(titles).toEqual(["丙项目", "甲项目", "乙项目"]);
    const summary = (name: string) =>
      within(card(name)).getByText((_, el) => el?.classList.contains("kv-project-card-summary") ?? false)
        .textContent;
    expect(summary("丙项目")).toBe("最新记录");
    expect(summary("甲项目")).toBe("甲的描述");
    expect(summary("乙项目")).toBe("暂无记录");
    const meta = (name: string) => card(name).querySelector(".kv-project-card-meta")?.textContent;
    expect(meta("丙项目")).toBe("3 条记录 · ");
    expect(meta("乙项目")).toBe("0 条记录 · 1 小时前");
    expect(document.querySelector(".kv-project-card-new")).toHaveTextContent("+新建项目");
  });

  it("shows the empty state, whose button opens the create dialog", async () => {
    bridgeWith(() => []);
    renderPage();
    expect(await screen.findByText("还没有项目，新建一个开始记录运维工作")).toBeInTheDocument();
    expect(screen.queryByText("+ 新建项目")).toBeNull();
    fireEvent.click(screen.getByText("新建项目", { selector: "button" }));
    expect(screen.getByRole("dialog")).toHaveTextContent("新建项目");
  });

  it("shows a failed load with a toast and a console line, and retries", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    let fail = true;
    new FakeBridge()
      .on("feishu_fetch_projects", () => (fail ? Promise.reject("请求失败: timeout") : [A]))
      .install();
    renderPage();
    expect(await screen.findByText("加载项目失败，请检查网络连接")).toBeInTheDocument();
    expect(screen.getByRole("status")).toHaveTextContent("✕ 加载项目失败: 请求失败: timeout");
    expect(error).toHaveBeenCalledWith("加载项目失败:", "请求失败: timeout");
    fail = false;
    fireEvent.click(screen.getByText("重试"));
    expect(await screen.findByText("甲项目")).toBeInTheDocument();
  });

  it.each([
    ["the first card's title when the list comes", false, "甲项目"],
    ["重试 again when it fails again", true, "重试"],
  ])("keeps the focus of 重试 on the list's place while it reads, then gives it to %s", async (_case, failAgain, expected) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    let answer = deferred<unknown>();
    let calls = 0;
    new FakeBridge()
      .on("feishu_fetch_projects", () => (++calls === 1 ? Promise.reject("请求失败: timeout") : answer.promise))
      .install();
    renderPage();
    const retry = await screen.findByRole("button", { name: "重试" });
    const user = userEvent.setup();
    retry.focus();
    await user.keyboard("{Enter}");
    const holder = document.querySelector(".kv-focus-holder") as HTMLElement;
    await waitFor(() => expect(holder).toHaveFocus());
    if (failAgain) await act(async () => answer.reject("请求失败: timeout"));
    else await act(async () => answer.resolve([A]));
    await waitFor(() => expect(document.activeElement?.textContent).toBe(expected));
    answer = deferred();
  });

  // 返回 from a project's records names the project left: its card takes the focus, once the
  // list is read; a project no longer listed (or none named) leaves it to the first card.
  it.each([
    { left: "pb", expected: "乙项目" },
    { left: "gone", expected: "甲项目" },
    { left: undefined, expected: "甲项目" },
  ])("gives the title of the card left ($left) the focus on a return by keyboard", async ({ left, expected }) => {
    bridgeWith(() => [A, makeProject({ record_id: "pb", name: "乙项目" })]);
    function Back() {
      const navigate = useNavigate();
      const root = useRef<HTMLDivElement>(null);
      useFocusKeeper(root);
      return (
        <div ref={root}>
          <button type="button" onClick={() => navigate("/", { state: { leftProject: left } })}>
            返回
          </button>
        </div>
      );
    }
    renderAt(
      "/project/pa",
      <Routes>
        <Route path="/" element={<ProjectsPage />} />
        <Route path="/project/:projectId" element={<Back />} />
      </Routes>,
    );
    const user = userEvent.setup();
    screen.getByRole("button", { name: "返回" }).focus();
    await user.keyboard("{Enter}");
    await waitFor(() => expect(screen.getByText(expected, { selector: ".kv-card-title" })).toHaveFocus());
  });

  it("renders outside texts as text", async () => {
    bridgeWith(() => [makeProject({ name: "<img src=x onerror=alert(1)>", description: "<b>d</b>" })]);
    renderPage();
    expect(await screen.findByText("<img src=x onerror=alert(1)>")).toBeInTheDocument();
    expect(document.querySelector(".kv-project-card img")).toBeNull();
    expect(screen.getByText("<b>d</b>")).toBeInTheDocument();
  });
});

describe("ProjectsPage keyboard", () => {
  it("gives each card a named link to its records, and a named menu button", async () => {
    bridgeWith(() => [A, B]);
    renderPage();
    await screen.findByText("乙项目");
    for (const [name, id] of [
      ["甲项目", "pa"],
      ["乙项目", "pb"],
    ]) {
      const link = screen.getByRole("link", { name });
      expect(link).toHaveAttribute("href", `/project/${id}`);
      expect(card(name)).toContainElement(link);
      const trigger = screen.getByRole("button", { name: `项目操作：${name}` });
      expect(trigger).toHaveAttribute("aria-expanded", "false");
    }
    fireEvent.click(screen.getByRole("button", { name: "项目操作：乙项目" }));
    expect(screen.getByRole("button", { name: "项目操作：乙项目" })).toHaveAttribute("aria-expanded", "true");
    // The new-project card is a button.
    fireEvent.click(screen.getByRole("button", { name: "新建项目" }));
    expect(screen.getByRole("dialog")).toHaveTextContent("新建项目");
  });

  it.each([
    ["a click on the link", (link: HTMLElement) => fireEvent.click(link)],
    ["Space on the link", (link: HTMLElement) => fireEvent.keyDown(link, { key: " " })],
  ])("opens the records on %s", async (_what, press) => {
    bridgeWith(() => [A]);
    renderPage();
    press(await screen.findByRole("link", { name: "甲项目" }));
    expect(screen.getByTestId("records")).toHaveTextContent("pa");
  });
});

describe("ProjectsPage actions", () => {
  it("opens the project's records on a card click, but not from the menu", async () => {
    bridgeWith(() => [A, B]);
    renderPage();
    await screen.findByText("乙项目");
    openMenu("乙项目");
    fireEvent.click(screen.getByText("删除"));
    expect(screen.queryByTestId("records")).toBeNull();
    fireEvent.click(card("乙项目"));
    expect(screen.getByTestId("records")).toHaveTextContent("pb");
  });

  it("toggles one menu at a time and never shows an old confirmation", async () => {
    bridgeWith(() => [A, B]);
    renderPage();
    await screen.findByText("甲项目");
    openMenu("甲项目");
    fireEvent.click(within(card("甲项目")).getByText("删除"));
    expect(within(card("甲项目")).getByText("删除项目及其单位？")).toBeInTheDocument();
    openMenu("乙项目");
    expect(within(card("甲项目")).queryByText("重命名")).toBeNull();
    expect(within(card("乙项目")).getByText("删除")).toBeInTheDocument();
    openMenu("甲项目");
    expect(within(card("甲项目")).getByText("删除")).toBeInTheDocument();
    expect(screen.queryByText("删除项目及其单位？")).toBeNull();
    openMenu("甲项目");
    expect(document.querySelector(".kv-project-card-menu")).toBeNull();
  });

  it("refuses to delete a project with records without sending anything", async () => {
    const bridge = bridgeWith(() => [C]);
    renderPage();
    await screen.findByText("丙项目");
    openMenu("丙项目");
    fireEvent.click(screen.getByText("删除"));
    expect(screen.getByRole("status")).toHaveTextContent("✕ 该项目下存在运维记录，无法删除");
    expect(document.querySelector(".kv-project-card-menu")).not.toBeNull();
    expect(bridge.callsOf("feishu_delete_project")).toEqual([]);
  });

  it("deletes after the confirmation, once for two presses, and reloads the list", async () => {
    let list = [A, B];
    const done = deferred<null>();
    const bridge = bridgeWith(() => list).on("feishu_delete_project", () => done.promise);
    renderPage();
    await screen.findByText("乙项目");
    openMenu("乙项目");
    fireEvent.click(screen.getByText("删除"));
    // Two presses before the page is drawn again (a double Enter): one delete.
    const confirm = screen.getByText("确认");
    act(() => {
      confirm.click();
      confirm.click();
    });
    expect(screen.getByText("删除中…")).toBeDisabled();
    list = [A];
    await act(async () => done.resolve(null));
    await waitFor(() => expect(screen.queryByText("乙项目")).toBeNull());
    expect(bridge.callsOf("feishu_delete_project")).toEqual([{ recordId: "pb" }]);
    expect(bridge.callsOf("feishu_fetch_projects")).toHaveLength(2);
    expect(document.querySelector(".kv-project-card-menu")).toBeNull();
  });

  it("keeps the confirmation after a failed delete and shows the error text", async () => {
    const bridge = bridgeWith(() => [B]).fail(
      "feishu_delete_project",
      "该项目下存在运维记录，无法删除",
    );
    renderPage();
    await screen.findByText("乙项目");
    openMenu("乙项目");
    fireEvent.click(screen.getByText("删除"));
    fireEvent.click(screen.getByText("确认"));
    expect(await screen.findByRole("status")).toHaveTextContent("✕ 该项目下存在运维记录，无法删除");
    expect(screen.getByText("确认")).toBeEnabled();
    expect(bridge.callsOf("feishu_fetch_projects")).toHaveLength(1);
  });

  it("keeps the confirmation on its project when a reload moves the cards", async () => {
    // A create whose dialog was closed mid-save reloads the list later, with the new project
    // first: the confirmation must stay with the project it was opened on.
    let list = [A, B];
    const created = deferred<ProjectSummary>();
    const bridge = bridgeWith(() => list)
      .on("feishu_create_project", () => created.promise)
      .answer("feishu_delete_project", null);
    renderPage();
    await screen.findByText("甲项目");
    fireEvent.click(screen.getByText("+ 新建项目"));
    fireEvent.change(screen.getByPlaceholderText("输入项目名称"), { target: { value: "新项目" } });
    fireEvent.click(screen.getByText("创建项目"));
    fireEvent.click(screen.getByLabelText("关闭"));
    openMenu("乙项目");
    fireEvent.click(screen.getByText("删除"));

    const N = makeProject({ record_id: "pn", name: "新项目", record_count: 0 });
    list = [N, A, B];
    await act(async () => created.resolve(N));
    await screen.findByText("新项目");
    expect(within(card("乙项目")).getByText("删除项目及其单位？")).toBeInTheDocument();
    expect(within(card("新项目")).queryByText("删除项目及其单位？")).toBeNull();
    fireEvent.click(within(card("乙项目")).getByText("确认"));
    await waitFor(() => expect(bridge.callsOf("feishu_delete_project")).toEqual([{ recordId: "pb" }]));
  });
});

describe("ProjectDialog", () => {
  it("creates with trimmed texts, is busy while saving, then closes and reloads", async () => {
    let list: ProjectSummary[] = [A];
    const created = deferred<ProjectSummary>();
    const bridge = bridgeWith(() => list).on("feishu_create_project", () => created.promise);
    renderPage();
    await screen.findByText("甲项目");
    fireEvent.click(screen.getByText("+ 新建项目"));
    const dialog = screen.getByRole("dialog");
    const nameField = within(dialog).getByPlaceholderText("输入项目名称");
    expect(nameField).toHaveFocus();
    const save = within(dialog).getByText("创建项目");
    expect(save).toBeDisabled();
    fireEvent.change(nameField, { target: { value: "   " } });
    expect(save).toBeDisabled();
    fireEvent.change(nameField, { target: { value: "  新项目 " } });
    fireEvent.change(within(dialog).getByPlaceholderText("输入项目描述（可选）"), {
      target: { value: " 描述\n" },
    });
    fireEvent.click(save);
    expect(within(dialog).getByText("正在创建…")).toBeDisabled();
    expect(within(dialog).getByText("取消")).toBeDisabled();
    expect(nameField).toBeDisabled();
    expect(bridge.callsOf("feishu_create_project")).toEqual([{ name: "新项目", description: "描述" }]);

    list = [makeProject({ record_id: "pn", name: "新项目" }), A];
    await act(async () => created.resolve(list[0]));
    await screen.findByText("新项目");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bridge.callsOf("feishu_fetch_projects")).toHaveLength(2);
  });

  it("keeps the dialog and the typed texts when the save fails", async () => {
    bridgeWith(() => [A, B]).fail("feishu_update_project", "项目名称已存在");
    renderPage();
    await screen.findByText("甲项目");
    openMenu("甲项目");
    fireEvent.click(screen.getByText("重命名"));
    const dialog = screen.getByRole("dialog");
    expect(dialog).toHaveTextContent("编辑项目");
    const nameField = within(dialog).getByPlaceholderText("输入项目名称");
    expect(nameField).toHaveValue("甲项目");
    expect(within(dialog).getByPlaceholderText("输入项目描述（可选）")).toHaveValue("甲的描述");
    fireEvent.change(nameField, { target: { value: "乙项目" } });
    fireEvent.click(within(dialog).getByText("保存"));
    expect(await within(dialog).findByText("项目名称已存在")).toHaveClass("kv-modal-error");
    expect(nameField).toHaveValue("乙项目");
    expect(within(dialog).getByText("保存")).toBeEnabled();
  });

  it("sends the unchanged name with a new description when editing", async () => {
    const bridge = bridgeWith(() => [A]).answer("feishu_update_project", null);
    renderPage();
    await screen.findByText("甲项目");
    openMenu("甲项目");
    fireEvent.click(screen.getByText("重命名"));
    fireEvent.change(screen.getByPlaceholderText("输入项目描述（可选）"), { target: { value: "新描述" } });
    fireEvent.click(screen.getByText("保存"));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(bridge.callsOf("feishu_update_project")).toEqual([
      { recordId: "pa", name: "甲项目", description: "新描述" },
    ]);
    expect(bridge.callsOf("feishu_fetch_projects")).toHaveLength(2);
  });

  it("closes on the overlay but not on a click inside the box", async () => {
    bridgeWith(() => []);
    renderPage();
    fireEvent.click(await screen.findByText("新建项目", { selector: "button" }));
    fireEvent.click(screen.getByRole("dialog"));
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    clickOverlay();
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("UnitsDialog", () => {
  async function openUnits(bridge: FakeBridge) {
    renderPage();
    await screen.findByText("甲项目");
    openMenu("甲项目");
    fireEvent.click(screen.getByText("编辑单位"));
    expect(screen.getByRole("dialog")).toHaveTextContent("编辑单位 — 甲项目");
    return bridge;
  }

  it("shows only the loading text while the units load, then the empty list and the add row", async () => {
    const units = deferred<unknown>();
    const bridge = bridgeWith(() => [A]).on("feishu_fetch_units", () => units.promise);
    await openUnits(bridge);
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("加载中...")).toBeInTheDocument();
    expect(within(dialog).queryByPlaceholderText("新增单位名称")).toBeNull();
    await act(async () => units.resolve([]));
    expect(within(dialog).getByText("暂无关联单位")).toBeInTheDocument();
    expect(within(dialog).getByText("+ 新增")).toBeDisabled();
    expect(bridge.callsOf("feishu_fetch_units")).toEqual([{ projectId: "pa" }]);
  });

  it("adds a unit with an empty description, and shows a refusal with the typed name kept", async () => {
    let units = [{ record_id: "u1", name: "一号楼", description: "" }];
    const bridge = bridgeWith(() => [A])
      .on("feishu_fetch_units", () => units)
      .on("feishu_create_unit", (args) =>
        args.name === "一号楼" ? Promise.reject("该项目下已存在同名单位") : { record_id: "u2" },
      );
    await openUnits(bridge);
    const field = await screen.findByPlaceholderText("新增单位名称");
    fireEvent.change(field, { target: { value: " 一号楼 " } });
    fireEvent.click(screen.getByText("+ 新增"));
    expect(await screen.findByText("该项目下已存在同名单位")).toBeInTheDocument();
    expect(field).toHaveValue(" 一号楼 ");

    fireEvent.change(field, { target: { value: " 二号楼 " } });
    units = [...units, { record_id: "u2", name: "二号楼", description: "" }];
    fireEvent.click(screen.getByText("+ 新增"));
    expect(await screen.findByText("二号楼")).toBeInTheDocument();
    expect(bridge.callsOf("feishu_create_unit")[1]).toEqual({
      projectId: "pa",
      name: "二号楼",
      description: "",
    });
    expect(screen.getByPlaceholderText("新增单位名称")).toHaveValue("");
    expect(screen.queryByText("该项目下已存在同名单位")).toBeNull();
  });

  it("renames one unit at a time and deletes without a confirmation", async () => {
    const bridge = bridgeWith(() => [A])
      .answer("feishu_fetch_units", [
        { record_id: "u1", name: "一号楼", description: "" },
        { record_id: "u2", name: "二号楼", description: "" },
      ])
      .answer("feishu_update_unit", null)
      .answer("feishu_delete_unit", null);
    await openUnits(bridge);
    await screen.findByText("一号楼");
    fireEvent.click(screen.getAllByText("编辑")[0]);
    expect(screen.getByDisplayValue("一号楼")).toHaveFocus();
    fireEvent.click(screen.getAllByText("编辑")[0]);
    expect(screen.queryByDisplayValue("一号楼")).toBeNull();
    const field = screen.getByDisplayValue("二号楼");
    fireEvent.change(field, { target: { value: "   " } });
    fireEvent.click(screen.getByText("保存"));
    expect(bridge.callsOf("feishu_update_unit")).toEqual([]);
    fireEvent.change(field, { target: { value: " 三号楼 " } });
    fireEvent.click(screen.getByText("保存"));
    await waitFor(() =>
      expect(bridge.callsOf("feishu_update_unit")).toEqual([
        { projectId: "pa", recordId: "u2", name: "三号楼", description: "" },
      ]),
    );
    await waitFor(() => expect(screen.queryByText("保存")).toBeNull());

    fireEvent.click(screen.getAllByText("删除")[0]);
    await waitFor(() => expect(bridge.callsOf("feishu_delete_unit")).toEqual([{ recordId: "u1" }]));
    expect(bridge.callsOf("feishu_fetch_units")).toHaveLength(3);
  });

  // Each action has its own busy flag: a second press while its request runs sends nothing
  // (a double click on "+ 新增" created two units of one name), and its label ends in "…".
  it.each([
    {
      action: "+ 新增",
      busy: "新增中…",
      cmd: "feishu_create_unit",
      start: () => {
        fireEvent.change(screen.getByPlaceholderText("新增单位名称"), { target: { value: "三号楼" } });
        return () => screen.getByText(/^(\+ 新增|新增中…)$/);
      },
    },
    {
      action: "保存",
      busy: "保存中…",
      cmd: "feishu_update_unit",
      start: () => {
        fireEvent.click(screen.getAllByText("编辑")[0]);
        fireEvent.change(screen.getByDisplayValue("一号楼"), { target: { value: "新名" } });
        return () => screen.getByText(/^(保存|保存中…)$/);
      },
    },
    {
      action: "删除",
      busy: "删除中…",
      cmd: "feishu_delete_unit",
      start: () => () => screen.getAllByText(/^(删除|删除中…)$/)[0],
    },
  ])("$action pressed twice sends one request and shows $busy", async ({ busy, cmd, start }) => {
    const pending = deferred<unknown>();
    const bridge = bridgeWith(() => [A])
      .answer("feishu_fetch_units", [
        { record_id: "u1", name: "一号楼", description: "" },
        { record_id: "u2", name: "二号楼", description: "" },
      ])
      .on(cmd, () => pending.promise);
    await openUnits(bridge);
    await screen.findByText("一号楼");
    const button = start();
    fireEvent.click(button());
    fireEvent.click(button());
    expect(bridge.callsOf(cmd)).toHaveLength(1);
    expect(button()).toHaveTextContent(busy);
    expect(button()).toBeDisabled();
    await act(async () => pending.resolve(null));
    await waitFor(() => expect(bridge.callsOf("feishu_fetch_units")).toHaveLength(2));
    expect(bridge.callsOf(cmd)).toHaveLength(1);
  });

  it("keeps the other actions usable while one runs", async () => {
    const pending = deferred<unknown>();
    const bridge = bridgeWith(() => [A])
      .answer("feishu_fetch_units", [{ record_id: "u1", name: "一号楼", description: "" }])
      .on("feishu_create_unit", () => pending.promise)
      .answer("feishu_delete_unit", null);
    await openUnits(bridge);
    await screen.findByText("一号楼");
    fireEvent.change(screen.getByPlaceholderText("新增单位名称"), { target: { value: "三号楼" } });
    fireEvent.click(screen.getByText("+ 新增"));
    expect(screen.getByText("新增中…")).toBeDisabled();
    expect(screen.getByText("删除")).toBeEnabled();
    expect(screen.getByText("编辑")).toBeEnabled();
    await act(async () => pending.resolve(null));
  });
});

describe("the project and units dialogs by keyboard", () => {
  it("two Enters in 项目名称 before the dialog is drawn again create one project", async () => {
    const pending = deferred<ProjectSummary>();
    const bridge = bridgeWith(() => [A]).on("feishu_create_project", () => pending.promise);
    renderPage();
    await screen.findByText("甲项目");
    fireEvent.click(screen.getByText("+ 新建项目"));
    const name = screen.getByPlaceholderText("输入项目名称");
    fireEvent.change(name, { target: { value: "新项目" } });
    const form = name.closest("form") as HTMLFormElement;
    act(() => {
      form.requestSubmit();
      form.requestSubmit();
    });
    expect(bridge.callsOf("feishu_create_project")).toHaveLength(1);
    await act(async () => pending.resolve(makeProject({ record_id: "pn", name: "新项目" })));
  });

  it("Enter in 项目名称 creates the project, not with a blank name; Escape closes and gives the focus back", async () => {
    const created = makeProject({ record_id: "pn", name: "新项目" });
    let list = [A];
    const bridge = bridgeWith(() => list).on("feishu_create_project", () => {
      list = [A, created];
      return created;
    });
    renderPage();
    await screen.findByText("甲项目");
    const user = userEvent.setup();
    const opener = screen.getByText("+ 新建项目");
    await user.click(opener);
    const name = screen.getByPlaceholderText("输入项目名称");
    expect(name).toHaveFocus();
    await user.type(name, "   {Enter}");
    expect(bridge.callsOf("feishu_create_project")).toEqual([]);
    await user.type(screen.getByPlaceholderText("输入项目描述（可选）"), "第一行{Enter}第二行");
    expect(bridge.callsOf("feishu_create_project")).toEqual([]);
    // what was typed is not dropped without a word
    await user.keyboard("{Escape}");
    expect(screen.getByRole("dialog")).toHaveTextContent("放弃未保存的修改？");
    await user.click(screen.getByRole("button", { name: "放弃" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(opener).toHaveFocus();
    await user.click(opener);
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(opener).toHaveFocus();

    await user.click(opener);
    await user.type(screen.getByPlaceholderText("输入项目名称"), " 新项目 {Enter}");
    await waitFor(() =>
      expect(bridge.callsOf("feishu_create_project")).toEqual([{ name: "新项目", description: "" }]),
    );
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    // the list is drawn anew, and the focus is on the new card: a second Enter opens no dialog
    // again but the new project, as Enter on its title does
    const card = () => document.querySelector('.kv-project-card[data-record-id="pn"]');
    await waitFor(() => expect(card()).toHaveFocus());
    await user.keyboard("{Enter}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(await screen.findByTestId("records")).toHaveTextContent("pn");
  });

  it("Enter in the unit fields adds and renames; Escape drops a rename first, then closes", async () => {
    let units = [{ record_id: "u1", name: "一号楼", description: "" }];
    const bridge = bridgeWith(() => [A])
      .on("feishu_fetch_units", () => units)
      .on("feishu_create_unit", (args) => {
        units = [...units, { record_id: "u2", name: String(args.name), description: "" }];
        return { record_id: "u2" };
      })
      .answer("feishu_update_unit", null);
    renderPage();
    await screen.findByText("甲项目");
    openMenu("甲项目");
    fireEvent.click(screen.getByText("编辑单位"));
    const user = userEvent.setup();
    const add = await screen.findByPlaceholderText("新增单位名称");
    expect(add).toHaveFocus();
    await user.type(add, "{Enter}");
    expect(bridge.callsOf("feishu_create_unit")).toEqual([]);
    await user.type(add, "二号楼{Enter}");
    expect(await screen.findByText("二号楼")).toBeInTheDocument();
    expect(bridge.callsOf("feishu_create_unit")).toEqual([{ projectId: "pa", name: "二号楼", description: "" }]);
    // back in the (new) add field for the next name
    expect(screen.getByPlaceholderText("新增单位名称")).toHaveFocus();

    await user.click(screen.getAllByText("编辑")[0]);
    const rename = screen.getByDisplayValue("一号楼");
    await user.keyboard("{Escape}");
    expect(rename).not.toBeInTheDocument();
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    await user.click(screen.getAllByText("编辑")[0]);
    await user.clear(screen.getByDisplayValue("一号楼"));
    await user.keyboard("甲楼{Enter}");
    await waitFor(() =>
      expect(bridge.callsOf("feishu_update_unit")).toEqual([
        { projectId: "pa", recordId: "u1", name: "甲楼", description: "" },
      ]),
    );
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    // opened from the card's menu, whose item is gone: the focus goes to the card's ⋯
    expect(within(card("甲项目")).getByText("⋯")).toHaveFocus();
  });

  it("after a create, an Enter while the list reloads opens no dialog; the new card then has the focus", async () => {
    const created = makeProject({ record_id: "pn", name: "新项目" });
    const slowList = deferred<ProjectSummary[]>();
    let fetches = 0;
    const bridge = new FakeBridge()
      .on("feishu_fetch_projects", () => (++fetches === 1 ? [A] : slowList.promise))
      .on("feishu_create_project", () => created)
      .install();
    renderPage();
    await screen.findByText("甲项目");
    const user = userEvent.setup();
    await user.click(screen.getByText("+ 新建项目"));
    await user.type(screen.getByPlaceholderText("输入项目名称"), "新项目{Enter}");
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    // the list is still on its way: the focus waits on the page's header with its title, not on
    // + 新建项目
    expect(bridge.callsOf("feishu_fetch_projects")).toHaveLength(2);
    expect(screen.getByRole("heading", { name: "我的项目" }).parentElement).toHaveFocus();
    await user.keyboard("{Enter}");
    expect(screen.queryByRole("dialog")).toBeNull();
    await act(async () => slowList.resolve([A, created]));
    const card = () => document.querySelector('.kv-project-card[data-record-id="pn"]');
    await waitFor(() => expect(card()).toHaveFocus());
  });

  it("the rename dialog gives the focus to its card's ⋯ after a save, once the list is back", async () => {
    let list = [A, B];
    bridgeWith(() => list).on("feishu_update_project", () => {
      list = [{ ...A, name: "甲项目二期" }, B];
      return null;
    });
    renderPage();
    await screen.findByText("甲项目");
    openMenu("甲项目");
    fireEvent.click(screen.getByText("重命名"));
    const user = userEvent.setup();
    const name = screen.getByDisplayValue("甲项目");
    expect(name).toHaveFocus();
    await user.clear(name);
    await user.type(name, "甲项目二期{Enter}");
    await screen.findByText("甲项目二期");
    await waitFor(() => expect(within(card("甲项目二期")).getByText("⋯")).toHaveFocus());
  });
});

describe("the card menu by keyboard", () => {
  const trigger = (name: string) => within(card(name)).getByRole("button", { name: `项目操作：${name}` });
  const item = (name: string) => screen.getByRole("menuitem", { name });

  async function openByKeyboard(name: string) {
    const user = userEvent.setup();
    trigger(name).focus();
    await user.keyboard("{Enter}");
    return user;
  }

  it("opens on its first item; Up, Down, Home and End move round it; Enter chooses", async () => {
    bridgeWith(() => [A, B]).answer("feishu_fetch_units", []);
    renderPage();
    await screen.findByText("乙项目");
    const user = await openByKeyboard("甲项目");
    expect(screen.getByRole("menu")).toBeInTheDocument();
    expect(trigger("甲项目")).toHaveAttribute("aria-expanded", "true");
    const steps: [string, string][] = [
      ["{ArrowDown}", "编辑单位"],
      ["{ArrowDown}", "删除"],
      ["{ArrowDown}", "重命名"],
      ["{ArrowUp}", "删除"],
      ["{Home}", "重命名"],
      ["{End}", "删除"],
      ["{ArrowUp}", "编辑单位"],
    ];
    expect(item("重命名")).toHaveFocus();
    for (const [key, now] of steps) {
      await user.keyboard(key);
      expect(item(now), `${key} → ${now}`).toHaveFocus();
    }
    await user.keyboard("{Enter}");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(await screen.findByRole("dialog")).toHaveTextContent("编辑单位 — 甲项目");
  });

  it.each([
    ["Escape", "{Escape}"],
    ["Tab", "{Tab}"],
  ])("%s closes it and the focus goes on from ⋯", async (_, key) => {
    bridgeWith(() => [A, B]);
    renderPage();
    await screen.findByText("乙项目");
    const user = await openByKeyboard("甲项目");
    expect(document.querySelector(".kv-project-card-menu")).not.toBeNull();
    await user.keyboard("{ArrowDown}");
    expect(item("编辑单位")).toHaveFocus();
    await user.keyboard(key);
    expect(document.querySelector(".kv-project-card-menu")).toBeNull();
    if (key === "{Escape}") expect(trigger("甲项目")).toHaveFocus();
    else expect(document.activeElement).not.toBe(document.body);
  });

  it("删除 puts the focus on the confirmation's 取消, which is the plain button and 确认 the danger one", async () => {
    const deleted = deferred<null>();
    let list = [A, B];
    bridgeWith(() => list).on("feishu_delete_project", () => {
      list = [B];
      return deleted.promise;
    });
    renderPage();
    await screen.findByText("乙项目");
    const user = await openByKeyboard("甲项目");
    await user.keyboard("{End}{Enter}");
    expect(item("取消")).toHaveFocus();
    expect(item("确认")).toHaveClass("kv-project-card-menu-danger");
    expect(item("取消")).not.toHaveClass("kv-project-card-menu-danger");
    await user.keyboard("{Enter}");
    expect(screen.queryByRole("menuitem", { name: "取消" })).toBeNull();
    expect(item("删除")).toHaveFocus();
    await user.keyboard("{Enter}");
    await user.keyboard("{ArrowUp}{Enter}");
    // 确认 is disabled while the delete runs: the menu holds the focus
    expect(screen.getByRole("menuitem", { name: "删除中…" })).toBeDisabled();
    await waitFor(() => expect(screen.getByRole("menu")).toHaveFocus());
    await act(async () => deleted.resolve(null));
    // the list is back: the focus is on the next card
    await waitFor(() => expect(within(card("乙项目")).getByRole("link", { name: "乙项目" })).toHaveFocus());
  });
});

