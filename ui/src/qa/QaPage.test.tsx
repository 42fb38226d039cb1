import userEvent from "@testing-library/user-event";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { QaAnswer } from "../bridge";
import { deferred, FakeBridge } from "../test/fakeBridge";
import { makeProject } from "../test/fixtures";
import { AnswerView } from "./AnswerView";
import { QaPage } from "./QaPage";

const PROJECTS = [
  makeProject({ record_id: "pa", name: "甲项目" }),
  makeProject({ record_id: "pb", name: "乙项目" }),
];

function projectSelect(): HTMLSelectElement {
  return screen.getByLabelText("选择项目") as HTMLSelectElement;
}

function questionBox(): HTMLTextAreaElement {
  return screen.getByLabelText("问题") as HTMLTextAreaElement;
}

function askButton(): HTMLButtonElement {
  return document.querySelector(".kv-card > button.kv-btn-primary") as HTMLButtonElement;
}

async function renderPage(bridge: FakeBridge) {
  bridge.install();
  render(<QaPage />);
  await act(async () => {});
}

/** The page with 甲项目 chosen and a question typed; each ask gets the next of `count` replies. */
async function pageWithReplies(count: number) {
  const replies = Array.from({ length: count }, () => deferred<QaAnswer>());
  let next = 0;
  const bridge = new FakeBridge()
    .answer("feishu_fetch_projects", PROJECTS)
    .on("ask_question", () => replies[next++].promise);
  await renderPage(bridge);
  fireEvent.change(projectSelect(), { target: { value: "pa" } });
  fireEvent.change(questionBox(), { target: { value: "问题" } });
  return { bridge, replies };
}

