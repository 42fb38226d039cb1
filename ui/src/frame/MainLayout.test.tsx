import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge } from "../test/fakeBridge";
import { makeUser } from "../test/fixtures";
import { renderAt } from "../test/renderInRouter";
import { App } from "./App";
import { MainLayout } from "./MainLayout";

function activeLinks(): string[] {
  return Array.from(document.querySelectorAll(".kv-nav-icon-link-active")).map(
    (a) => a.textContent ?? "",
  );
}

function renderLayout(path: string, onLogout = vi.fn(() => Promise.resolve()), user = makeUser()) {
  new FakeBridge().answer("feishu_fetch_projects", []).install();
  renderAt(path, <MainLayout user={user} onLogout={onLogout} onLogin={() => {}} status="success" />);
  return onLogout;
}

describe("navigation rail", () => {
  beforeEach(() => {
    // the router warns about paths without a route, which these cases visit on purpose
    vi.spyOn(console, "warn").mockImplementation(() => {});
  });

  it.each([
    ["/", ["项目"]],
    ["/insights", ["洞察"]],
    ["/insights/extra", ["洞察"]],
    ["/insightsx", []],
    ["/qa", ["问答"]],
    ["/qa/1", ["问答"]],
    ["/settings", ["设置"]],
    ["/settings/more", ["设置"]],
    ["/project/42", []],
    ["/project/42/batch", []],
    ["/nowhere", []],
  ])("on %s highlights %j", (path, expected) => {
    renderLayout(path);
    expect(activeLinks()).toEqual(expected);
    expect(document.querySelectorAll(".kv-nav-icon-link")).toHaveLength(4);
  });

  it("links in order to the four screens", () => {
    renderLayout("/");
    const links = Array.from(document.querySelectorAll<HTMLAnchorElement>(".kv-nav-icon-link"));
    expect(links.map((a) => [a.textContent, a.getAttribute("href")])).toEqual([
      ["项目", "/"],
      ["洞察", "/insights"],
      ["问答", "/qa"],
      ["设置", "/settings"],
    ]);
    expect(screen.getByAltText("凯沃")).toHaveClass("kv-nav-logo");
  });

  it.each(["/nowhere"])(
    "shows the rail with an empty content area on %s",
    (path) => {
      renderLayout(path);
      expect(document.querySelector(".kv-nav")).not.toBeNull();
      expect(document.querySelector(".kv-main")).toBeEmptyDOMElement();
    },
  );

  it.each([
    ["/qa", "问答"],
    ["/settings", "设置"],
  ])("shows its screen on %s", async (path, title) => {
    renderLayout(path);
    expect(document.querySelector(".kv-main h1.kv-page-title")).toHaveTextContent(title);
    await act(async () => {});
  });

  it.each([
    ["/project/42", "+ 新建记录"],
    ["/project/42/batch", "开始批量分析"],
  ])("shows the project's screen on %s", async (path, button) => {
    renderLayout(path);
    expect(await screen.findByText(button)).toBeInTheDocument();
  });
});

describe("user block", () => {
  it.each([
    ["", "𠀀字", "𠀀"],
    ["", "张三", "张"],
    ["", "", ""],
  ])("with the avatar %j and the name %j shows a badge with the first character", (avatar, name, initial) => {
    renderLayout("/", undefined, makeUser({ avatar_url: avatar, name }));
    expect(document.querySelector(".kv-nav-avatar-fallback")?.textContent).toBe(initial);
    expect(document.querySelector(".kv-nav-user")).toHaveAttribute("title", name);
  });

  it("shows the avatar picture when there is one", () => {
    renderLayout("/", undefined, makeUser({ avatar_url: "https://img.example/a.png" }));
    expect(document.querySelector(".kv-nav-avatar")).toHaveAttribute(
      "src",
      "https://img.example/a.png",
    );
  });

  it("opens and closes the menu; a press outside closes it without signing out", () => {
    const onLogout = renderLayout("/");
    const block = document.querySelector(".kv-nav-user") as HTMLElement;
    fireEvent.click(block);
    expect(document.querySelector(".kv-nav-user-menu-name")).toHaveTextContent("张三");
    fireEvent.click(document.querySelector(".kv-nav-user-menu-name") as HTMLElement);
    expect(document.querySelector(".kv-nav-user-menu")).toBeNull();
    fireEvent.click(block);
    fireEvent.mouseDown(document.querySelector(".kv-main") as HTMLElement);
    expect(document.querySelector(".kv-nav-user-menu")).toBeNull();
    expect(onLogout).not.toHaveBeenCalled();
  });

  it("opens the menu from its named button, which tells whether it is open", () => {
    renderLayout("/");
    const button = screen.getByRole("button", { name: "张三" });
    expect(button).toHaveAttribute("aria-expanded", "false");
    fireEvent.click(button);
    expect(document.querySelector(".kv-nav-user-menu-name")).toHaveTextContent("张三");
    expect(button).toHaveAttribute("aria-expanded", "true");
    fireEvent.click(button);
    expect(document.querySelector(".kv-nav-user-menu")).toBeNull();
  });

  it("asks before signing out; 取消 and Escape keep the user signed in", async () => {
    const onLogout = renderLayout("/");
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: "张三" }));
    await user.click(screen.getByRole("menuitem", { name: "退出登录" }));
    expect(onLogout).not.toHaveBeenCalled();
    expect(screen.getByRole("group", { name: "退出后需重新授权" })).toBeInTheDocument();
    // the question takes the focus on its safe choice
    expect(screen.getByRole("menuitem", { name: "取消" })).toHaveFocus();
    await user.keyboard("{Enter}");
    expect(screen.getByRole("menuitem", { name: "退出登录" })).toHaveFocus();
    await user.keyboard("{Enter}");
    expect(screen.getByRole("menuitem", { name: "取消" })).toHaveFocus();
    await user.keyboard("{Escape}");
    expect(document.querySelector(".kv-nav-user-menu")).toBeNull();
    expect(screen.getByRole("button", { name: "张三" })).toHaveFocus();
    expect(onLogout).not.toHaveBeenCalled();

    await user.keyboard("{Enter}");
    await user.keyboard("{Enter}");
    await user.click(screen.getByRole("menuitem", { name: "确认退出" }));
    expect(onLogout).toHaveBeenCalledTimes(1);
  });

  it("takes the card menu's keys: first item, arrows round the ends, Home, End, Escape, Tab", async () => {
    renderLayout("/");
    const user = userEvent.setup();
    const avatar = screen.getByRole("button", { name: "张三" });
    avatar.focus();
    await user.keyboard("{Enter}");
    expect(screen.getByRole("menu", { name: "账号" })).toBeInTheDocument();
    expect(screen.getByRole("menuitem", { name: "退出登录" })).toHaveFocus();
    await user.keyboard("{Enter}");
    const focused = () => document.activeElement?.textContent;
    expect(focused()).toBe("取消");
    await user.keyboard("{ArrowDown}");
    expect(focused()).toBe("确认退出");
    await user.keyboard("{ArrowUp}");
    expect(focused()).toBe("取消");
    await user.keyboard("{Home}");
    expect(focused()).toBe("确认退出");
    await user.keyboard("{End}");
    expect(focused()).toBe("取消");
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(avatar).toHaveFocus();
    await user.keyboard("{Enter}");
    expect(screen.getByRole("menuitem", { name: "退出登录" })).toHaveFocus();
    await user.tab();
    expect(screen.queryByRole("menu")).toBeNull();
  });
});

