import { useRef, type ReactNode } from "react";
import { CloseIcon } from "./icons";

interface ModalProps {
  title: ReactNode;
  onClose: () => void;
  /** What a click on the overlay outside the box does; closes the dialog unless given. */
  onOverlayClick?: () => void;
  footer?: ReactNode;
  /** Controls shown in the header before the close button. */
  headerActions?: ReactNode;
  width?: number;
  children: ReactNode;
}

/** The dialog frame: a full-window overlay holding a box with a header, a body and a footer. */
export function Modal({
  title,
  onClose,
  onOverlayClick,
  footer,
  headerActions,
  width,
  children,
}: ModalProps) {
  // A click counts as one on the overlay only when both the press and the release were on
  // it: a press inside the box that ends outside it (selecting text in a field), or the other
  // way round, keeps the dialog and what was typed.
  const pressedOnOverlay = useRef(false);
  const releasedOnOverlay = useRef(false);
  return (
    <div
      className="kv-modal-overlay"
      onMouseDown={(event) => {
        pressedOnOverlay.current = event.target === event.currentTarget;
      }}
      onMouseUp={(event) => {
        releasedOnOverlay.current = event.target === event.currentTarget;
      }}
      onClick={(event) => {
        const onOverlay = pressedOnOverlay.current && releasedOnOverlay.current;
        pressedOnOverlay.current = false;
        releasedOnOverlay.current = false;
        if (onOverlay && event.target === event.currentTarget) (onOverlayClick ?? onClose)();
      }}
    >
      <div className="kv-modal" role="dialog" aria-modal="true" style={width ? { width } : undefined}>
        <div className="kv-modal-header">
          <h2 className="kv-modal-title">{title}</h2>
          {headerActions && (
            <div style={{ display: "flex", alignItems: "center", gap: 8, marginLeft: "auto" }}>
              {headerActions}
            </div>
          )}
          <button type="button" className="kv-modal-close" aria-label="关闭" onClick={() => onClose()}>
            <CloseIcon size={20} />
          </button>
        </div>
        <div className="kv-modal-body">{children}</div>
        {footer && <div className="kv-modal-footer">{footer}</div>}
      </div>
    </div>
  );
}
