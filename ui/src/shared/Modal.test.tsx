import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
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
