import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { AiConfig, ManualRecord, NicknameMapRecord } from "../bridge";
import { installPressGuard } from "../shared/pressGuard";
import { deferred, FakeBridge } from "../test/fakeBridge";
import { makeProject, makeUser } from "../test/fixtures";
import { App } from "../frame/App";
import { DEFAULT_AI_ENDPOINT } from "./aiDefaults";
import { SettingsPage } from "./SettingsPage";
import { MANUAL_SIZE_LIMIT } from "./manualSize";
import { READ_PART_BYTES } from "./fileContent";

const CONFIG: AiConfig = { endpoint: "https://ai.example/", api_key: "sk-1", model: "m-2" };

function nick(record_id: string, nickname: string, real_name: string): NicknameMapRecord {
  return { record_id, nickname, real_name };
}

function manual(id: string, title: string, status: string, error_message: string | null = null): ManualRecord {
  return {
    id,
    project_id: "pa",
    title,
    file_path: `manuals/${id}.pdf`,
    status,
    chunk_count: null,
    error_message,
    uploaded_at: "2026-12-01T08:00:00+00:00",
  };
}

/** A bridge that answers the three mount requests; `over` replaces any of them. */
function mountBridge() {
  return new FakeBridge()
    .answer("load_ai_config", CONFIG)
    .answer("feishu_fetch_nickname_maps", [])
    .answer("feishu_fetch_projects", [
      makeProject({ record_id: "pa", name: "甲项目" }),
      makeProject({ record_id: "pb", name: "乙项目" }),
    ]);
}

async function renderPage(bridge: FakeBridge, onLogout = vi.fn(() => Promise.resolve()), user = makeUser()) {
  bridge.install();
  render(<SettingsPage user={user} onLogout={onLogout} onLogin={() => {}} status="success" />);
  await act(async () => {});
  return onLogout;
}

function section(title: string): HTMLElement {
  const heading = screen.getByText(title, { selector: ".kv-settings-section-title" });
  return heading.closest(".kv-settings-section") as HTMLElement;
}

function button(scope: HTMLElement, text: string | RegExp): HTMLButtonElement {
  return within(scope).getByRole("button", { name: text }) as HTMLButtonElement;
}

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const type = (el: HTMLElement, value: string) => fireEvent.change(el, { target: { value } });

describe("SettingsPage mount", () => {
  it("starts the three requests together, in page order, and shows the four sections", async () => {
    const config = deferred<AiConfig>();
    const bridge = mountBridge().on("load_ai_config", () => config.promise);
    await renderPage(bridge);
    expect(bridge.calls.map((c) => c.cmd)).toEqual([
      "load_ai_config",
      "feishu_fetch_nickname_maps",
      "feishu_fetch_projects",
    ]);
    expect(screen.getByText("设置", { selector: "h1.kv-page-title" })).toBeInTheDocument();
    expect(
      Array.from(document.querySelectorAll(".kv-settings-section-title")).map((h) => h.textContent),
    ).toEqual(["账号", "AI 配置", "处理人昵称映射", "手册管理"]);
    // the defaults stand until the stored settings arrive
    expect(field("API 地址").value).toBe(DEFAULT_AI_ENDPOINT);
    expect(field("API 地址").placeholder).toBe(DEFAULT_AI_ENDPOINT);
    await act(async () => config.resolve(CONFIG));
    expect(field("API 地址").value).toBe("https://ai.example/");
    expect(field("API Key").value).toBe("sk-1");
    expect(field("API Key").type).toBe("password");
    expect((field("模型") as unknown as HTMLSelectElement).value).toBe("m-2");
  });

  it("keeps the defaults and the empty lists when every mount request fails, silently", async () => {
    const bridge = new FakeBridge()
      .fail("load_ai_config", "读取失败: denied")
      .fail("feishu_fetch_nickname_maps", "请求失败: down")
      .fail("feishu_fetch_projects", "请求失败: down");
    await renderPage(bridge);
    expect(field("API 地址").value).toBe(DEFAULT_AI_ENDPOINT);
    expect(field("API Key").value).toBe("");
    const model = field("模型") as unknown as HTMLSelectElement;
    expect(model).toBeDisabled();
    expect(Array.from(model.options).map((o) => o.text)).toEqual(["deepseek-chat"]);
    expect(screen.getByText("暂无映射，添加后 AI 提取时会自动将昵称转换为真实姓名。")).toBeInTheDocument();
    const projects = section("手册管理").querySelector("select") as HTMLSelectElement;
    expect(Array.from(projects.options).map((o) => o.text)).toEqual(["选择项目"]);
    expect(document.querySelector(".kv-modal-error, .kv-toast")).toBeNull();
  });
});