describe("QaPage", () => {
  it("lists the projects after the empty choice, in the order received", async () => {
    const bridge = new FakeBridge().answer("feishu_fetch_projects", PROJECTS);
    await renderPage(bridge);
    expect(Array.from(projectSelect().options).map((o) => [o.value, o.text])).toEqual([
      ["", "-- 请选择项目 --"],
      ["pa", "甲项目"],
      ["pb", "乙项目"],
    ]);
    expect(bridge.callsOf("feishu_fetch_projects")).toEqual([{}]);
    expect(questionBox()).toHaveAttribute("rows", "4");
    expect(questionBox()).toHaveAttribute(
      "placeholder",
      "输入你想了解的运维问题，例如：档案系统导出附件丢失怎么处理？（Ctrl+Enter 提问）",
    );
  });

  it("offers only the empty choice when the project list fails, and no message", async () => {
    await renderPage(new FakeBridge().fail("feishu_fetch_projects", "请求失败: down"));
    expect(projectSelect().options).toHaveLength(1);
    expect(askButton()).toBeDisabled();
    expect(document.querySelector(".kv-modal-error")).toBeNull();
  });

  it.each([
    ["no project and no question", "", ""],
    ["a project and a question of spaces", "pa", "  \n\t "],
    ["a question and no project", "", "怎么处理？"],
  ])("keeps the button disabled with %s", async (_case, project, question) => {
    await renderPage(new FakeBridge().answer("feishu_fetch_projects", PROJECTS));
    fireEvent.change(projectSelect(), { target: { value: project } });
    fireEvent.change(questionBox(), { target: { value: question } });
    expect(askButton()).toBeDisabled();
    expect(askButton()).toHaveTextContent("提问");
  });

  it("sends the trimmed question, shows the busy label and then the answer; the inputs stay", async () => {
    const reply = deferred<QaAnswer>();
    const bridge = new FakeBridge()
      .answer("feishu_fetch_projects", PROJECTS)
      .on("ask_question", () => reply.promise);
    await renderPage(bridge);
    fireEvent.change(projectSelect(), { target: { value: "pb" } });
    fireEvent.change(questionBox(), { target: { value: " \n 泵  异响\n怎么办 \n" } });
    fireEvent.click(askButton());
    expect(bridge.callsOf("ask_question")).toEqual([
      { question: "泵  异响\n怎么办", projectId: "pb" },
    ]);
    expect(askButton()).toHaveTextContent("回答中…");
    expect(askButton()).toBeDisabled();
    // the controls stay usable while the question is answered
    expect(projectSelect()).toBeEnabled();
    expect(questionBox()).toBeEnabled();
    await act(async () => reply.resolve({ answer: "第一行\n  第二行", sources: [] }));
    expect(askButton()).toHaveTextContent("提问");
    expect(document.querySelector("pre.kv-qa-answer")?.textContent).toBe("第一行\n  第二行");
    expect(questionBox().value).toBe(" \n 泵  异响\n怎么办 \n");
    expect(projectSelect().value).toBe("pb");
  });

  it("asks on Ctrl+Enter in the question box, as 提问 does; Enter alone is a new line", async () => {
    const { bridge, replies } = await pageWithReplies(1);
    const user = userEvent.setup();
    await user.click(questionBox());
    await user.keyboard("{Enter}");
    expect(questionBox().value).toBe("问题\n");
    expect(bridge.callsOf("ask_question")).toEqual([]);
    await user.keyboard("{Control>}{Enter}{/Control}");
    // a second one while the first is answered asks nothing
    await user.keyboard("{Control>}{Enter}{/Control}");
    expect(bridge.callsOf("ask_question")).toEqual([{ question: "问题", projectId: "pa" }]);
    expect(questionBox().value).toBe("问题\n");
    expect(questionBox()).toHaveAttribute("aria-keyshortcuts", "Control+Enter");
    await act(async () => replies[0].resolve({ answer: "答", sources: [] }));
  });

  it("shows a failure as it came, and a new ask clears the answer and the error at once", async () => {
    const { bridge, replies } = await pageWithReplies(3);

    fireEvent.click(askButton());
    await act(async () => replies[0].resolve({ answer: "旧回答", sources: [] }));
    expect(screen.getByText("旧回答")).toBeInTheDocument();

    fireEvent.click(askButton());
    expect(screen.queryByText("旧回答")).toBeNull();
    await act(async () => replies[1].reject('"boom"'));
    expect(document.querySelector(".kv-modal-error")).toHaveTextContent(/^"boom"$/);
    expect(document.querySelector(".kv-toast")).toBeNull();

    fireEvent.click(askButton());
    expect(document.querySelector(".kv-modal-error")).toBeNull();
    await act(async () => replies[2].resolve({ answer: "", sources: [] }));
    // an empty answer without sources shows nothing below the button
    expect(document.querySelector(".kv-qa-answer-view")).toBeNull();
    expect(bridge.callsOf("ask_question")).toHaveLength(3);
  });

  it("clears the answer when the project changes, and drops a reply about the project left", async () => {
    const { replies } = await pageWithReplies(2);
    fireEvent.click(askButton());
    await act(async () => replies[0].resolve({ answer: "甲的回答", sources: [] }));
    expect(screen.getByText("甲的回答")).toBeInTheDocument();

    fireEvent.change(projectSelect(), { target: { value: "pb" } });
    expect(screen.queryByText("甲的回答")).toBeNull();

    // asked about 乙, then back to 甲 before the reply: the reply is not shown under 甲, and the
    // page is no longer busy with 乙's question
    fireEvent.click(askButton());
    fireEvent.change(projectSelect(), { target: { value: "pa" } });
    expect(askButton()).toBeEnabled();
    expect(askButton()).toHaveTextContent("提问");
    await act(async () => replies[1].resolve({ answer: "乙的回答", sources: [] }));
    expect(screen.queryByText("乙的回答")).toBeNull();
    expect(askButton()).toBeEnabled();
  });
});

