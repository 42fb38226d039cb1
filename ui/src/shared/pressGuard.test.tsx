import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useEffect, useRef, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installPressGuard, PRESS_GUARD_MS } from "./pressGuard";

// jsdom's events are all dispatched by a script: here they stand for the user's.
let uninstall: () => void = () => {};
beforeEach(() => {
  vi.useFakeTimers({ toFake: ["performance"] });
  uninstall = installPressGuard(window, { fromUser: () => true });
});
afterEach(() => {
  uninstall();
  vi.useRealTimers();
});

/** Lets the time a person takes to see a change go by. */
function wait(ms = PRESS_GUARD_MS) {
  act(() => vi.advanceTimersByTime(ms));
}

/** Rows whose 删除 removes them; the focus goes to the 删除 of the row now in the place. */
function Rows({ onDelete }: { onDelete: (name: string) => void }) {
  const [rows, setRows] = useState(["甲", "乙", "丙"]);
  const list = useRef<HTMLUListElement>(null);
  const focusAt = useRef<number | null>(null);
  useEffect(() => {
    if (focusAt.current === null) return;
    const buttons = list.current?.querySelectorAll("button");
    buttons?.[Math.min(focusAt.current, buttons.length - 1)]?.focus();
    focusAt.current = null;
  });
  return (
    <ul ref={list}>
      {rows.map((name, at) => (
        <li key={name}>
          {name}
          <button
            type="button"
            onClick={() => {
              onDelete(name);
              focusAt.current = at;
              setRows((all) => all.filter((row) => row !== name));
            }}
          >
            删除 {name}
          </button>
        </li>
      ))}
    </ul>
  );
}

/** A button that opens a form whose field has the focus; Enter in it saves. */
function Opener({ onSave }: { onSave: () => void }) {
  const [open, setOpen] = useState(false);
  return open ? (
    <form
      onSubmit={(event) => {
        event.preventDefault();
        onSave();
        setOpen(false);
      }}
    >
      <input aria-label="名称" defaultValue="原名" autoFocus />
    </form>
  ) : (
    <button type="button" onClick={() => setOpen(true)}>
      重命名
    </button>
  );
}

