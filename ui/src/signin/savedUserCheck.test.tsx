import { render, screen } from "@testing-library/react";
import { StrictMode } from "react";
import { describe, expect, it } from "vitest";
import { App } from "../frame/App";
import { FakeBridge } from "../test/fakeBridge";
import { makeUser } from "../test/fixtures";
import { startSavedUserCheck } from "./savedUserCheck";

describe("the saved-user check started before the first render", () => {
  it.each([
    ["a saved user", makeUser(), "我的项目"],
    ["no saved user", null, "使用飞书登录"],
  ])("with %s, is asked before the render and once only", async (_name, saved, shown) => {
    const bridge = new FakeBridge()
      .answer("feishu_get_saved_user", saved)
      .answer("feishu_login_start", null)
      .answer("feishu_fetch_projects", [])
      .install();
    startSavedUserCheck();
    expect(bridge.callsOf("feishu_get_saved_user")).toHaveLength(1);
    render(
      <StrictMode>
        <App />
      </StrictMode>,
    );
    expect(await screen.findByText(shown)).toBeInTheDocument();
    expect(bridge.callsOf("feishu_get_saved_user")).toHaveLength(1);
  });

  it("a failed early check shows the sign-in screen", async () => {
    const bridge = new FakeBridge()
      .fail("feishu_get_saved_user", "解析用户信息失败: x")
      .answer("feishu_login_start", null)
      .install();
    startSavedUserCheck();
    render(<App />);
    expect(await screen.findByText("使用飞书登录")).toBeInTheDocument();
    expect(bridge.callsOf("feishu_get_saved_user")).toHaveLength(1);
  });
});
