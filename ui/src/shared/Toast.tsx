import { useEffect, useRef } from "react";
import { createPortal } from "react-dom";
import { TOAST_DURATION_MS, type ToastMessage } from "./toastMessage";

interface ToastProps {
  message: ToastMessage;
  onClose: () => void;
}

/**
 * The one place of every toast, the frame's and each screen's: a column at the bottom right in
 * which toasts shown at once stand one above the other, the newest at the bottom, each readable.
 */
function toastStack(): HTMLElement {
  const found = document.body.querySelector<HTMLElement>(":scope > .kv-toast-stack");
  if (found) return found;
  const stack = document.createElement("div");
  stack.className = "kv-toast-stack";
  document.body.append(stack);
  return stack;
}

/** One transient message in the toast stack; closes on a click or 3,000 ms after each new message. */
export function Toast({ message, onClose }: ToastProps) {
  const onCloseRef = useRef(onClose);
  useEffect(() => {
    onCloseRef.current = onClose;
  });

  useEffect(() => {
    const timer = setTimeout(() => onCloseRef.current(), TOAST_DURATION_MS);
    return () => clearTimeout(timer);
  }, [message]);

  const success = message.type === "success";
  return createPortal(
    <div
      className={`kv-toast ${success ? "kv-toast-success" : "kv-toast-error"}`}
      role="status"
      onClick={() => onClose()}
    >
      {/* The keyboard's way to close it: Tab reaches the button, Enter or Space presses it. */}
      <button type="button" className="kv-toast-button">
        {success ? "✓ " : "✕ "}
        {message.text}
      </button>
    </div>,
    toastStack(),
  );
}
