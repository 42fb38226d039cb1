import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { StrictMode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { App } from "../frame/App";
import { deferred, FakeBridge } from "../test/fakeBridge";
import { formatBytes } from "./formatBytes";
import { clickOverlay } from "../test/overlay";

const OFFER = { rid: 7, currentVersion: "0.2.13", version: "1.2.0", date: null, body: "修复", rawJson: {} };
const OFFER_TEXT = "检测到新版本 v1.2.0，是否立即下载更新？";

afterEach(() => {
  vi.useRealTimers();
});

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [512, "512 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [5 * 1048576 + 524288, "5.5 MB"],
  ])("%i bytes read %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

/** A signed-out start whose update check answers `check`. */
function start(check: (b: FakeBridge) => FakeBridge) {
  const bridge = check(new FakeBridge().answer("feishu_get_saved_user", null)).install();
  render(<App />);
  return bridge;
}

/** Sends channel messages to the page callback of the last download, as the shell does. */
function channelOf(bridge: FakeBridge) {
  const calls = bridge.callsOf("plugin:updater|download_and_install");
  const args = calls[calls.length - 1];
  const id = (args.onEvent as { __channel__: number }).__channel__;
  return (item: object) => act(() => bridge.callbacks.get(id)?.(item));
}

const cross = () => screen.getByRole("button", { name: "关闭" });

describe("the update check at start", () => {
  it("shows nothing when there is no newer version", async () => {
    const bridge = start((b) => b);
    await screen.findByText("使用飞书登录");
    await waitFor(() => expect(bridge.callsOf("plugin:updater|check")).toEqual([{}]));
    expect(document.querySelector(".kv-modal")).toBeNull();
    expect(document.querySelector(".kv-toast")).toBeNull();
  });

  it("offers a newer version over the login screen, checking once", async () => {
    const bridge = start((b) => b.answer("plugin:updater|check", OFFER));
    expect(await screen.findByText(OFFER_TEXT)).toBeInTheDocument();
    expect(screen.getByText("发现新版本")).toBeInTheDocument();
    expect(screen.getByText("使用飞书登录")).toBeInTheDocument();
    expect(bridge.callsOf("plugin:updater|check")).toHaveLength(1);
  });

  it("checks once under StrictMode's double mount too", async () => {
    const bridge = new FakeBridge().answer("feishu_get_saved_user", null).install();
    render(
      <StrictMode>
        <App />
      </StrictMode>,
    );
    await screen.findByText("使用飞书登录");
    expect(bridge.callsOf("plugin:updater|check")).toHaveLength(1);
  });

  it("offers it over the saved-user check screen too", async () => {
    const saved = deferred<unknown>();
    start((b) =>
      b.on("feishu_get_saved_user", () => saved.promise).answer("plugin:updater|check", OFFER),
    );
    expect(await screen.findByText(OFFER_TEXT)).toBeInTheDocument();
    expect(screen.getByText("加载中...")).toBeInTheDocument();
  });

  it("forgets the offer on 稍后 and on an overlay click", async () => {
    const closes = [() => fireEvent.click(screen.getByText("稍后")), clickOverlay];
    for (const close of closes) {
      start((b) => b.answer("plugin:updater|check", OFFER));
      await screen.findByText(OFFER_TEXT);
      close();
      expect(document.querySelector(".kv-modal")).toBeNull();
      document.body.innerHTML = "";
    }
  });
});

describe("the focus after the dialog shown at start", () => {
  // Nothing had the focus when the dialog opened: closing it gives the focus to the screen's
  // start, not back to the page.
  it.each([
    { close: "稍后 by Enter", keys: "{Enter}" },
    { close: "Escape", keys: "{Escape}" },
    { close: "the cross by Space", keys: "{Shift>}{Tab}{Tab}{/Shift} " },
  ])("goes to 使用飞书登录 after $close", async ({ keys }) => {
    start((b) => b.answer("plugin:updater|check", OFFER));
    await screen.findByText(OFFER_TEXT);
    expect(screen.getByRole("button", { name: "稍后" })).toHaveFocus();
    await userEvent.setup().keyboard(keys);
    expect(document.querySelector(".kv-modal")).toBeNull();
    expect(screen.getByRole("button", { name: "使用飞书登录" })).toHaveFocus();
  });

  it("goes to 使用飞书登录 when the login screen came after the dialog (over the saved-user check)", async () => {
    const saved = deferred<unknown>();
    start((b) => b.on("feishu_get_saved_user", () => saved.promise).answer("plugin:updater|check", OFFER));
    await screen.findByText(OFFER_TEXT);
    await act(async () => saved.resolve(null));
    await screen.findByText("使用飞书登录");
    await userEvent.setup().keyboard("{Escape}");
    expect(screen.getByRole("button", { name: "使用飞书登录" })).toHaveFocus();
  });
});

describe("the download", () => {
  it("counts the progress messages in index order; the dialog stays until the download has ended", async () => {
    const download = deferred<unknown>();
    const bridge = start((b) =>
      b.answer("plugin:updater|check", OFFER).on("plugin:updater|download_and_install", () => download.promise),
    );
    fireEvent.click(await screen.findByText("下载更新"));
    const args = bridge.callsOf("plugin:updater|download_and_install")[0];
    expect(args.rid).toBe(7);
    const send = channelOf(bridge);
    expect(screen.getByText("正在下载更新（0 B）...")).toBeInTheDocument();
    expect(screen.getByRole("progressbar")).toBeInTheDocument();
    expect(screen.queryByText("下载更新")).toBeNull();

    send({ index: 0, message: { event: "Started", data: { contentLength: 1536 } } });
    // An early message waits for the one before it.
    send({ index: 2, message: { event: "Progress", data: { chunkLength: 1000 } } });
    expect(screen.getByText("正在下载更新（0 B）...")).toBeInTheDocument();
    send({ index: 1, message: { event: "Progress", data: { chunkLength: 536 } } });
    expect(screen.getByText("正在下载更新（1.5 KB）...")).toBeInTheDocument();

    clickOverlay();
    expect(screen.getByText("正在下载更新（1.5 KB）...")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("dialog"));
    expect(screen.getByRole("dialog")).toBeInTheDocument();

    // The cross and Escape wait for the download, as the overlay does.
    fireEvent.click(cross());
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    expect(screen.getByText("正在下载更新（1.5 KB）...")).toBeInTheDocument();
    expect(cross()).toHaveAttribute("aria-disabled", "true");

    // Its end shows the restart in the same dialog.
    send({ index: 3, message: { event: "Finished" } });
    send({ index: 4, end: true });
    await act(async () => download.resolve(null));
    expect(await screen.findByText("更新已下载完成，重启应用以完成安装。")).toBeInTheDocument();
    const channelId = (args.onEvent as { __channel__: number }).__channel__;
    expect(bridge.callbacks.has(channelId)).toBe(false);  // dropped after its end mark

    bridge.answer("plugin:process|restart", null);
    fireEvent.click(screen.getByText("立即重启"));
    await waitFor(() => expect(bridge.callsOf("plugin:process|restart")).toEqual([{}]));
  });

  it("forgets the downloaded update on 稍后", async () => {
    const bridge = start((b) =>
      b.answer("plugin:updater|check", OFFER).answer("plugin:updater|download_and_install", null),
    );
    fireEvent.click(await screen.findByText("下载更新"));
    fireEvent.click(await screen.findByText("稍后"));
    expect(document.querySelector(".kv-modal")).toBeNull();
    expect(bridge.callsOf("plugin:process|restart")).toEqual([]);
  });
});

describe("failures", () => {
  it.each([
    [
      "the check",
      (b: FakeBridge) => b.fail("plugin:updater|check", "cannot reach the update feed"),
      [],
      "cannot reach the update feed",
    ],
    [
      "the download",
      (b: FakeBridge) =>
        b
          .answer("plugin:updater|check", OFFER)
          .fail("plugin:updater|download_and_install", "the update's signature does not verify"),
      ["下载更新"],
      "the update's signature does not verify",
    ],
    [
      "the restart",
      (b: FakeBridge) =>
        b
          .answer("plugin:updater|check", OFFER)
          .answer("plugin:updater|download_and_install", null)
          .fail("plugin:process|restart", "cannot restart /opt/kavro"),
      ["下载更新", "立即重启"],
      "cannot restart /opt/kavro",
    ],
  ])("a failure of %s reads 检查更新失败 and hides the dialog", async (_, script, clicks, text) => {
    start(script);
    for (const label of clicks) fireEvent.click(await screen.findByText(label));
    expect(await screen.findByText(`✕ 检查更新失败: ${text}`)).toBeInTheDocument();
    expect(document.querySelector(".kv-modal")).toBeNull();
    fireEvent.click(screen.getByRole("status"));
    expect(document.querySelector(".kv-toast")).toBeNull();
  });

  it("closes the update-error toast after 3,000 ms over the login screen", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    start((b) => b.fail("plugin:updater|check", "offline"));
    expect(await screen.findByText("✕ 检查更新失败: offline")).toBeInTheDocument();
    expect(screen.getByText("使用飞书登录")).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(2900));
    expect(screen.getByText("✕ 检查更新失败: offline")).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(200));
    expect(document.querySelector(".kv-toast")).toBeNull();
  });
});
