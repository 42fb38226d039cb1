import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { clickOverlay } from "../test/overlay";
import { Modal } from "./Modal";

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

  it("closes on the cross and hands an overlay click to onOverlayClick when given", () => {
    const onClose = vi.fn();
    const onOverlayClick = vi.fn();
    render(
      <Modal title="标题" onClose={onClose} onOverlayClick={onOverlayClick}>
        正文
      </Modal>,
    );
    const overlay = document.querySelector(".kv-modal-overlay") as HTMLElement;
    fireEvent.mouseDown(overlay);
    fireEvent.mouseUp(overlay);
    fireEvent.click(overlay);
    expect(onOverlayClick).toHaveBeenCalledTimes(1);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "关闭" }));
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
  function Edited({ onSubmit }: { onSubmit?: () => void }) {
    const [open, setOpen] = useState(true);
    const [text, setText] = useState("");
    if (!open) return <p>已关闭</p>;
    return (
      <Modal
        title="标题"
        onClose={() => setOpen(false)}
        onSubmit={onSubmit}
        changed={text !== ""}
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
  };

  it.each([...Object.keys(ways), "the overlay"] as (keyof typeof ways | "the overlay")[])("%s closes at once when nothing was typed", async (way) => {
    const user = userEvent.setup();
    render(<Edited />);
    if (way === "the overlay") clickOverlay();
    else await ways[way](user);
    expect(screen.getByText("已关闭")).toBeInTheDocument();
  });

  it("a click on the overlay closes at once after typing too", async () => {
    const user = userEvent.setup();
    render(<Edited />);
    await user.type(screen.getByLabelText("名称"), "新名字");
    clickOverlay();
    expect(screen.getByText("已关闭")).toBeInTheDocument();
  });

  it.each(Object.keys(ways) as (keyof typeof ways)[])("%s after typing asks inside the dialog; Enter keeps editing, 放弃 closes", async (way) => {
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