describe("QaPage when the project changes while a question is answered", () => {
  it.each([
    ["the answer", (d: ReturnType<typeof deferred<QaAnswer>>) => d.resolve({ answer: "甲的回答", sources: [] }), "甲的回答"],
    ["the error", (d: ReturnType<typeof deferred<QaAnswer>>) => d.reject("解析问答响应失败"), "解析问答响应失败"],
  ])("shows %s when the user has come back to the project asked about", async (_, settle, shown) => {
    const { replies } = await pageWithReplies(1);
    fireEvent.click(askButton());
    fireEvent.change(projectSelect(), { target: { value: "pb" } });
    expect(askButton()).toHaveTextContent("提问");
    fireEvent.change(projectSelect(), { target: { value: "pa" } });
    // back under the project asked about: the reply is awaited again
    expect(askButton()).toHaveTextContent("回答中…");
    expect(askButton()).toBeDisabled();
    await act(async () => settle(replies[0]));
    expect(screen.getByText(shown)).toBeInTheDocument();
    expect(askButton()).toHaveTextContent("提问");
  });

  it("ends the busy state at the switch to another project and drops the reply there", async () => {
    const { bridge, replies } = await pageWithReplies(2);
    fireEvent.click(askButton());
    fireEvent.change(projectSelect(), { target: { value: "pb" } });
    expect(askButton()).toBeEnabled();
    expect(askButton()).toHaveTextContent("提问");
    await act(async () => replies[0].resolve({ answer: "甲的回答", sources: [] }));
    expect(screen.queryByText("甲的回答")).toBeNull();
    fireEvent.change(projectSelect(), { target: { value: "pa" } });
    expect(screen.queryByText("甲的回答")).toBeNull();
    expect(askButton()).toHaveTextContent("提问");
    expect(bridge.callsOf("ask_question")).toEqual([{ question: "问题", projectId: "pa" }]);
  });

  it("shows only the later question's reply when one is asked about the other project meanwhile", async () => {
    const { bridge, replies } = await pageWithReplies(2);
    fireEvent.click(askButton());
    fireEvent.change(projectSelect(), { target: { value: "pb" } });
    fireEvent.click(askButton());
    expect(bridge.callsOf("ask_question").map((a) => a.projectId)).toEqual(["pa", "pb"]);
    fireEvent.change(projectSelect(), { target: { value: "pa" } });
    await act(async () => replies[0].resolve({ answer: "甲的回答", sources: [] }));
    expect(screen.queryByText("甲的回答")).toBeNull();
    fireEvent.change(projectSelect(), { target: { value: "pb" } });
    expect(askButton()).toHaveTextContent("回答中…");
    await act(async () => replies[1].resolve({ answer: "乙的回答", sources: [] }));
    expect(screen.getByText("乙的回答")).toBeInTheDocument();
    expect(askButton()).toHaveTextContent("提问");
  });
});

describe("AnswerView", () => {
  it("renders nothing for an empty answer without sources", () => {
    const { container } = render(<AnswerView answer="" sources={[]} />);
    expect(container).toBeEmptyDOMElement();
  });

  it("shows only the sources, without the answer label, for an empty answer", () => {
    render(
      <AnswerView
        answer=""
        sources={[{ source_type: "ops_record", content: "旧记录", metadata: null, similarity: 0.7 }]}
      />,
    );
    const labels = Array.from(document.querySelectorAll(".kv-modal-label")).map((l) => l.textContent);
    expect(labels).toEqual(["引用来源"]);
    expect(document.querySelector("pre")).toBeNull();
  });

  it("shows the groups in order with their first lines and contents as text", () => {
    render(
      <AnswerView
        answer="<b>不是标签</b>"
        sources={[
          { source_type: "conversation_raw", content: "张三：泵响了", metadata: null, similarity: 0.5 },
          { source_type: "manual", content: "第 3 章\n  检修", metadata: { title: "泵站手册" }, similarity: 0.125 },
          { source_type: "ops_record", content: "<i>记录</i>", metadata: {}, similarity: 1 },
          { source_type: "manual", content: "附录", metadata: "x", similarity: 0 },
        ]}
      />,
    );
    expect(document.querySelector("pre.kv-qa-answer")?.textContent).toBe("<b>不是标签</b>");
    expect(document.querySelector("pre b")).toBeNull();
    const groups = Array.from(document.querySelectorAll(".kv-qa-source-group")).map((g) => ({
      heading: g.firstElementChild?.textContent,
      lines: Array.from(g.querySelectorAll(".kv-qa-source")).map((s) => [
        s.querySelector(".kv-qa-source-title")?.textContent,
        s.querySelector(".kv-qa-source-content")?.textContent,
      ]),
    }));
    expect(groups).toEqual([
      {
        heading: "📖 参考手册",
        lines: [
          ["泵站手册 — 相关度 13%", "第 3 章\n  检修"],
          ["手册 — 相关度 0%", "附录"],
        ],
      },
      { heading: "📋 参考历史记录", lines: [["相关度 100%", "<i>记录</i>"]] },
      { heading: "💬 原始会话", lines: [["相关度 50%", "张三：泵响了"]] },
    ]);
    expect(document.querySelector(".kv-qa-source i")).toBeNull();
  });
});
