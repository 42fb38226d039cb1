import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useRef, useState, type ReactNode } from "react";
import { describe, expect, it } from "vitest";
import { Modal } from "./Modal";
import { useFocusKeeper, type FocusKeeper } from "./useFocusKeeper";

function Screen({ children, keeper }: { children: ReactNode; keeper?: (k: FocusKeeper) => void }) {
  const root = useRef<HTMLDivElement>(null);
  const k = useFocusKeeper(root);
  keeper?.(k);
  return <div ref={root}>{children}</div>;
}

describe("useFocusKeeper", () => {
  it("parks the focus of a disabled control on its section and gives it back when enabled", async () => {
    let setBusy: (busy: boolean) => void = () => {};
    function Busy() {
      const [busy, set] = useState(false);
      setBusy = set;
      return (
        <Screen>
          <section data-focus-holder tabIndex={-1} aria-label="区">
            <input aria-label="字段" />
            <button type="button" disabled={busy}>
              获取
            </button>
          </section>
        </Screen>
      );
    }
    render(<Busy />);
    screen.getByRole("button", { name: "获取" }).focus();
    act(() => setBusy(true));
    // The section holds it (not the page, not the section's other field).
    await waitFor(() => expect(screen.getByRole("region", { name: "区" })).toHaveFocus());
    act(() => setBusy(false));
    await waitFor(() => expect(screen.getByRole("button", { name: "获取" })).toHaveFocus());
  });

  it.each([
    ["the first", 0, "删除 b"],
    ["a middle", 1, "删除 c"],
    ["the last", 2, "删除 b"],
  ])("gives a removed row's focus to the row now at its place (%s row)", async (_, at, expected) => {
    function Rows() {
      const [rows, setRows] = useState(["a", "b", "c"]);
      return (
        <Screen>
          <div data-focus-list="rows">
            {rows.map((r) => (
              <div key={r} data-focus-item>
                <span>{r}</span>
                <button type="button" onClick={() => setRows((list) => list.filter((x) => x !== r))}>
                  删除 {r}
                </button>
              </div>
            ))}
          </div>
        </Screen>
      );
    }
    const user = userEvent.setup();
    render(<Rows />);
    const label = `删除 ${["a", "b", "c"][at]}`;
    screen.getByRole("button", { name: label }).focus();
    await user.keyboard("{Enter}");
    await waitFor(() => expect(screen.getByRole("button", { name: expected })).toHaveFocus());
  });

  it("gives the focus to the item itself when the item is a tab stop", async () => {
    function Cards() {
      const [cards, setCards] = useState(["一", "二"]);
      return (
        <Screen>
          <ol data-focus-list="cards">
            {cards.map((c) => (
              <li key={c} data-focus-item tabIndex={0} aria-label={`卡片 ${c}`}>
                <button type="button" onClick={() => setCards((l) => l.filter((x) => x !== c))}>
                  删除 {c}
                </button>
              </li>
            ))}
          </ol>
        </Screen>
      );
    }
    const user = userEvent.setup();
    render(<Cards />);
    screen.getByRole("button", { name: "删除 一" }).focus();
    await user.keyboard("{Enter}");
    await waitFor(() => expect(screen.getByRole("listitem", { name: "卡片 二" })).toHaveFocus());
  });

  it("gives a removed control's focus to the one of the same key drawn in its place, and back", async () => {
    function Confirm() {
      const [asking, setAsking] = useState(false);
      return (
        <Screen>
          {asking ? (
            <span>
              <button type="button">确认</button>
              <button type="button" data-focus-key="out" onClick={() => setAsking(false)}>
                取消
              </button>
            </span>
          ) : (
            <button type="button" data-focus-key="out" onClick={() => setAsking(true)}>
              退出
            </button>
          )}
        </Screen>
      );
    }
    const user = userEvent.setup();
    render(<Confirm />);
    screen.getByRole("button", { name: "退出" }).focus();
    await user.keyboard("{Enter}");
    await waitFor(() => expect(screen.getByRole("button", { name: "取消" })).toHaveFocus());
    await user.keyboard("{Enter}");
    await waitFor(() => expect(screen.getByRole("button", { name: "退出" })).toHaveFocus());
  });

  it("waits on the section of a removed control until a control is drawn there (a retry)", async () => {
    let show: (view: "failed" | "loading" | "list") => void = () => {};
    function Retry() {
      const [view, setView] = useState<"failed" | "loading" | "list">("failed");
      show = setView;
      return (
        <Screen>
          <button type="button">新建</button>
          <div data-focus-holder tabIndex={-1} aria-label="内容" role="region">
            {view === "failed" && (
              <button type="button" onClick={() => setView("loading")}>
                重试
              </button>
            )}
            {view === "loading" && <div>加载中</div>}
            {view === "list" && <a href="#p1">项目一</a>}
          </div>
        </Screen>
      );
    }
    const user = userEvent.setup();
    render(<Retry />);
    screen.getByRole("button", { name: "重试" }).focus();
    await user.keyboard("{Enter}");
    await waitFor(() => expect(screen.getByRole("region", { name: "内容" })).toHaveFocus());
    act(() => show("list"));
    await waitFor(() => expect(screen.getByRole("link", { name: "项目一" })).toHaveFocus());
  });

  it("gives the focus of a view that went to the new view's start", async () => {
    function Views() {
      const [busy, setBusy] = useState(false);
      return (
        <Screen>
          <button type="button">返回</button>
          {busy ? (
            <div role="status" tabIndex={-1} data-focus-start>
              提取中
            </div>
          ) : (
            <div>
              <textarea aria-label="原文" data-focus-start />
              <button type="button" onClick={() => setBusy(true)}>
                开始
              </button>
            </div>
          )}
        </Screen>
      );
    }
    const user = userEvent.setup();
    render(<Views />);
    screen.getByRole("button", { name: "开始" }).focus();
    await user.keyboard("{Enter}");
    await waitFor(() => expect(screen.getByRole("status")).toHaveFocus());
  });

  it("goes to the control the screen expects once it is drawn", async () => {
    let keeper: FocusKeeper | null = null;
    function More() {
      const [rows, setRows] = useState(["r1"]);
      const [loading, setLoading] = useState(false);
      return (
        <Screen keeper={(k) => (keeper = k)}>
          {rows.map((r) => (
            <div key={r} tabIndex={-1} data-row={r}>
              {r}
            </div>
          ))}
          <div data-focus-holder tabIndex={-1} role="region" aria-label="页脚">
            {loading ? (
              "加载中"
            ) : (
              <button
                type="button"
                onClick={() => {
                  keeper?.expect(() => document.querySelector<HTMLElement>("[data-row=r2]"));
                  setLoading(true);
                  setTimeout(() => {
                    setRows(["r1", "r2"]);
                    setLoading(false);
                  }, 10);
                }}
              >
                重试
              </button>
            )}
          </div>
        </Screen>
      );
    }
    const user = userEvent.setup();
    render(<More />);
    screen.getByRole("button", { name: "重试" }).focus();
    await user.keyboard("{Enter}");
    await waitFor(() => expect(screen.getByText("r2")).toHaveFocus());
  });

  it("leaves a focus the user moved elsewhere, and one never inside the screen, alone", async () => {
    function Busy() {
      const [busy, setBusy] = useState(false);
      return (
        <>
          <button type="button" onClick={() => setBusy((b) => !b)}>
            外面
          </button>
          <Screen>
            <section data-focus-holder tabIndex={-1} aria-label="区">
              <button type="button" disabled={busy}>
                获取
              </button>
            </section>
          </Screen>
        </>
      );
    }
    const user = userEvent.setup();
    render(<Busy />);
    screen.getByRole("button", { name: "外面" }).focus();
    await user.keyboard("{Enter}");
    await new Promise((r) => setTimeout(r, 20));
    expect(screen.getByRole("button", { name: "外面" })).toHaveFocus();
  });

  it("gives the start of a screen the focus that went with the screen left", async () => {
    function Two() {
      const [second, setSecond] = useState(false);
      return second ? (
        <Screen key="b">
          <button type="button">返回</button>
          <textarea aria-label="原文" data-focus-start />
        </Screen>
      ) : (
        <Screen key="a">
          <button type="button" onClick={() => setSecond(true)}>
            批量导入
          </button>
        </Screen>
      );
    }
    const user = userEvent.setup();
    render(<Two />);
    screen.getByRole("button", { name: "批量导入" }).focus();
    await user.keyboard("{Enter}");
    expect(screen.getByRole("textbox", { name: "原文" })).toHaveFocus();
  });

  it("gives it to the first control the arrived screen draws when it had none yet", async () => {
    function Two() {
      const [second, setSecond] = useState(false);
      const [loaded, setLoaded] = useState(false);
      return second ? (
        <Screen key="b">
          {loaded ? <a href="#p1">项目一</a> : <div>加载中</div>}
          <button type="button" hidden onClick={() => setLoaded(true)}>
            到
          </button>
        </Screen>
      ) : (
        <Screen key="a">
          <button type="button" onClick={() => setSecond(true)}>
            返回
          </button>
        </Screen>
      );
    }
    const user = userEvent.setup();
    render(<Two />);
    screen.getByRole("button", { name: "返回" }).focus();
    await user.keyboard("{Enter}");
    expect(document.activeElement).toBe(document.body);
    act(() => (document.querySelector("button[hidden]") as HTMLButtonElement).click());
    await waitFor(() => expect(screen.getByRole("link", { name: "项目一" })).toHaveFocus());
  });

  it("gives a disabled control's focus to the control of the same key, and back when that one goes", async () => {
    function Waiting() {
      const [waiting, setWaiting] = useState(false);
      return (
        <Screen>
          <button type="button" data-focus-key="login" data-focus-start disabled={waiting} onClick={() => setWaiting(true)}>
            登录
          </button>
          {waiting && (
            <button type="button" data-focus-key="login" onClick={() => setWaiting(false)}>
              取消
            </button>
          )}
        </Screen>
      );
    }
    const user = userEvent.setup();
    render(<Waiting />);
    screen.getByRole("button", { name: "登录" }).focus();
    await user.keyboard("{Enter}");
    await waitFor(() => expect(screen.getByRole("button", { name: "取消" })).toHaveFocus());
    await user.keyboard("{Enter}");
    await waitFor(() => expect(screen.getByRole("button", { name: "登录" })).toHaveFocus());
  });

  it("gives the focus of an item in a keyed box to its button, also when the button is drawn only later", async () => {
    let show: (view: "menu" | "loading" | "list") => void = () => {};
    function Menu() {
      const [view, setView] = useState<"menu" | "loading" | "list">("menu");
      show = setView;
      return (
        <Screen>
          <div data-focus-holder tabIndex={-1} role="region" aria-label="列表">
            {view !== "loading" && (
              <>
                <a href="#a">甲</a>
                <button type="button" data-focus-key="menu:a">
                  ⋯
                </button>
              </>
            )}
            {view === "menu" && (
              <div data-focus-key="menu:a">
                <button type="button" tabIndex={-1} onClick={() => setView("loading")}>
                  重命名
                </button>
              </div>
            )}
          </div>
        </Screen>
      );
    }
    const user = userEvent.setup();
    render(<Menu />);
    screen.getByRole("button", { name: "重命名" }).focus();
    await user.keyboard("{Enter}");
    // the list is read again: the focus waits on its place, then goes to the ⋯ drawn again,
    // not to the list's first control
    await waitFor(() => expect(screen.getByRole("region", { name: "列表" })).toHaveFocus());
    act(() => show("list"));
    await waitFor(() => expect(screen.getByRole("button", { name: "⋯" })).toHaveFocus());
  });

  describe("a dialog over the screen", () => {
    /** A screen of rows; a row opens a dialog, which may take the row away before it closes. */
    function Rows({ openAtStart = false }: { openAtStart?: boolean }) {
      const [rows, setRows] = useState(["a", "b", "c"]);
      const [open, setOpen] = useState<string | null>(openAtStart ? "" : null);
      const dialog = open !== null && (
        <Modal title="对话框" onClose={() => setOpen(null)}>
          <button type="button" onClick={() => setRows((list) => list.filter((x) => x !== open))}>
            删掉
          </button>
        </Modal>
      );
      // The dialog stands beside the screen (as the update offer beside the login screen): the
      // screen sees nothing of its closing.
      return (
        <>
        {dialog}
        <Screen>
          <button type="button" data-focus-start>
            开始
          </button>
          <ul data-focus-list="rows">
            {rows.map((r) => (
              <li key={r} data-focus-item>
                <button type="button" onClick={() => setOpen(r)}>
                  打开 {r}
                </button>
              </li>
            ))}
          </ul>
        </Screen>
        </>
      );
    }

    it.each([
      { what: "its opener, pressed with the pointer without taking the focus (a button in WebKit)", remove: false, expected: "打开 b" },
      { what: "the row now at the opener's place when the opener went", remove: true, expected: "打开 c" },
    ])("gives the focus back on close to $what", async ({ remove, expected }) => {
      const user = userEvent.setup();
      render(<Rows />);
      const opener = screen.getByRole("button", { name: "打开 b" });
      if (remove) {
        opener.focus();
        await user.keyboard("{Enter}");
      } else {
        fireEvent.pointerDown(opener);
        fireEvent.click(opener);
      }
      expect(screen.getByRole("dialog")).toContainElement(document.activeElement as HTMLElement);
      // the rows change under the dialog: the screen leaves the dialog's focus alone
      if (remove) await user.click(screen.getByRole("button", { name: "删掉" }));
      expect(screen.getByRole("dialog")).toContainElement(document.activeElement as HTMLElement);
      await user.keyboard("{Escape}");
      expect(screen.queryByRole("dialog")).toBeNull();
      expect(screen.getByRole("button", { name: expected })).toHaveFocus();
    });

    it("gives the screen's start the focus when nothing had it as the dialog opened", async () => {
      render(<Rows openAtStart />);
      expect(screen.getByRole("dialog")).toContainElement(document.activeElement as HTMLElement);
      await userEvent.setup().keyboard("{Escape}");
      expect(screen.getByRole("button", { name: "开始" })).toHaveFocus();
    });
  });
});