describe("SettingsPage account", () => {
  it.each([
    ["a picture", makeUser({ avatar_url: "https://img.example/a.png", en_name: "" }), "img", null],
    ["a badge", makeUser({ avatar_url: "", name: "张三", en_name: "San Zhang" }), "张", "San Zhang"],
  ])("shows %s and the names", async (_case, user, avatar, enName) => {
    await renderPage(mountBridge(), undefined, user);
    const card = section("账号");
    if (avatar === "img") {
      expect(card.querySelector("img")).toHaveAttribute("src", user.avatar_url);
      expect(card.querySelector("img")).toHaveAttribute("alt", "");
    } else {
      expect(card.querySelector(".kv-nav-avatar-fallback")).toHaveTextContent(avatar);
    }
    expect(card.querySelector(".kv-settings-user-name")).toHaveTextContent(user.name);
    expect(card.querySelector(".kv-settings-user-en-name")?.textContent ?? null).toBe(enName);
  });

  it("signs out only after the confirmation; cancel goes back", async () => {
    const onLogout = await renderPage(mountBridge());
    const card = section("账号");
    fireEvent.click(button(card, "退出登录"));
    expect(within(card).getByText("退出后需重新授权")).toBeInTheDocument();
    fireEvent.click(button(card, "取消"));
    expect(within(card).queryByText("退出后需重新授权")).toBeNull();
    expect(onLogout).not.toHaveBeenCalled();
    fireEvent.click(button(card, "退出登录"));
    await act(async () => fireEvent.click(button(card, "确认退出")));
    expect(onLogout).toHaveBeenCalledTimes(1);
  });

  it("keeps the confirmation and shows why when signing out fails", async () => {
    const onLogout = vi.fn(() => Promise.reject("清除用户信息失败: Permission denied"));
    await renderPage(mountBridge(), onLogout);
    const card = section("账号");
    fireEvent.click(button(card, "退出登录"));
    await act(async () => fireEvent.click(button(card, "确认退出")));
    expect(within(card).getByText("退出后需重新授权")).toBeInTheDocument();
    expect(card.querySelector(".kv-modal-error")).toHaveTextContent("清除用户信息失败: Permission denied");
    fireEvent.click(button(card, "取消"));
    expect(card.querySelector(".kv-modal-error")).toBeNull();
  });
});

describe("SettingsPage sign-out through the root", () => {
  it("stays on the page with the confirmation and the reason when the saved user cannot be removed", async () => {
    window.history.pushState({}, "", "/settings");
    try {
      const bridge = mountBridge()
        .answer("feishu_get_saved_user", makeUser())
        .fail("feishu_logout", "清除用户信息失败: Permission denied (os error 13)")
        .install();
      render(<App />);
      const card = await screen.findByText("账号").then((h) => h.closest(".kv-settings-section") as HTMLElement);
      fireEvent.click(button(card, "退出登录"));
      await act(async () => fireEvent.click(button(card, "确认退出")));
      expect(bridge.callsOf("feishu_logout")).toHaveLength(1);
      expect(card.querySelector(".kv-modal-error")).toHaveTextContent(
        "清除用户信息失败: Permission denied (os error 13)",
      );
      expect(within(card).getByText("退出后需重新授权")).toBeInTheDocument();
      expect(screen.queryByText("使用飞书登录")).toBeNull();

      bridge.answer("feishu_logout", null);
      await act(async () => fireEvent.click(button(card, "确认退出")));
      expect(await screen.findByText("使用飞书登录")).toBeInTheDocument();
    } finally {
      window.history.pushState({}, "", "/");
    }
  });
});