describe("the press guard", () => {
  it("holds back a click that lands on the row moved into the deleted row's place, until the interval is over", async () => {
    const user = userEvent.setup();
    const onDelete = vi.fn();
    render(<Rows onDelete={onDelete} />);
    // A double-click: the second press comes down where the first row's 删除 was, on the
    // next row's, which slid there.
    await user.click(screen.getByRole("button", { name: "删除 甲" }));
    await user.click(screen.getByRole("button", { name: "删除 乙" }));
    expect(onDelete.mock.calls).toEqual([["甲"]]);
    wait();
    await user.click(screen.getByRole("button", { name: "删除 乙" }));
    expect(onDelete.mock.calls).toEqual([["甲"], ["乙"]]);
  });

  it("holds back an Enter on the control that took the focus of a removed one", async () => {
    const user = userEvent.setup();
    const onDelete = vi.fn();
    render(<Rows onDelete={onDelete} />);
    screen.getByRole("button", { name: "删除 甲" }).focus();
    await user.keyboard("{Enter}");
    expect(screen.getByRole("button", { name: "删除 乙" })).toHaveFocus();
    await user.keyboard("{Enter}");
    expect(onDelete.mock.calls).toEqual([["甲"]]);
    wait();
    await user.keyboard("{Enter}");
    expect(onDelete.mock.calls).toEqual([["甲"], ["乙"]]);
  });

  it("holds back an Enter in the field a press opened, and the line break of one in a text area", async () => {
    const user = userEvent.setup();
    const onSave = vi.fn();
    render(
      <>
        <Opener onSave={onSave} />
        <textarea aria-label="说明" />
      </>,
    );
    screen.getByRole("button", { name: "重命名" }).focus();
    await user.keyboard("{Enter}");
    expect(screen.getByLabelText("名称")).toHaveFocus();
    await user.keyboard("{Enter}");
    expect(onSave).not.toHaveBeenCalled();
    expect(screen.getByLabelText("名称")).toBeInTheDocument();
    wait();
    await user.keyboard("{Enter}");
    expect(onSave).toHaveBeenCalledTimes(1);
    // A name typed into the field just opened, then Enter: the user's own, at once.
    act(() => screen.getByRole("button", { name: "重命名" }).focus());
    wait();
    await user.keyboard("{Enter}");
    await user.keyboard("新{Enter}");
    expect(onSave).toHaveBeenCalledTimes(2);

    // The focus handed to a text area: the held Enter puts no line break in it, and nor do its
    // repeats while the key is held.
    const area = screen.getByLabelText("说明");
    await user.click(screen.getByRole("button", { name: "重命名" }));
    act(() => area.focus());
    await user.keyboard("{Enter>3}{/Enter}");
    expect(area).toHaveValue("");
  });

  // The user's own moves between the presses: each press acts at once.
  it.each([
    { what: "Tab then Space", between: "{Tab}", press: " " },
    { what: "Down then Enter", between: "{ArrowDown}", press: "{Enter}" },
    { what: "Escape (a menu closed onto its trigger) then Enter", between: "{Escape}", press: "{Enter}" },
  ])("lets $what act at once", async ({ between, press }) => {
    const user = userEvent.setup();
    const pressed = vi.fn();
    render(
      <div
        onKeyDown={(event) => {
          // The list's own arrow key, or a menu's Escape: the focus goes to the next button.
          if (event.key === "ArrowDown" || event.key === "Escape") {
            (document.activeElement?.nextElementSibling as HTMLElement | null)?.focus();
          }
        }}
      >
        <button type="button" onClick={() => pressed("一")}>
          一
        </button>
        <button type="button" onClick={() => pressed("二")}>
          二
        </button>
      </div>,
    );
    screen.getByRole("button", { name: "一" }).focus();
    await user.keyboard("{Enter}");
    await user.keyboard(between);
    expect(screen.getByRole("button", { name: "二" })).toHaveFocus();
    await user.keyboard(press);
    expect(pressed.mock.calls).toEqual([["一"], ["二"]]);
  });

  it("lets a pointer moved to another control act at once", async () => {
    const user = userEvent.setup();
    const onDelete = vi.fn();
    render(<Rows onDelete={onDelete} />);
    await user.pointer([
      { target: screen.getByRole("button", { name: "删除 甲" }), coords: { clientX: 50, clientY: 10 }, keys: "[MouseLeft]" },
    ]);
    // Moved 30 px down to the row that is now first: an aimed press.
    await user.pointer([
      { target: screen.getByRole("button", { name: "删除 乙" }), coords: { clientX: 50, clientY: 40 } },
      { keys: "[MouseLeft]" },
    ]);
    expect(onDelete.mock.calls).toEqual([["甲"], ["乙"]]);
  });

  it("lets a pointer press after a key press act at once, though the pointer stayed where it was", () => {
    const onDelete = vi.fn();
    render(<Rows onDelete={onDelete} />);
    const first = screen.getByRole("button", { name: "删除 甲" });
    // The pointer rests on the first row's 删除; Enter there removes it and the next row's
    // 删除 takes its place under the pointer and the focus.
    fireEvent.mouseMove(first, { clientX: 50, clientY: 10 });
    first.focus();
    fireEvent.keyDown(first, { key: "Enter" });
    fireEvent.click(first);
    fireEvent.keyUp(first, { key: "Enter" });
    expect(onDelete.mock.calls).toEqual([["甲"]]);
    const next = screen.getByRole("button", { name: "删除 乙" });
    fireEvent.mouseDown(next, { clientX: 50, clientY: 10 });
    fireEvent.mouseUp(next, { clientX: 50, clientY: 10 });
    fireEvent.click(next, { clientX: 50, clientY: 10 });
    expect(onDelete.mock.calls).toEqual([["甲"], ["乙"]]);
  });

  it("lets a press far from the last one act though no move was seen (a pointer that jumped)", () => {
    const onDelete = vi.fn();
    render(<Rows onDelete={onDelete} />);
    const pressAt = (name: string, clientY: number) => {
      const button = screen.getByRole("button", { name });
      fireEvent.mouseDown(button, { clientX: 50, clientY });
      fireEvent.mouseUp(button, { clientX: 50, clientY });
      fireEvent.click(button, { clientX: 50, clientY });
    };
    pressAt("删除 甲", 10);
    pressAt("删除 乙", 12);
    expect(onDelete.mock.calls).toEqual([["甲"]]);
    pressAt("删除 乙", 40);
    expect(onDelete.mock.calls).toEqual([["甲"], ["乙"]]);
  });

  it("lets both presses of a double-click on a control that stays act", async () => {
    const user = userEvent.setup();
    const again = vi.fn();
    render(
      <button type="button" onClick={again}>
        加一
      </button>,
    );
    await user.dblClick(screen.getByRole("button", { name: "加一" }));
    expect(again).toHaveBeenCalledTimes(2);
  });

  // A press on 重试, then the list drawn with the focus on its first card after `drawnAt` ms,
  // then Enter at `pressedAt` ms.
  it.each([
    { drawnAt: 400, pressedAt: 700, opens: false },
    { drawnAt: 400, pressedAt: 950, opens: true },
    // Drawn after the interval: the user waited for it, and the Enter is aimed.
    { drawnAt: 1500, pressedAt: 1600, opens: true },
  ])("a view drawn $drawnAt ms after the press takes an Enter at $pressedAt ms: $opens", async ({ drawnAt, pressedAt, opens }) => {
    const user = userEvent.setup();
    const opened = vi.fn();
    let draw = () => {};
    function Slow() {
      const [drawn, setDrawn] = useState(false);
      draw = () => setDrawn(true);
      return drawn ? (
        <button type="button" autoFocus onClick={opened}>
          第一张卡
        </button>
      ) : (
        <button type="button">重试</button>
      );
    }
    render(<Slow />);
    screen.getByRole("button", { name: "重试" }).focus();
    await user.keyboard("{Enter}");
    wait(drawnAt);
    act(() => draw());
    await act(async () => {});
    expect(screen.getByRole("button", { name: "第一张卡" })).toHaveFocus();
    wait(pressedAt - drawnAt);
    await user.keyboard("{Enter}");
    expect(opened).toHaveBeenCalledTimes(opens ? 1 : 0);
  });

  it("takes every part of a held-back press from the page: press, release, click, double-click", async () => {
    const user = userEvent.setup();
    const seen: string[] = [];
    const note = (event: { type: string }) => seen.push(event.type);
    function Swap() {
      const [second, setSecond] = useState(false);
      return second ? (
        <button type="button" onMouseDown={note} onMouseUp={note} onClick={note} onDoubleClick={note}>
          后来的
        </button>
      ) : (
        <button type="button" onClick={() => setSecond(true)}>
          先前的
        </button>
      );
    }
    render(<Swap />);
    await user.click(screen.getByRole("button", { name: "先前的" }));
    await user.dblClick(screen.getByRole("button", { name: "后来的" }));
    // The button drawn anew in the same element says otherwise: both presses of the
    // double-click landed on what the user did not press, within the interval.
    expect(seen).toEqual([]);
  });

  it("leaves the program's own dispatched events alone by default", () => {
    uninstall();
    uninstall = installPressGuard(window);
    const onDelete = vi.fn();
    render(<Rows onDelete={onDelete} />);
    fireEvent.click(screen.getByRole("button", { name: "删除 甲" }));
    fireEvent.click(screen.getByRole("button", { name: "删除 乙" }));
    expect(onDelete).toHaveBeenCalledTimes(2);
  });
});