describe("sign-out through the root", () => {
  it("returns to the login screen only when the sign-out succeeded", async () => {
    const bridge = new FakeBridge()
      .answer("feishu_get_saved_user", makeUser())
      .answer("feishu_fetch_projects", [])
      .fail("feishu_logout", "清除用户信息失败: busy")
      .install();
    render(<App />);
    await screen.findByText("我的项目");
    fireEvent.click(document.querySelector(".kv-nav-user") as HTMLElement);
    fireEvent.click(screen.getByText("退出登录"));
    fireEvent.click(screen.getByText("确认退出"));
    await act(async () => {});
    expect(bridge.callsOf("feishu_logout")).toHaveLength(1);
    expect(screen.getByText("我的项目")).toBeInTheDocument();
    expect(document.querySelector(".kv-toast")).toBeNull();
    // the question stays with the reason, its button back for another try
    expect(screen.getByRole("alert")).toHaveTextContent("清除用户信息失败: busy");
    expect(screen.getByRole("menuitem", { name: "确认退出" })).toHaveFocus();

    bridge.answer("feishu_logout", null);
    fireEvent.click(screen.getByText("确认退出"));
    expect(await screen.findByText("使用飞书登录")).toBeInTheDocument();
  });

  it.each(["rail", "settings"])("puts the focus on 使用飞书登录 after signing out from the %s", async (from) => {
    new FakeBridge()
      .answer("feishu_get_saved_user", makeUser())
      .answer("feishu_fetch_projects", [])
      .answer("feishu_logout", null)
      .answer("load_ai_config", { endpoint: "", api_key: "", model: "" })
      .answer("feishu_fetch_nickname_maps", [])
      .install();
    window.history.pushState({}, "", from === "rail" ? "/" : "/settings");
    try {
      render(<App />);
      const user = userEvent.setup();
      if (from === "rail") {
        await screen.findByText("我的项目");
        screen.getByRole("button", { name: "张三" }).focus();
        await user.keyboard("{Enter}{Enter}{ArrowDown}");
        expect(document.activeElement).toHaveTextContent("确认退出");
      } else {
        (await screen.findByRole("button", { name: "退出登录" })).focus();
        await user.keyboard("{Enter}");
        await user.keyboard("{Shift>}{Tab}{/Shift}");
        expect(document.activeElement).toHaveTextContent("确认退出");
      }
      await user.keyboard("{Enter}");
      const login = await screen.findByRole("button", { name: "使用飞书登录" });
      await waitFor(() => expect(login).toHaveFocus());
    } finally {
      window.history.pushState({}, "", "/");
    }
  });

  it("shows the same path again after signing out and in", async () => {
    window.history.pushState({}, "", "/settings");
    try {
      vi.spyOn(console, "log").mockImplementation(() => {});
      const bridge = new FakeBridge()
        .answer("feishu_get_saved_user", makeUser())
        .answer("feishu_logout", null)
        .answer("feishu_login_exchange", makeUser())
        .install();
      render(<App />);
      await waitFor(() => expect(activeLinks()).toEqual(["设置"]));
      fireEvent.click(document.querySelector(".kv-nav-user") as HTMLElement);
      fireEvent.click(screen.getByText("退出登录", { selector: ".kv-nav-user-menu-item" }));
      fireEvent.click(screen.getByText("确认退出"));
      await screen.findByText("使用飞书登录");
      act(() => bridge.emit("deep-link://new-url", ["kavro://oauth-callback?code=c&state=s"]));
      await waitFor(() => expect(activeLinks()).toEqual(["设置"]));
    } finally {
      window.history.pushState({}, "", "/");
    }
  });
});
