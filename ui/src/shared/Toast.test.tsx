import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Toast } from "./Toast";
import type { ToastMessage } from "./toastMessage";

describe("Toast", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("closes 3,000 ms after each new message, a replaced message getting its full time", () => {
    const onClose = vi.fn();
    const first: ToastMessage = { text: "第一条", type: "success" };
    const { rerender } = render(<Toast message={first} onClose={onClose} />);
    act(() => vi.advanceTimersByTime(2000));
    rerender(<Toast message={{ text: "第二条", type: "error" }} onClose={onClose} />);
    expect(screen.getByRole("status")).toHaveTextContent("✕ 第二条");
    act(() => vi.advanceTimersByTime(2999));
    expect(onClose).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("keeps its timer when only the owner's close action changes", () => {
    const message: ToastMessage = { text: "保存成功", type: "success" };
    const firstClose = vi.fn();
    const laterClose = vi.fn();
    const { rerender } = render(<Toast message={message} onClose={firstClose} />);
    act(() => vi.advanceTimersByTime(2500));
    rerender(<Toast message={message} onClose={laterClose} />);
    act(() => vi.advanceTimersByTime(500));
    expect(firstClose).not.toHaveBeenCalled();
    expect(laterClose).toHaveBeenCalledTimes(1);
  });

  it("closes at once on a click and cancels its timer when removed", () => {
    const onClose = vi.fn();
    const { unmount } = render(<Toast message={{ text: "x", type: "error" }} onClose={onClose} />);
    fireEvent.click(screen.getByRole("status"));
    expect(onClose).toHaveBeenCalledTimes(1);
    unmount();
    act(() => vi.advanceTimersByTime(5000));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["success", "✓ 好", "kv-toast-success"],
    ["error", "✕ 好", "kv-toast-error"],
    ["warning", "✕ 好", "kv-toast-error"],
  ])("shows a %s message with its mark and edge", (type, text, cls) => {
    render(
      <Toast message={{ text: "好", type: type as ToastMessage["type"] }} onClose={() => {}} />,
    );
    const toast = screen.getByRole("status");
    expect(toast).toHaveTextContent(text);
    expect(toast).toHaveClass("kv-toast", cls);
  });

  it("can be closed from the keyboard: its text is a button", () => {
    const onClose = vi.fn();
    render(<Toast message={{ text: "保存失败", type: "error" }} onClose={onClose} />);
    const button = screen.getByRole("button", { name: "✕ 保存失败" });
    expect(screen.getByRole("status")).toContainElement(button);
    fireEvent.click(button);  // what Enter or Space on a focused button does
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("stands with the toasts of other owners in the one stack, the newest last, each in its place until closed", () => {
    // The frame's toast and a screen's, drawn in different parts of the page.
    function Owners({ page }: { page: boolean }) {
      return (
        <>
          <main>{page && <Toast message={{ text: "保存失败", type: "error" }} onClose={() => {}} />}</main>
          <Toast message={{ text: "登录成功", type: "success" }} onClose={() => {}} />
        </>
      );
    }
    const { rerender } = render(<Owners page={false} />);
    rerender(<Owners page={true} />);
    const stacks = document.querySelectorAll(".kv-toast-stack");
    expect(stacks).toHaveLength(1);
    expect(Array.from(stacks[0].children, (t) => t.textContent)).toEqual(["✓ 登录成功", "✕ 保存失败"]);
    rerender(<Owners page={false} />);
    expect(Array.from(stacks[0].children, (t) => t.textContent)).toEqual(["✓ 登录成功"]);
  });

  it("renders outside text as text", () => {
    render(<Toast message={{ text: "<b>x</b>", type: "error" }} onClose={() => {}} />);
    expect(screen.getByRole("status").textContent).toBe("✕ <b>x</b>");
  });
});