describe("SettingsPage AI settings", () => {
  it.each([
    // endpoint, key, model list enabled, test enabled
    ["https://ai.example", "sk-1", true, true],
    ["   ", "sk-1", false, true],
    ["", "sk-1", false, true],
    ["https://ai.example", "", false, false],
    ["", "", false, false],
    ["https://ai.example", " ", true, true],
  ])("endpoint %j and key %j: model list %s, test %s", async (endpoint, key, listOn, testOn) => {
    await renderPage(mountBridge());
    type(field("API 地址"), endpoint);
    type(field("API Key"), key);
    const card = section("AI 配置");
    expect(button(card, "获取模型列表").disabled).toBe(!listOn);
    expect(button(card, "连通性测试").disabled).toBe(!testOn);
    expect(button(card, "保存配置")).toBeEnabled();
  });

  it.each([
    [["a", "m-2", "b"], "m-2"],
    [["x", "y"], "x"],
  ])("fetches the models %j with the trimmed endpoint and the key as typed; model %j", async (list, chosen) => {
    const models = deferred<string[]>();
    const bridge = mountBridge().on("fetch_ai_models", () => models.promise);
    await renderPage(bridge);
    type(field("API 地址"), "  https://ai.example/  ");
    type(field("API Key"), " sk key ");
    const card = section("AI 配置");
    fireEvent.click(button(card, "获取模型列表"));
    expect(bridge.callsOf("fetch_ai_models")).toEqual([
      { endpoint: "https://ai.example/", apiKey: " sk key " },
    ]);
    expect(button(card, "加载中…")).toBeDisabled();
    await act(async () => models.resolve(list));
    const select = field("模型") as unknown as HTMLSelectElement;
    expect(select).toBeEnabled();
    expect(Array.from(select.options).map((o) => o.value)).toEqual(list);
    expect(select.value).toBe(chosen);
    fireEvent.change(select, { target: { value: list[1] } });
    fireEvent.click(button(card, "保存配置"));
    expect(bridge.callsOf("save_ai_config")[0]).toEqual({
      endpoint: "https://ai.example/",
      apiKey: " sk key ",
      model: list[1],
    });
  });

  it("lists an endpoint's repeated model ids as they came, and a later list replaces them whole", async () => {
    const lists = [["m1", "m1", "m2"], ["m2", "m3"]];
    const bridge = mountBridge().on("fetch_ai_models", () => Promise.resolve(lists.shift()));
    await renderPage(bridge);
    const card = section("AI 配置");
    const select = field("模型") as unknown as HTMLSelectElement;
    await act(async () => fireEvent.click(button(card, "获取模型列表")));
    expect(Array.from(select.options).map((o) => o.value)).toEqual(["m1", "m1", "m2"]);
    await act(async () => fireEvent.click(button(card, "获取模型列表")));
    expect(Array.from(select.options).map((o) => o.value)).toEqual(["m2", "m3"]);
    expect(select.value).toBe("m2");
  });

  it("shows a failed model list in coral where the test result stands, and keeps the save message", async () => {
    const bridge = mountBridge()
      .answer("save_ai_config", null)
      .fail("fetch_ai_models", "API 返回错误 401 Unauthorized: no");
    await renderPage(bridge);
    const card = section("AI 配置");
    await act(async () => fireEvent.click(button(card, "保存配置")));
    await act(async () => fireEvent.click(button(card, "获取模型列表")));
    const result = card.querySelector(".kv-ai-test-result") as HTMLElement;
    expect(result).toHaveTextContent("API 返回错误 401 Unauthorized: no");
    expect(result.style.color).toBe("var(--kv-coral)");
    expect(card.querySelector(".kv-ai-save-message")).toHaveTextContent("保存成功");
    expect(field("模型")).toBeDisabled();
  });

  it("saves the fields unchecked, empty ones included, and shows the result in the secondary colour", async () => {
    const save = deferred<null>();
    const bridge = mountBridge().on("save_ai_config", () => save.promise);
    await renderPage(bridge);
    type(field("API 地址"), "  ");
    type(field("API Key"), "");
    const card = section("AI 配置");
    fireEvent.click(button(card, "保存配置"));
    expect(bridge.callsOf("save_ai_config")).toEqual([{ endpoint: "", apiKey: "", model: "m-2" }]);
    expect(button(card, "保存中…")).toBeDisabled();
    await act(async () => save.resolve(null));
    const message = card.querySelector(".kv-ai-save-message") as HTMLElement;
    expect(message).toHaveTextContent("保存成功");
    expect(message.style.color).toBe("var(--kv-text-secondary)");

    bridge.fail("save_ai_config", "保存失败: No space left on device");
    fireEvent.click(button(card, "保存配置"));
    expect(card.querySelector(".kv-ai-save-message")).toBeNull();
    await act(async () => {});
    expect(card.querySelector(".kv-ai-save-message")).toHaveTextContent("保存失败: No space left on device");
    expect((card.querySelector(".kv-ai-save-message") as HTMLElement).style.color).toBe(
      "var(--kv-text-secondary)",
    );
  });

  it("tests the connection with an empty endpoint; green on success, coral on failure; a save may run meanwhile", async () => {
    const test = deferred<string>();
    const save = deferred<null>();
    const bridge = mountBridge()
      .on("test_ai_connection", () => test.promise)
      .on("save_ai_config", () => save.promise);
    await renderPage(bridge);
    type(field("API 地址"), "");
    const card = section("AI 配置");
    fireEvent.click(button(card, "连通性测试"));
    expect(bridge.callsOf("test_ai_connection")).toEqual([{ endpoint: "", apiKey: "sk-1", model: "m-2" }]);
    expect(button(card, "测试中…")).toBeDisabled();
    // the save has a busy flag of its own
    fireEvent.click(button(card, "保存配置"));
    expect(button(card, "保存中…")).toBeDisabled();
    await act(async () => test.resolve("连接成功: OK"));
    const result = card.querySelector(".kv-ai-test-result") as HTMLElement;
    expect(result).toHaveTextContent("连接成功: OK");
    expect(result.style.color).toBe("var(--kv-success)");
    expect(button(card, "保存中…")).toBeDisabled();
    await act(async () => save.resolve(null));

    bridge.fail("test_ai_connection", "连接失败: refused");
    fireEvent.click(button(card, "连通性测试"));
    expect(card.querySelector(".kv-ai-test-result")).toBeNull();
    await act(async () => {});
    expect(card.querySelector(".kv-ai-test-result")).toHaveTextContent("连接失败: refused");
    expect((card.querySelector(".kv-ai-test-result") as HTMLElement).style.color).toBe("var(--kv-coral)");
    expect(document.querySelector(".kv-toast")).toBeNull();
  });
});

