import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { StrictMode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../frame/App";
import { deferred, FakeBridge } from "../test/fakeBridge";
import { makeUser } from "../test/fixtures";
import { DEEP_LINK_EVENT, OAUTH_CALLBACK_EVENT } from "./useFeishuLogin";

const LINK = "kavro://oauth-callback?code=abc&state=xyz";
const ALREADY_DONE = "该授权码已处理过，请勿重复操作";

function signedOutBridge(): FakeBridge {
  return new FakeBridge()
    .answer("feishu_get_saved_user", null)
    .answer("feishu_login_start", null)
    .answer("feishu_fetch_projects", [])
    .install();
}

async function renderSignedOut(bridge = signedOutBridge()) {
  render(<App />);
  await screen.findByText("使用飞书登录");
  await waitFor(() => expect(bridge.listenersOf(DEEP_LINK_EVENT)).toBe(1));
  await waitFor(() => expect(bridge.listenersOf(OAUTH_CALLBACK_EVENT)).toBe(1));
  return bridge;
}

function loginButton(): HTMLButtonElement {
  return document.querySelector(".kv-login-btn") as HTMLButtonElement;
}

describe("start", () => {
  it("shows the check screen, then the main layout for a saved user", async () => {
    const saved = deferred<unknown>();
    new FakeBridge()
      .on("feishu_get_saved_user", () => saved.promise)
      .answer("feishu_fetch_projects", [])
      .install();
    render(<App />);
    expect(screen.getByText("加载中...")).toBeInTheDocument();
    await act(async () => saved.resolve(makeUser()));
    expect(await screen.findByText("我的项目")).toBeInTheDocument();
    expect(document.querySelector(".kv-login-page")).toBeNull();
  });

  it.each([
    ["no saved user", (b: FakeBridge) => b.answer("feishu_get_saved_user", null)],
    ["a failed check", (b: FakeBridge) => b.fail("feishu_get_saved_user", "解析用户信息失败: x")],
  ])("shows the idle login screen after %s, without a message", async (_, script) => {
    script(new FakeBridge()).install();
    render(<App />);
    await screen.findByText("使用飞书登录");
    expect(loginButton()).toBeEnabled();
    expect(screen.queryByText("取消")).toBeNull();
    expect(document.querySelector(".kv-login-error")).toBeNull();
    expect(document.querySelector(".kv-toast")).toBeNull();
    expect(screen.getByText("v0.1.0")).toBeInTheDocument();
    expect(screen.getByText("运维记录，从群聊到台账")).toBeInTheDocument();
  });
});

describe("sign-in", () => {
  beforeEach(() => {
    vi.spyOn(console, "log").mockImplementation(() => {});
  });

  it("waits for the browser after the start, and cancel sends nothing", async () => {
    const bridge = await renderSignedOut();
    fireEvent.click(loginButton());
    expect(await screen.findByText("请在浏览器中完成授权...")).toBeInTheDocument();
    expect(loginButton()).toBeDisabled();
    expect(loginButton()).toHaveClass("kv-login-btn-pending");
    expect(bridge.callsOf("feishu_login_start")).toEqual([{}]);
    const callsBefore = bridge.calls.length;
    fireEvent.click(screen.getByText("取消"));
    expect(screen.getByText("使用飞书登录")).toBeInTheDocument();
    expect(loginButton()).toBeEnabled();
    expect(bridge.calls.length).toBe(callsBefore);
  });

  it.each([
    ["取消 from the keyboard", "{Enter}"],
    ["Escape", "{Escape}"],
  ])("puts the focus on 取消 while it waits; %s cancels and the focus is back on the sign-in button", async (_, key) => {
    const bridge = await renderSignedOut();
    const user = userEvent.setup();
    loginButton().focus();
    await user.keyboard("{Enter}");
    expect(await screen.findByText("请在浏览器中完成授权...")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "取消" })).toHaveFocus();
    const callsBefore = bridge.calls.length;
    await user.keyboard(key);
    expect(screen.queryByRole("button", { name: "取消" })).toBeNull();
    expect(loginButton()).toBeEnabled();
    expect(loginButton()).toHaveFocus();
    expect(bridge.calls.length).toBe(callsBefore);
  });

  it("shows a failed start in the error box, without a toast", async () => {
    const bridge = signedOutBridge().fail("feishu_login_start", "无法打开浏览器");
    await renderSignedOut(bridge);
    fireEvent.click(loginButton());
    expect(await screen.findByText("无法打开浏览器")).toBeInTheDocument();
    expect(document.querySelector(".kv-login-error")).toHaveTextContent("无法打开浏览器");
    expect(loginButton()).toBeEnabled();
    expect(document.querySelector(".kv-toast")).toBeNull();
  });

  it("exchanges the link's code and state and shows the main layout with a toast", async () => {
    const bridge = await renderSignedOut();
    bridge.answer("feishu_login_exchange", makeUser({ name: "李四" }));
    fireEvent.click(loginButton());
    await screen.findByText("请在浏览器中完成授权...");
    act(() => bridge.emit(DEEP_LINK_EVENT, [LINK]));
    expect(await screen.findByText("我的项目")).toBeInTheDocument();
    expect(bridge.callsOf("feishu_login_exchange")).toEqual([{ code: "abc", state: "xyz" }]);
    expect(document.querySelector(".kv-toast")).toHaveTextContent("✓ 登录成功");
    expect(document.querySelector(".kv-nav-user")).toHaveAttribute("title", "李四");
  });

  it("still signs in when the link arrives after a cancel", async () => {
    const bridge = await renderSignedOut();
    bridge.answer("feishu_login_exchange", makeUser());
    fireEvent.click(loginButton());
    fireEvent.click(await screen.findByText("取消"));
    act(() => bridge.emit(DEEP_LINK_EVENT, [LINK]));
    expect(await screen.findByText("我的项目")).toBeInTheDocument();
  });

  it("ignores an exchange refused as already handled", async () => {
    const bridge = await renderSignedOut();
    bridge.fail("feishu_login_exchange", ALREADY_DONE);
    fireEvent.click(loginButton());
    await screen.findByText("请在浏览器中完成授权...");
    act(() => bridge.emit(DEEP_LINK_EVENT, [LINK]));
    await waitFor(() =>
      expect(console.log).toHaveBeenCalledWith("[kavro] 重复的deep link触发，已忽略"),
    );
    expect(screen.getByText("请在浏览器中完成授权...")).toBeInTheDocument();
    expect(document.querySelector(".kv-toast")).toBeNull();
    expect(document.querySelector(".kv-login-error")).toBeNull();
  });

  it("shows any other exchange failure in a toast and the error box", async () => {
    const bridge = await renderSignedOut();
    bridge.fail("feishu_login_exchange", "登录状态不匹配，请重新登录");
    act(() => bridge.emit(DEEP_LINK_EVENT, [LINK]));
    expect(await screen.findByRole("alert")).toHaveTextContent("登录状态不匹配，请重新登录");
    expect(document.querySelector(".kv-toast")).toHaveTextContent("✕ 登录状态不匹配，请重新登录");
    expect(loginButton()).toBeEnabled();
  });

  it("keeps a signed-in user when a later exchange fails", async () => {
    const bridge = new FakeBridge()
      .answer("feishu_get_saved_user", makeUser())
      .answer("feishu_fetch_projects", [])
      .fail("feishu_login_exchange", "没有进行中的登录")
      .install();
    render(<App />);
    await screen.findByText("我的项目");
    await waitFor(() => expect(bridge.listenersOf(DEEP_LINK_EVENT)).toBe(1));
    act(() => bridge.emit(DEEP_LINK_EVENT, [LINK]));
    expect(await screen.findByRole("status")).toHaveTextContent("✕ 没有进行中的登录");
    expect(screen.getByText("我的项目")).toBeInTheDocument();
  });

  it("refuses a link without a state before any exchange", async () => {
    const bridge = await renderSignedOut();
    const link = "kavro://oauth-callback?code=abc";
    act(() => bridge.emit(DEEP_LINK_EVENT, [link]));
    expect(await screen.findByRole("alert")).toHaveTextContent(`回调参数缺失: ${link}`);
    expect(document.querySelector(".kv-toast")).toHaveTextContent("✕ 回调参数缺失");
    expect(bridge.callsOf("feishu_login_exchange")).toEqual([]);
  });

  it.each([
    ["an empty list", []],
    ["an empty first link", ["", LINK]],
    ["a list of numbers", [5]],
    ["not a list", { url: LINK }],
  ])("does nothing for a deep-link payload of %s", async (_, payload) => {
    const bridge = await renderSignedOut();
    act(() => bridge.emit(DEEP_LINK_EVENT, payload));
    await act(async () => {});
    expect(console.log).not.toHaveBeenCalled();
    expect(bridge.callsOf("feishu_login_exchange")).toEqual([]);
  });

  it("turns an oauth-callback event into a link and counts links over both listeners", async () => {
    const bridge = await renderSignedOut();
    bridge.fail("feishu_login_exchange", ALREADY_DONE);
    act(() => bridge.emit(DEEP_LINK_EVENT, [LINK]));
    act(() => bridge.emit(OAUTH_CALLBACK_EVENT, { code: "a+b&c", state: "s t" }));
    act(() => bridge.emit(DEEP_LINK_EVENT, [LINK]));
    await waitFor(() => expect(bridge.callsOf("feishu_login_exchange")).toHaveLength(3));
    expect(bridge.callsOf("feishu_login_exchange")[1]).toEqual({ code: "a+b&c", state: "s t" });
    const counted = vi
      .mocked(console.log)
      .mock.calls.map((c) => String(c[0]))
      .filter((line) => line.startsWith("[kavro] deep link received ("));
    expect(counted).toEqual([
      "[kavro] deep link received (第1次):",
      "[kavro] deep link received (第2次):",
      "[kavro] deep link received (第3次):",
    ]);
  });

  it("logs the link without its query values", async () => {
    const bridge = await renderSignedOut();
    bridge.fail("feishu_login_exchange", ALREADY_DONE);
    act(() => bridge.emit(DEEP_LINK_EVENT, ["kavro://oauth-callback?code=SECRET1&state=SECRET2"]));
    await waitFor(() => expect(bridge.callsOf("feishu_login_exchange")).toHaveLength(1));
    const logged = vi.mocked(console.log).mock.calls.flat().map(String);
    expect(logged).toContain("[kavro] deep link received:");
    expect(logged).toContain("kavro://oauth-callback?code=***&state=***");
    expect(logged.join("\n")).not.toMatch(/SECRET/);
  });

  it("keeps the second of two quick toasts for its full 3,000 ms", async () => {
    const bridge = await renderSignedOut();
    vi.useFakeTimers();
    try {
      act(() => bridge.emit(DEEP_LINK_EVENT, ["kavro://oauth-callback"]));
      act(() => vi.advanceTimersByTime(2000));
      bridge.fail("feishu_login_exchange", "第二条");
      act(() => bridge.emit(DEEP_LINK_EVENT, [LINK]));
      await act(async () => {});
      expect(document.querySelector(".kv-toast")).toHaveTextContent("✕ 第二条");
      act(() => vi.advanceTimersByTime(2999));
      expect(document.querySelector(".kv-toast")).toHaveTextContent("✕ 第二条");
      act(() => vi.advanceTimersByTime(1));
      expect(document.querySelector(".kv-toast")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("listeners under strict mode", () => {
  afterEach(() => vi.restoreAllMocks());

  it("registers each listener once and exchanges a link once", async () => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    const bridge = signedOutBridge().answer("feishu_login_exchange", makeUser());
    const { unmount } = render(
      <StrictMode>
        <App />
      </StrictMode>,
    );
    await screen.findByText("使用飞书登录");
    await act(async () => {});
    expect(bridge.callsOf("plugin:event|listen").map((a) => a.event)).toEqual([
      DEEP_LINK_EVENT,
      OAUTH_CALLBACK_EVENT,
    ]);
    expect(bridge.callsOf("plugin:event|unlisten")).toEqual([]);
    expect(bridge.callsOf("feishu_get_saved_user")).toHaveLength(1);

    act(() => bridge.emit(DEEP_LINK_EVENT, [LINK]));
    expect(await screen.findByText("我的项目")).toBeInTheDocument();
    expect(bridge.callsOf("feishu_login_exchange")).toHaveLength(1);

    unmount();
    await waitFor(() => expect(bridge.callsOf("plugin:event|unlisten")).toHaveLength(2));
    expect(bridge.listeners).toEqual([]);
    expect(bridge.callbacks.size).toBe(0);
  });

  it("stops a listener whose registration answers only after the unmount", async () => {
    const pendingListen = deferred<number>();
    const bridge = signedOutBridge();
    bridge.on("plugin:event|listen", (args) =>
      args.event === DEEP_LINK_EVENT ? pendingListen.promise : 7,
    );
    const { unmount } = render(<App />);
    await screen.findByText("使用飞书登录");
    unmount();
    await act(async () => pendingListen.resolve(42));
    await waitFor(() =>
      expect(bridge.callsOf("plugin:event|unlisten")).toEqual(
        expect.arrayContaining([{ event: DEEP_LINK_EVENT, eventId: 42 }]),
      ),
    );
  });
});
