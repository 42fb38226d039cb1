import { fireEvent } from "@testing-library/react";

/** A click on the open dialog's overlay as a pointer makes it: press, release, click. */
export function clickOverlay() {
  const overlay = document.querySelector(".kv-modal-overlay") as HTMLElement;
  fireEvent.mouseDown(overlay);
  fireEvent.mouseUp(overlay);
  fireEvent.click(overlay);
}