describe("SettingsPage nicknames", () => {
  const rows = () =>
    Array.from(document.querySelectorAll(".kv-nickname-row")).map((r) => [
      r.querySelector(".kv-nickname-row-nickname")?.textContent,
      r.querySelector(".kv-nickname-row-real-name")?.textContent,
    ]);
  const inputs = () => ({
    nickname: section("处理人昵称映射").querySelector(".kv-nickname-input") as HTMLInputElement,
    realName: section("处理人昵称映射").querySelector(".kv-real-name-input") as HTMLInputElement,
  });

  it.each([
    ["", "", false],
    ["  ", "王建国", false],
    ["老王", " ", false],
    [" 老王 ", " 王建国 ", true],
  ])("with %j and %j the add button is enabled: %s", async (nickname, realName, enabled) => {
    await renderPage(mountBridge());
    type(inputs().nickname, nickname);
    type(inputs().realName, realName);
    expect(button(section("处理人昵称映射"), "添加").disabled).toBe(!enabled);
  });

  it("adds trimmed, replaces an existing nickname in its sorted place, empties the fields", async () => {
    const bridge = mountBridge()
      .answer("feishu_fetch_nickname_maps", [nick("1", "a", "A"), nick("2", "c", "C")])
      .on("feishu_save_nickname_map", (args) =>
        nick(args.nickname === "c" ? "2" : "3", String(args.nickname), String(args.realName)),
      );
    await renderPage(bridge);
    expect(rows()).toEqual([
      ["a", "A"],
      ["c", "C"],
    ]);
    const card = section("处理人昵称映射");
    type(inputs().nickname, "  b ");
    type(inputs().realName, " B  B ");
    await act(async () => fireEvent.click(button(card, "添加")));
    expect(bridge.callsOf("feishu_save_nickname_map")).toEqual([{ nickname: "b", realName: "B  B" }]);
    expect(rows()).toEqual([
      ["a", "A"],
      ["b", "B  B"],
      ["c", "C"],
    ]);
    expect(inputs().nickname.value).toBe("");
    expect(inputs().realName.value).toBe("");

    // the same nickname twice at once: one row with the new name
    type(inputs().nickname, "c");
    type(inputs().realName, "新C");
    await act(async () => {
      fireEvent.click(button(card, "添加"));
      fireEvent.click(button(card, "添加"));
    });
    expect(rows()).toEqual([
      ["a", "A"],
      ["b", "B  B"],
      ["c", "新C"],
    ]);
  });

  it("keeps the fields and shows the error when adding fails", async () => {
    const bridge = mountBridge().fail("feishu_save_nickname_map", "保存昵称映射失败: down");
    await renderPage(bridge);
    type(inputs().nickname, "老王");
    type(inputs().realName, "王建国");
    await act(async () => fireEvent.click(button(section("处理人昵称映射"), "添加")));
    expect(section("处理人昵称映射").querySelector(".kv-modal-error")).toHaveTextContent(
      "保存昵称映射失败: down",
    );
    expect(inputs().nickname.value).toBe("老王");
    expect(inputs().realName.value).toBe("王建国");
  });

  it("deletes a row without a confirmation; a failed delete keeps it and shows why", async () => {
    let fail = true;
    const bridge = mountBridge()
      .answer("feishu_fetch_nickname_maps", [nick("1", "a", "A"), nick("2", "b", "B")])
      .on("feishu_delete_nickname_map", () =>
        fail ? Promise.reject("Supabase API 错误 500 Internal Server Error: x") : null,
      );
    await renderPage(bridge);
    const card = section("处理人昵称映射");
    const deleteOf = (i: number) =>
      document.querySelectorAll(".kv-nickname-row")[i].querySelector("button") as HTMLButtonElement;
    await act(async () => fireEvent.click(deleteOf(1)));
    expect(bridge.callsOf("feishu_delete_nickname_map")).toEqual([{ recordId: "2" }]);
    expect(rows()).toHaveLength(2);
    expect(card.querySelector(".kv-modal-error")).toHaveTextContent("Supabase API 错误 500");
    fail = false;
    await act(async () => fireEvent.click(deleteOf(1)));
    expect(card.querySelector(".kv-modal-error")).toBeNull();
    expect(rows()).toEqual([["a", "A"]]);
    await act(async () => fireEvent.click(deleteOf(0)));
    expect(screen.getByText("暂无映射，添加后 AI 提取时会自动将昵称转换为真实姓名。")).toBeInTheDocument();
  });
});

describe("SettingsPage nickname deletes", () => {
  const maps = [nick("1", "a", "A"), nick("2", "b", "B"), nick("3", "c", "C")];
  const rows = () =>
    Array.from(document.querySelectorAll(".kv-nickname-row")).map((r) => [
      r.querySelector(".kv-nickname-row-nickname")?.textContent,
      r.querySelector(".kv-nickname-row-real-name")?.textContent,
    ]);

  it("names each row's 删除 by its row", async () => {
    await renderPage(mountBridge().answer("feishu_fetch_nickname_maps", maps));
    const names = within(section("处理人昵称映射"))
      .getAllByRole("button", { name: /^删除/ })
      .map((b) => b.getAttribute("aria-label"));
    expect(names).toEqual(["删除 a → A", "删除 b → B", "删除 c → C"]);
  });

  it("runs one delete at a time: presses on any row while it runs send nothing", async () => {
    const pending = deferred<null>();
    const bridge = mountBridge()
      .answer("feishu_fetch_nickname_maps", maps)
      .on("feishu_delete_nickname_map", () => pending.promise);
    await renderPage(bridge);
    const card = section("处理人昵称映射");
    fireEvent.click(button(card, "删除 a → A"));
    expect(button(card, "删除 a → A")).toHaveTextContent("删除中…");
    fireEvent.click(button(card, "删除 a → A"));
    fireEvent.click(button(card, "删除 b → B"));
    expect(bridge.callsOf("feishu_delete_nickname_map")).toEqual([{ recordId: "1" }]);
    await act(async () => pending.resolve(null));
    expect(rows()).toEqual([["b", "B"], ["c", "C"]]);
  });

  it("a double-click on a row's 删除 deletes that row only, not the one that moved into its place", async () => {
    const uninstall = installPressGuard(window, { fromUser: () => true });
    try {
      const bridge = mountBridge()
        .answer("feishu_fetch_nickname_maps", maps)
        .answer("feishu_delete_nickname_map", null);
      await renderPage(bridge);
      const user = userEvent.setup();
      const first = () => section("处理人昵称映射").querySelector(".kv-nickname-delete") as HTMLElement;
      await user.click(first());
      await waitFor(() => expect(rows()).toHaveLength(2));
      // The pointer has not moved: the second press comes down on the row now first.
      await user.click(first());
      expect(bridge.callsOf("feishu_delete_nickname_map")).toEqual([{ recordId: "1" }]);
      expect(rows()).toEqual([["b", "B"], ["c", "C"]]);
    } finally {
      uninstall();
    }
  });
});

