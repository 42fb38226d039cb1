import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { clickOverlay } from "../test/overlay";
import { DEFAULT_BUTTON, Modal, useDialogFrame } from "./Modal";

function renderModal(onClose = vi.fn()) {
  render(
    <Modal title="标题" onClose={onClose} footer={<button type="button">保存</button>}>
      <input aria-label="名称" defaultValue="已输入的文字" />
    </Modal>,
  );
  return {
    onClose,
    overlay: document.querySelector(".kv-modal-overlay") as HTMLElement,
    field: screen.getByLabelText("名称"),
  };
}

describe("Modal", () => {
  // A pointer press and its release; the browser sends the click to the element that holds
  // both ends (the overlay when one end is inside the box and the other outside it).
  it.each([
    { what: "press and release on the overlay", down: "overlay", up: "overlay", closes: true },
    { what: "a drag from the field to the overlay (text selection)", down: "field", up: "overlay", closes: false },
    { what: "a drag from the overlay into the box", down: "overlay", up: "field", closes: false },
    { what: "press and release in the field", down: "field", up: "field", closes: false },
  ] as const)("$what: closes $closes", ({ down, up, closes }) => {
    const { onClose, overlay, field } = renderModal();
    const at = { overlay, field };
    fireEvent.mouseDown(at[down]);
    fireEvent.mouseUp(at[up]);
    fireEvent.click(down === up ? at[down] : overlay);
    expect(onClose).toHaveBeenCalledTimes(closes ? 1 : 0);
    expect(field).toHaveValue("已输入的文字");
  });

  it.each([
    { what: "the cross", close: () => fireEvent.click(screen.getByRole("button", { name: "关闭" })) },
    { what: "Escape", close: () => fireEvent.keyDown(screen.getByLabelText("名称"), { key: "Escape" }) },
    { what: "the overlay", close: clickOverlay },
  ])("$what closes the dialog, and does nothing while it is busy", ({ close }) => {
    const onClose = vi.fn();
    const dialog = (busy: boolean) => (
      <Modal title="标题" onClose={onClose} busy={busy}>
        <input aria-label="名称" />
      </Modal>
    );
    const { rerender } = render(dialog(true));
    close();
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.queryByRole("alertdialog")).toBeNull();
    rerender(dialog(false));
    close();
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe("Modal as a desktop dialog", () => {
  /** A page button that opens a dialog with a field, a text area and a footer. */
  function Page({ withField = true, onSubmit }: { withField?: boolean; onSubmit?: () => void }) {
    const [open, setOpen] = useState(false);
    return (
      <>
        <button type="button">页面按钮</button>
        <button type="button" onClick={() => setOpen(true)}>
          打开
        </button>
        {open && (
          <Modal
            title="标题"
            onClose={() => setOpen(false)}
            onSubmit={onSubmit}
            footer={
              <>
                <button type="button" onClick={() => setOpen(false)}>
                  取消
                </button>
                <button type={onSubmit ? "submit" : "button"}>保存</button>
              </>
            }
          >
            {withField ? (
              <>
                <input aria-label="名称" />
                <textarea aria-label="描述" />
              </>
            ) : (
              <p>没有字段</p>
            )}
          </Modal>
        )}
      </>
    );
  }

  async function openDialog(props: Parameters<typeof Page>[0] = {}) {
    const user = userEvent.setup();
    render(<Page {...props} />);
    const opener = screen.getByRole("button", { name: "打开" });
    await user.click(opener);
    return { user, opener };
  }

  it("takes the focus to its first field, keeps Tab and Shift+Tab inside, and gives it back on Escape", async () => {
    const { user, opener } = await openDialog();
    const dialog = screen.getByRole("dialog", { name: "标题" });
    expect(screen.getByLabelText("名称")).toHaveFocus();
    // field, text area, 取消, 保存, the cross (in the header, first in the box), and round again
    const reached: string[] = [];
    for (let i = 0; i < 15; i++) {
      await user.tab();
      expect(dialog).toContainElement(document.activeElement as HTMLElement);
      reached.push(document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent ?? "");
    }
    expect(reached.slice(0, 5)).toEqual(["描述", "取消", "保存", "关闭", "名称"]);
    await user.tab({ shift: true });
    expect(screen.getByRole("button", { name: "关闭" })).toHaveFocus();
    await user.tab({ shift: true });
    expect(screen.getByRole("button", { name: "保存" })).toHaveFocus();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(opener).toHaveFocus();
  });

  it("without a field focuses the first control that is not the cross", async () => {
    await openDialog({ withField: false });
    expect(screen.getByRole("button", { name: "取消" })).toHaveFocus();
  });

  it("gives the focus back after a close by a button too", async () => {
    const { user, opener } = await openDialog();
    await user.click(screen.getByRole("button", { name: "取消" }));
    expect(opener).toHaveFocus();
  });

  it("Enter in a one-line field submits; in a text area it is a new line", async () => {
    const onSubmit = vi.fn();
    const { user } = await openDialog({ onSubmit });
    await user.type(screen.getByLabelText("描述"), "一{Enter}二");
    expect(screen.getByLabelText("描述")).toHaveValue("一\n二");
    expect(onSubmit).not.toHaveBeenCalled();
    await user.type(screen.getByLabelText("名称"), "甲{Enter}");
    expect(onSubmit).toHaveBeenCalledTimes(1);
  });

  it("Escape that a control inside took for itself keeps the dialog", async () => {
    const onClose = vi.fn();
    const user = userEvent.setup();
    render(
      <Modal title="标题" onClose={onClose}>
        <input
          aria-label="名称"
          onKeyDown={(event) => {
            if (event.key === "Escape") event.preventDefault();
          }}
        />
      </Modal>,
    );
    await user.keyboard("{Escape}");
    expect(onClose).not.toHaveBeenCalled();
  });

  it("only the newest of two open dialogs answers Escape", async () => {
    const outer = vi.fn();
    const inner = vi.fn();
    const user = userEvent.setup();
    render(
      <>
        <Modal title="外" onClose={outer}>
          <input aria-label="外字段" />
        </Modal>
        <Modal title="内" onClose={inner}>
          <input aria-label="内字段" />
        </Modal>
      </>,
    );
    expect(screen.getByLabelText("内字段")).toHaveFocus();
    await user.keyboard("{Escape}");
    expect(inner).toHaveBeenCalledTimes(1);
    expect(outer).not.toHaveBeenCalled();
  });
});

describe("Modal keeps the focus when its control goes", () => {
  /** A dialog whose 保存 can be disabled or taken away while it has the focus. */
  function Busy({ state }: { state: "shown" | "disabled" | "removed" }) {
    return (
      <Modal title="标题" onClose={() => {}}>
        <input aria-label="名称" />
        {state !== "removed" && (
          <button type="button" disabled={state === "disabled"}>
            保存
          </button>
        )}
      </Modal>
    );
  }

  it.each(["disabled", "removed"] as const)("a focused control %s leaves the focus on the box, never on the page", async (state) => {
    const { rerender } = render(<Busy state="shown" />);
    const dialog = screen.getByRole("dialog");
    screen.getByRole("button", { name: "保存" }).focus();
    rerender(<Busy state={state} />);
    await waitFor(() => expect(dialog).toHaveFocus());
    // and back on the control once it can take it again (a save that failed)
    rerender(<Busy state="shown" />);
    await waitFor(() =>
      expect(state === "disabled" ? screen.getByRole("button", { name: "保存" }) : dialog).toHaveFocus(),
    );
  });

  it("leaves a focus that moved on elsewhere in the box where it is", async () => {
    const { rerender } = render(<Busy state="shown" />);
    screen.getByRole("button", { name: "保存" }).focus();
    screen.getByLabelText("名称").focus();
    rerender(<Busy state="disabled" />);
    await act(async () => {});
    expect(screen.getByLabelText("名称")).toHaveFocus();
  });
});

describe("Modal before typed input is dropped", () => {
  // No `changed` is passed: the frame sees what was typed by itself.
  function Edited({ onSubmit }: { onSubmit?: () => void }) {
    const [open, setOpen] = useState(true);
    const [text, setText] = useState("");
    if (!open) return <p>已关闭</p>;
    return (
      <Modal
        title="标题"
        onClose={() => setOpen(false)}
        onSubmit={onSubmit}
        footer={
          <button type="submit" disabled={text === "禁用"}>
            保存
          </button>
        }
      >
        <input aria-label="名称" value={text} onChange={(event) => setText(event.target.value)} />
        <textarea aria-label="描述" />
      </Modal>
    );
  }

  const ways = {
    Escape: (user: ReturnType<typeof userEvent.setup>) => user.keyboard("{Escape}"),
    "the cross": (user: ReturnType<typeof userEvent.setup>) => user.click(screen.getByRole("button", { name: "关闭" })),
    "the overlay": async () => clickOverlay(),
  };
  const wayNames = Object.keys(ways) as (keyof typeof ways)[];

  it.each(wayNames)("%s closes at once when nothing was typed", async (way) => {
    const user = userEvent.setup();
    render(<Edited />);
    await ways[way](user);
    expect(screen.getByText("已关闭")).toBeInTheDocument();
  });

  it.each(wayNames)("%s closes at once when the typed text was taken back", async (way) => {
    const user = userEvent.setup();
    render(<Edited />);
    await user.type(screen.getByLabelText("名称"), "新{Backspace}");
    await ways[way](user);
    expect(screen.getByText("已关闭")).toBeInTheDocument();
  });

  it.each(wayNames)("%s after typing asks inside the dialog; Enter keeps editing, 放弃 closes", async (way) => {
    const user = userEvent.setup();
    render(<Edited />);
    await user.type(screen.getByLabelText("名称"), "新名字");
    await ways[way](user);
    const dialog = screen.getByRole("dialog", { name: "标题" });
    expect(dialog).toHaveTextContent("放弃未保存的修改？");
    expect(screen.getByRole("button", { name: "继续编辑" })).toHaveFocus();
    await user.keyboard("{Enter}");
    expect(screen.queryByText("放弃未保存的修改？")).toBeNull();
    expect(screen.getByLabelText("名称")).toHaveValue("新名字");
    if (way === "Escape") await waitFor(() => expect(screen.getByLabelText("名称")).toHaveFocus());
    // Escape on the question keeps editing too
    await ways[way](user);
    if (way === "Escape") {
      await user.keyboard("{Escape}");
      expect(screen.queryByText("放弃未保存的修改？")).toBeNull();
      await ways[way](user);
    }
    await user.click(screen.getByRole("button", { name: "放弃" }));
    expect(screen.getByText("已关闭")).toBeInTheDocument();
  });

  it("Ctrl+Enter anywhere in a form presses its submit button, and nothing while that is disabled", async () => {
    const onSubmit = vi.fn();
    const user = userEvent.setup();
    render(<Edited onSubmit={onSubmit} />);
    await user.type(screen.getByLabelText("描述"), "一{Control>}{Enter}{/Control}");
    expect(onSubmit).toHaveBeenCalledTimes(1);
    expect(screen.getByLabelText("描述")).toHaveValue("一");
    await user.type(screen.getByLabelText("名称"), "禁用");
    await user.click(screen.getByLabelText("描述"));
    await user.keyboard("{Control>}{Enter}{/Control}");
    expect(onSubmit).toHaveBeenCalledTimes(1);
  });
});

describe("Modal knows what the user changed", () => {
  /** A dialog whose 处理人 the program fills late (a load), and whose body it can draw anew (a reload). */
  function Loading({ late, reloading }: { late: string; reloading: boolean }) {
    const [open, setOpen] = useState(true);
    const [name, setName] = useState("");
    const [handler, setHandler] = useState<string | null>(null);
    const [status, setStatus] = useState("甲");
    if (!open) return <p>已关闭</p>;
    return (
      <Modal title="标题" onClose={() => setOpen(false)}>
        {reloading ? (
          <p>加载中...</p>
        ) : (
          <>
            <input aria-label="名称" value={name} onChange={(event) => setName(event.target.value)} />
            <input aria-label="处理人" value={handler ?? late} onChange={(event) => setHandler(event.target.value)} />
            <select aria-label="状态" value={status} onChange={(event) => setStatus(event.target.value)}>
              <option value="甲">甲</option>
              <option value="乙">乙</option>
            </select>
          </>
        )}
      </Modal>
    );
  }

  const asks = () => screen.queryByText("放弃未保存的修改？") !== null;

  it("does not count what the program filled in, also after the user typed elsewhere and took it back", async () => {
    const user = userEvent.setup();
    const { rerender } = render(<Loading late="" reloading={false} />);
    await user.type(screen.getByLabelText("名称"), "甲{Backspace}");
    rerender(<Loading late="当前用户" reloading={false} />);
    expect(screen.getByLabelText("处理人")).toHaveValue("当前用户");
    await user.keyboard("{Escape}");
    expect(screen.getByText("已关闭")).toBeInTheDocument();
  });

  it.each([
    ["a typed name", false, async (user: ReturnType<typeof userEvent.setup>) => user.type(screen.getByLabelText("名称"), "甲")],
    ["a typed name drawn anew by a reload", true, async (user: ReturnType<typeof userEvent.setup>) => user.type(screen.getByLabelText("名称"), "甲")],
    ["a changed late value", false, async (user: ReturnType<typeof userEvent.setup>) => user.type(screen.getByLabelText("处理人"), "2")],
    ["a chosen option", false, async (user: ReturnType<typeof userEvent.setup>) => user.selectOptions(screen.getByLabelText("状态"), "乙")],
  ] as const)("counts %s", async (_, reload, change) => {
    const user = userEvent.setup();
    const { rerender } = render(<Loading late="当前用户" reloading={false} />);
    await change(user);
    if (reload) {
      rerender(<Loading late="当前用户" reloading={true} />);
      rerender(<Loading late="当前用户" reloading={false} />);
    }
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(asks()).toBe(true);
  });
});

describe("Modal keys while the dialog is busy or shows another panel", () => {
  /** A form dialog with a panel in place of the form, whose own action is the default button. */
  function Panelled({ busy, panel, onSave, onPanel }: { busy: boolean; panel: boolean; onSave: () => void; onPanel: () => void }) {
    return (
      <Modal
        title="标题"
        onClose={() => {}}
        onSubmit={onSave}
        busy={busy}
        footer={<button type="submit">保存</button>}
      >
        {panel ? (
          <>
            <textarea aria-label="粘贴" />
            <button type="button" {...DEFAULT_BUTTON} onClick={onPanel}>
              开始分析
            </button>
          </>
        ) : (
          <>
            <input aria-label="名称" />
            <textarea aria-label="描述" />
          </>
        )}
      </Modal>
    );
  }

  const ctrlEnter = "{Control>}{Enter}{/Control}";

  it.each([
    { panel: false, busy: false, saves: 1, analyses: 0 },
    { panel: false, busy: true, saves: 0, analyses: 0 },
    { panel: true, busy: false, saves: 0, analyses: 1 },
    { panel: true, busy: true, saves: 0, analyses: 0 },
  ])("Ctrl+Enter with the panel shown $panel and busy $busy: saves $saves, analyses $analyses", async ({ panel, busy, saves, analyses }) => {
    const onSave = vi.fn();
    const onPanel = vi.fn();
    const user = userEvent.setup();
    render(<Panelled busy={busy} panel={panel} onSave={onSave} onPanel={onPanel} />);
    // in the field, and from the box itself (where the focus is kept while a control is disabled)
    await user.keyboard(ctrlEnter);
    screen.getByRole("dialog").focus();
    await user.keyboard(ctrlEnter);
    expect([onSave.mock.calls.length, onPanel.mock.calls.length]).toEqual([saves * 2, analyses * 2]);
  });

  it("Enter in a one-line field submits nothing while busy, and again once the action has ended", async () => {
    const onSave = vi.fn();
    const user = userEvent.setup();
    const { rerender } = render(<Panelled busy={true} panel={false} onSave={onSave} onPanel={() => {}} />);
    await user.type(screen.getByLabelText("名称"), "甲{Enter}");
    expect(onSave).not.toHaveBeenCalled();
    rerender(<Panelled busy={false} panel={false} onSave={onSave} onPanel={() => {}} />);
    await user.type(screen.getByLabelText("名称"), "{Enter}");
    expect(onSave).toHaveBeenCalledTimes(1);
  });

  it("Enter and Ctrl+Enter submit a form inside the body, not while busy", async () => {
    const onAdd = vi.fn();
    const user = userEvent.setup();
    function Rows({ busy }: { busy: boolean }) {
      return (
        <Modal title="标题" onClose={() => {}} busy={busy}>
          <form onSubmit={(event) => { event.preventDefault(); onAdd(); }}>
            <input aria-label="新名称" />
            <button type="submit">新增</button>
          </form>
        </Modal>
      );
    }
    const { rerender } = render(<Rows busy={true} />);
    await user.type(screen.getByLabelText("新名称"), `甲{Enter}${ctrlEnter}`);
    expect(onAdd).not.toHaveBeenCalled();
    rerender(<Rows busy={false} />);
    await user.type(screen.getByLabelText("新名称"), `{Enter}${ctrlEnter}`);
    expect(onAdd).toHaveBeenCalledTimes(2);
  });
});

describe("Modal leave: a move that drops typed input", () => {
  function Stepping({ onMove, onClose }: { onMove: () => void; onClose: () => void }) {
    return (
      <Modal title="标题" onClose={onClose} footer={<Step onMove={onMove} />}>
        <input aria-label="名称" />
        <div data-testid="row">
          <input aria-label="行内名称" defaultValue="旧" />
        </div>
      </Modal>
    );
  }
  function Step({ onMove }: { onMove: () => void }) {
    const frame = useDialogFrame();
    return (
      <>
        <button type="button" onClick={() => frame.leave(onMove)}>
          下一条
        </button>
        <button type="button" onClick={() => frame.leave(onMove, screen.getByTestId("row"))}>
          离开行
        </button>
      </>
    );
  }

  it("moves at once when nothing was typed, else after 放弃, and never on 继续编辑", async () => {
    const onMove = vi.fn();
    const onClose = vi.fn();
    const user = userEvent.setup();
    render(<Stepping onMove={onMove} onClose={onClose} />);
    await user.click(screen.getByRole("button", { name: "下一条" }));
    expect(onMove).toHaveBeenCalledTimes(1);
    await user.type(screen.getByLabelText("名称"), "甲");
    await user.click(screen.getByRole("button", { name: "下一条" }));
    expect(screen.getByRole("dialog")).toHaveTextContent("放弃未保存的修改？");
    await user.click(screen.getByRole("button", { name: "继续编辑" }));
    expect(onMove).toHaveBeenCalledTimes(1);
    await user.click(screen.getByRole("button", { name: "下一条" }));
    await user.click(screen.getByRole("button", { name: "放弃" }));
    expect(onMove).toHaveBeenCalledTimes(2);
    // 放弃 goes on with the move, not with a close
    expect(onClose).not.toHaveBeenCalled();
  });

  it("asks for a part of the dialog only when that part was changed", async () => {
    const onMove = vi.fn();
    const user = userEvent.setup();
    render(<Stepping onMove={onMove} onClose={() => {}} />);
    await user.type(screen.getByLabelText("名称"), "甲");
    await user.click(screen.getByRole("button", { name: "离开行" }));
    expect(onMove).toHaveBeenCalledTimes(1);
    await user.type(screen.getByLabelText("行内名称"), "新");
    await user.click(screen.getByRole("button", { name: "离开行" }));
    expect(onMove).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("dialog")).toHaveTextContent("放弃未保存的修改？");
  });
});
