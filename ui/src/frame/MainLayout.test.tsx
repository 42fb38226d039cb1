import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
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

  it("signs out from the menu without a confirmation", () => {
    const onLogout = renderLayout("/");
    fireEvent.click(document.querySelector(".kv-nav-user") as HTMLElement);
    fireEvent.click(screen.getByText("退出登录"));
    expect(onLogout).toHaveBeenCalledTimes(1);
    expect(document.querySelector(".kv-nav-user-menu")).toBeNull();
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
    await act(async () => {});
    expect(bridge.callsOf("feishu_logout")).toHaveLength(1);
    expect(screen.getByText("我的项目")).toBeInTheDocument();
    expect(document.querySelector(".kv-toast")).toBeNull();

    bridge.answer("feishu_logout", null);
    fireEvent.click(document.querySelector(".kv-nav-user") as HTMLElement);
    fireEvent.click(screen.getByText("退出登录"));
    expect(await screen.findByText("使用飞书登录")).toBeInTheDocument();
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
      await screen.findByText("使用飞书登录");
      act(() => bridge.emit("deep-link://new-url", ["kavro://oauth-callback?code=c&state=s"]));
      await waitFor(() => expect(activeLinks()).toEqual(["设置"]));
    } finally {
      window.history.pushState({}, "", "/");
    }
  });
});