describe("SettingsPage manuals", () => {
  const card = () => section("手册管理");
  const projectSelect = () => card().querySelector("select") as HTMLSelectElement;
  const fileField = () => card().querySelector("input[type=file]") as HTMLInputElement;
  const titleField = () => card().querySelector("input[placeholder='手册标题']") as HTMLInputElement;
  const listed = () =>
    Array.from(document.querySelectorAll(".kv-manual-row")).map((r) => r.querySelector(".kv-manual-title")?.textContent);
  const choose = (file: File | null) =>
    fireEvent.change(fileField(), { target: { files: file ? [file] : [] } });

  it("loads a project's list on request only, with status colours and error messages", async () => {
    const lists: Record<string, ManualRecord[]> = {
      pa: [manual("m1", "泵站手册", "done"), manual("m2", "加药手册", "failed", "切块失败"), manual("m3", "新手册", "pending", "")],
      pb: [],
    };
    let fail = false;
    const bridge = mountBridge().on("fetch_manuals", (args) =>
      fail ? Promise.reject("加载手册失败: down") : lists[String(args.projectId)],
    );
    await renderPage(bridge);
    expect(button(card(), "加载列表")).toBeDisabled();
    fireEvent.change(projectSelect(), { target: { value: "pa" } });
    expect(bridge.callsOf("fetch_manuals")).toEqual([]);
    await act(async () => fireEvent.click(button(card(), "加载列表")));
    expect(bridge.callsOf("fetch_manuals")).toEqual([{ projectId: "pa" }]);
    expect(listed()).toEqual(["泵站手册", "加药手册", "新手册"]);
    const status = (i: number) =>
      document.querySelectorAll(".kv-manual-row")[i].querySelector(".kv-manual-status") as HTMLElement;
    expect([0, 1, 2].map((i) => [status(i).textContent, status(i).style.color])).toEqual([
      ["done", "var(--kv-success)"],
      ["failed", "var(--kv-text-muted)"],
      ["pending", "var(--kv-text-muted)"],
    ]);
    expect(Array.from(document.querySelectorAll(".kv-manual-error")).map((e) => e.textContent)).toEqual(["切块失败"]);

    const listedFor = () => card().querySelector(".kv-manual-list-for")?.textContent ?? null;
    expect(listedFor()).toBe("甲项目 的手册（3）");

    // another project empties the list, which never shows under a project it is not of; a
    // failed load leaves it empty
    fireEvent.change(projectSelect(), { target: { value: "pb" } });
    expect(listed()).toEqual([]);
    expect(listedFor()).toBeNull();
    fail = true;
    await act(async () => fireEvent.click(button(card(), "加载列表")));
    expect(listed()).toEqual([]);
    expect(listedFor()).toBeNull();
    fail = false;
    await act(async () => fireEvent.click(button(card(), "加载列表")));
    expect(listed()).toEqual([]);
    expect(listedFor()).toBe("乙项目 的手册：暂无");
    expect(card().querySelector(".kv-modal-error")).toBeNull();
  });

  it("drops a list that arrives after another project was chosen", async () => {
    const list = deferred<ManualRecord[]>();
    const bridge = mountBridge().on("fetch_manuals", () => list.promise);
    await renderPage(bridge);
    fireEvent.change(projectSelect(), { target: { value: "pa" } });
    await act(async () => fireEvent.click(button(card(), "加载列表")));
    fireEvent.change(projectSelect(), { target: { value: "pb" } });
    await act(async () => list.resolve([manual("m1", "泵站手册", "done")]));
    expect(listed()).toEqual([]);
    expect(button(card(), "加载列表")).toBeEnabled();
  });

  it.each([
    ["no file", null, "标题", "pa"],
    ["a blank title", new File(["x"], "a.pdf"), "  ", "pa"],
    ["no project", new File(["x"], "a.pdf"), "标题", ""],
  ])("keeps the upload button disabled with %s", async (_case, file, title, project) => {
    await renderPage(mountBridge());
    fireEvent.change(projectSelect(), { target: { value: project } });
    choose(file);
    type(titleField(), title);
    expect(button(card(), "上传手册")).toBeDisabled();
  });

  it.each([
    ["a file", [0x25, 0x50, 0x44, 0x46, 0x00, 0xff], "JVBERgD/"],
    ["an empty file", [], ""],
  ])("uploads %s to the project chosen then, reloads its list, and is ready for the same file again", async (_case, bytes, base64) => {
    const upload = deferred<string>();
    const reload = deferred<ManualRecord[]>();
    const bridge = mountBridge()
      .on("upload_manual", () => upload.promise)
      .on("fetch_manuals", () => reload.promise);
    await renderPage(bridge);
    fireEvent.change(projectSelect(), { target: { value: "pb" } });
    choose(new File([new Uint8Array(bytes)], "泵站 手册.pdf", { type: "application/pdf" }));
    type(titleField(), "  泵站手册 ");
    fireEvent.click(button(card(), "上传手册"));
    expect(button(card(), "上传中…")).toBeDisabled();
    await waitFor(() => expect(bridge.callsOf("upload_manual")).toHaveLength(1));
    expect(bridge.callsOf("upload_manual")[0]).toEqual({
      fileContent: base64,
      fileName: "泵站 手册.pdf",
      title: "泵站手册",
      projectId: "pb",
    });
    // the project changes while the upload runs: the reload is still of the upload's project
    fireEvent.change(projectSelect(), { target: { value: "pa" } });
    const oldField = fileField();
    await act(async () => upload.resolve("上传成功"));
    expect(bridge.callsOf("fetch_manuals")).toEqual([{ projectId: "pb" }]);
    // uploading ends only after the reload
    expect(button(card(), "上传中…")).toBeDisabled();
    await act(async () => reload.resolve([manual("m9", "泵站手册", "pending")]));
    expect(listed()).toEqual(["泵站手册"]);
    // named by its project, not by the one chosen now
    expect(card().querySelector(".kv-manual-list-for")).toHaveTextContent("乙项目 的手册（1）");
    expect(titleField().value).toBe("");
    expect(fileField()).not.toBe(oldField);
    expect(fileField().value).toBe("");
    expect(button(card(), "上传手册")).toBeDisabled();
    type(titleField(), "再来一次");
    choose(new File([new Uint8Array(bytes)], "泵站 手册.pdf"));
    expect(button(card(), "上传手册")).toBeEnabled();
    expect(card().querySelector(".kv-modal-error")).toBeNull();
  });

  it("shows a failed upload as it came, logs it, and keeps the title and the file", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = mountBridge().fail("upload_manual", "获取上传地址失败 403 Forbidden: denied");
    await renderPage(bridge);
    fireEvent.change(projectSelect(), { target: { value: "pa" } });
    choose(new File(["x"], "a.txt"));
    type(titleField(), "手册");
    fireEvent.click(button(card(), "上传手册"));
    await waitFor(() =>
      expect(card().querySelector(".kv-modal-error")).toHaveTextContent("获取上传地址失败 403 Forbidden: denied"),
    );
    expect(log).toHaveBeenCalledWith("上传手册失败:", "获取上传地址失败 403 Forbidden: denied");
    expect(bridge.callsOf("fetch_manuals")).toEqual([]);
    expect(titleField().value).toBe("手册");
    expect(button(card(), "上传手册")).toBeEnabled();
    expect(document.querySelector(".kv-toast")).toBeNull();
  });

  describe("size and reading", () => {
    const MB = 1024 * 1024;

    /** A small file that reports `size` bytes: the page must not read it to learn its size. */
    function fileOfSize(size: number): File {
      const file = new File(["x"], "大手册.pdf", { type: "application/pdf" });
      Object.defineProperty(file, "size", { value: size });
      return file;
    }

    async function pickAndUpload(bridge: FakeBridge, file: File) {
      await renderPage(bridge);
      fireEvent.change(projectSelect(), { target: { value: "pa" } });
      choose(file);
      type(titleField(), "手册");
      await act(async () => fireEvent.click(button(card(), "上传手册")));
    }

    it.each([
      ["just above the limit", MANUAL_SIZE_LIMIT + 1, "文件过大：50.1 MB，手册最大 50 MB"],
      ["of 150 MB", 150 * MB, "文件过大：150.0 MB，手册最大 50 MB"],
      ["of 1.5 GB", 1536 * MB, "文件过大：1536.0 MB，手册最大 50 MB"],
    ])("refuses a file %s at once, naming the limit and its size, without reading it", async (_, size, text) => {
      const read = vi.spyOn(FileReader.prototype, "readAsDataURL");
      const bridge = mountBridge().answer("upload_manual", "上传成功");
      await pickAndUpload(bridge, fileOfSize(size));
      expect(card().querySelector(".kv-modal-error")).toHaveTextContent(new RegExp(`^${text}$`));
      expect(read).not.toHaveBeenCalled();
      expect(bridge.callsOf("upload_manual")).toEqual([]);
      expect(button(card(), "上传手册")).toBeEnabled();
    });

    it("reads and sends a file of exactly the limit, busy until it is sent", async () => {
      const sent = deferred<string>();
      const reading = vi.spyOn(FileReader.prototype, "readAsDataURL");
      const bridge = mountBridge()
        .on("upload_manual", () => sent.promise)
        .answer("fetch_manuals", []);
      await pickAndUpload(bridge, fileOfSize(MANUAL_SIZE_LIMIT));
      expect(button(card(), "上传中…")).toBeDisabled();
      await waitFor(() => expect(bridge.callsOf("upload_manual")).toHaveLength(1));
      // Read a part at a time, each part once.
      expect(reading).toHaveBeenCalledTimes(Math.ceil(MANUAL_SIZE_LIMIT / READ_PART_BYTES));
      expect(button(card(), "上传中…")).toBeDisabled();
      await act(async () => sent.resolve("上传成功"));
      await waitFor(() => expect(button(card(), "上传手册")).toBeInTheDocument());
      expect(card().querySelector(".kv-modal-error")).toBeNull();
    });

    it("shows a reading error by its name and message", async () => {
      vi.spyOn(console, "error").mockImplementation(() => {});
      vi.spyOn(FileReader.prototype, "readAsDataURL").mockImplementation(function (this: FileReader) {
        Object.defineProperty(this, "error", { value: new DOMException("文件已被移走", "NotReadableError") });
        setTimeout(() => this.onerror?.(new ProgressEvent("error") as ProgressEvent<FileReader>), 0);
      });
      const bridge = mountBridge().answer("upload_manual", "上传成功");
      await pickAndUpload(bridge, new File(["x"], "a.pdf"));
      await waitFor(() =>
        expect(card().querySelector(".kv-modal-error")).toHaveTextContent(/^NotReadableError: 文件已被移走$/),
      );
      expect(bridge.callsOf("upload_manual")).toEqual([]);
      expect(button(card(), "上传手册")).toBeEnabled();
    });
  });
});

