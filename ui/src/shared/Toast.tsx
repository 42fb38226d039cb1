import { useEffect, useRef } from "react";
import { TOAST_DURATION_MS, type ToastMessage } from "./toastMessage";

interface ToastProps {
  message: ToastMessage;
  onClose: () => void;
}

/** One transient message at the bottom right; closes on a click or 3,000 ms after each new message. */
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
  return (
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
    </div>
  );
}