describe("SettingsPage Enter in a one-line field", () => {
  // Each section's main action, pressed by Enter in one of its fields, under the button's rules.
  const filled = async (bridge: FakeBridge) => {
    await renderPage(bridge);
    const nickname = section("处理人昵称映射");
    type(nickname.querySelector(".kv-nickname-input") as HTMLElement, "老王");
    type(nickname.querySelector(".kv-real-name-input") as HTMLElement, "王建国");
    const manuals = section("手册管理");
    fireEvent.change(manuals.querySelector("select") as HTMLSelectElement, { target: { value: "pa" } });
    fireEvent.change(manuals.querySelector("input[type=file]") as HTMLInputElement, {
      target: { files: [new File(["x"], "手册.pdf", { type: "application/pdf" })] },
    });
    type(manuals.querySelector("input[placeholder='手册标题']") as HTMLElement, "泵站手册");
  };
  const fieldOf = {
    "API 地址": () => field("API 地址"),
    "API Key": () => field("API Key"),
    昵称: () => section("处理人昵称映射").querySelector(".kv-nickname-input") as HTMLInputElement,
    真实姓名: () => section("处理人昵称映射").querySelector(".kv-real-name-input") as HTMLInputElement,
    手册标题: () => section("手册管理").querySelector("input[placeholder='手册标题']") as HTMLInputElement,
  };

  it.each([
    ["API 地址", "save_ai_config"],
    ["API Key", "save_ai_config"],
    ["昵称", "feishu_save_nickname_map"],
    ["真实姓名", "feishu_save_nickname_map"],
    ["手册标题", "upload_manual"],
  ] as const)("Enter in %s calls %s, and only that", async (name, cmd) => {
    const bridge = mountBridge()
      .answer("save_ai_config", null)
      .on("feishu_save_nickname_map", (args) => nick("9", String(args.nickname), String(args.realName)))
      .answer("upload_manual", "上传成功")
      .answer("fetch_manuals", []);
    await filled(bridge);
    const user = userEvent.setup();
    await user.type(fieldOf[name](), "{Enter}");
    await waitFor(() => expect(bridge.callsOf(cmd)).toHaveLength(1));
    for (const other of ["save_ai_config", "feishu_save_nickname_map", "upload_manual"]) {
      if (other !== cmd) expect(bridge.callsOf(other)).toEqual([]);
    }
  });

  it.each([
    ["昵称", "an empty real name", "feishu_save_nickname_map"],
    ["手册标题", "an empty title", "upload_manual"],
  ] as const)("Enter in %s with %s does nothing, as the disabled button", async (name, _, cmd) => {
    const bridge = mountBridge().answer("feishu_save_nickname_map", null).answer("upload_manual", "上传成功");
    await filled(bridge);
    type(fieldOf.真实姓名(), " ");
    type(fieldOf.手册标题(), "  ");
    const user = userEvent.setup();
    await user.type(fieldOf[name](), "{Enter}");
    await act(async () => {});
    expect(bridge.callsOf(cmd)).toEqual([]);
  });
});

describe("SettingsPage focus kept when a control is busy or goes", () => {
  it.each([
    ["获取模型列表", "fetch_ai_models", ["a", "b"]],
    ["连通性测试", "test_ai_connection", "连接成功"],
  ])("%s: the section holds the focus while it runs, then the button has it again", async (label, cmd, value) => {
    const answer = deferred<unknown>();
    const bridge = mountBridge().on(cmd, () => answer.promise);
    await renderPage(bridge);
    const user = userEvent.setup();
    const card = section("AI 配置");
    button(card, label).focus();
    await user.keyboard("{Enter}");
    expect(bridge.callsOf(cmd)).toHaveLength(1);
    const form = card.querySelector("form") as HTMLElement;
    await waitFor(() => expect(form).toHaveFocus());
    await act(async () => answer.resolve(value));
    await waitFor(() => expect(button(card, label)).toHaveFocus());
  });

  it("gives a deleted nickname row's focus to the next row, the last one, then the fields", async () => {
    const bridge = mountBridge()
      .answer("feishu_fetch_nickname_maps", [nick("1", "a", "A"), nick("2", "b", "B"), nick("3", "c", "C")])
      .answer("feishu_delete_nickname_map", null);
    await renderPage(bridge);
    const user = userEvent.setup();
    const deleteOf = (name: string) =>
      document.querySelector(`.kv-nickname-row[data-record-id="${name}"] button`) as HTMLButtonElement;
    deleteOf("1").focus();
    await user.keyboard("{Enter}");
    await waitFor(() => expect(deleteOf("2")).toHaveFocus());
    deleteOf("3").focus();
    await user.keyboard("{Enter}");
    await waitFor(() => expect(deleteOf("2")).toHaveFocus());
    await user.keyboard("{Enter}");
    await waitFor(() =>
      expect(section("处理人昵称映射").querySelector(".kv-nickname-input")).toHaveFocus(),
    );
  });

  // The upload replaces the file field and keeps 上传手册 disabled until a new file is chosen.
  it.each([
    { outcome: "fails", then: "上传手册" },
    { outcome: "succeeds", then: "the new file field" },
  ])("上传手册: the card holds the focus while the upload runs; when it $outcome $then has it", async ({ outcome }) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const upload = deferred<string>();
    const list = deferred<ManualRecord[]>();
    const bridge = mountBridge()
      .on("upload_manual", () => upload.promise)
      .on("fetch_manuals", () => list.promise);
    await renderPage(bridge);
    const user = userEvent.setup();
    const manuals = section("手册管理");
    const holder = manuals.querySelector(".kv-card") as HTMLElement;
    fireEvent.change(manuals.querySelector("select") as HTMLSelectElement, { target: { value: "pa" } });
    fireEvent.change(manuals.querySelector("input[type=file]") as HTMLInputElement, {
      target: { files: [new File(["x"], "a.pdf")] },
    });
    await user.type(manuals.querySelector("input[placeholder='手册标题']") as HTMLElement, "泵站手册");
    button(manuals, "上传手册").focus();
    await user.keyboard("{Enter}");
    await waitFor(() => expect(holder).toHaveFocus());
    await waitFor(() => expect(bridge.callsOf("upload_manual")).toHaveLength(1));
    expect(holder).toHaveFocus();
    if (outcome === "fails") {
      await act(async () => upload.reject("上传失败"));
      await waitFor(() => expect(button(manuals, "上传手册")).toHaveFocus());
      return;
    }
    await act(async () => upload.resolve("上传成功"));
    // the field is drawn anew at once, and keeps the focus while the list is read again
    const field = manuals.querySelector("input[type=file]");
    await waitFor(() => expect(field).toHaveFocus());
    expect(button(manuals, "上传中…")).toBeDisabled();
    await act(async () => list.resolve([manual("m1", "泵站手册", "pending")]));
    expect(button(manuals, "上传手册")).toBeDisabled();
    expect(field).toHaveFocus();
  });

  it("sends one save for Enter pressed twice in 真实姓名", async () => {
    const save = deferred<NicknameMapRecord>();
    const bridge = mountBridge().on("feishu_save_nickname_map", () => save.promise);
    await renderPage(bridge);
    const user = userEvent.setup();
    const card = section("处理人昵称映射");
    await user.type(card.querySelector(".kv-nickname-input") as HTMLElement, "老王");
    await user.type(card.querySelector(".kv-real-name-input") as HTMLElement, "王建国{Enter}{Enter}");
    expect(bridge.callsOf("feishu_save_nickname_map")).toHaveLength(1);
    await act(async () => save.resolve(nick("9", "老王", "王建国")));
    expect(bridge.callsOf("feishu_save_nickname_map")).toHaveLength(1);
  });

  it("退出登录 gives the focus to the question's 取消; Escape cancels it and goes back", async () => {
    const onLogout = await renderPage(mountBridge());
    const user = userEvent.setup();
    const card = section("账号");
    button(card, "退出登录").focus();
    await user.keyboard("{Enter}");
    await waitFor(() => expect(button(card, "取消")).toHaveFocus());
    await user.keyboard("{Shift>}{Tab}{/Shift}");
    expect(button(card, "确认退出")).toHaveFocus();
    await user.keyboard("{Escape}");
    expect(within(card).queryByText("退出后需重新授权")).toBeNull();
    await waitFor(() => expect(button(card, "退出登录")).toHaveFocus());
    expect(onLogout).not.toHaveBeenCalled();
  });
});
