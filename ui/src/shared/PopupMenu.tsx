import { useLayoutEffect, useRef, type CSSProperties, type KeyboardEvent, type ReactNode, type RefObject } from "react";

const MENU_STEPS: Record<string, "prev" | "next" | "first" | "last"> = {
  ArrowUp: "prev",
  ArrowDown: "next",
  Home: "first",
  End: "last",
};

interface MenuItemProps {
  label: string;
  onChoose: () => void;
  className?: string;
  disabled?: boolean;
  /** The item that asks first: the confirmation takes its place, and gives the focus back to it. */
  asks?: boolean;
}

/** One choice of a popup menu; the arrows reach it, not Tab. */
export function MenuItem({ label, onChoose, className, disabled = false, asks = false }: MenuItemProps) {
  return (
    <button
      type="button"
      role="menuitem"
      tabIndex={-1}
      className={className}
      disabled={disabled}
      data-menu-asks={asks || undefined}
      onClick={(event) => {
        event.stopPropagation();
        onChoose();
      }}
    >
      {label}
    </button>
  );
}

interface MenuConfirmProps {
  question: string;
  confirmLabel: string;
  /** The confirmed action runs: its item is disabled and says so. */
  busy: boolean;
  busyLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
  confirmClassName?: string;
  cancelClassName?: string;
  className?: string;
  /** A failure of the confirmed action, shown under the question. */
  error?: string | null;
}

/** A question in place of the item that asked it: the action's item, then 取消. */
export function MenuConfirm(props: MenuConfirmProps) {
  const { question, confirmLabel, busy, busyLabel, onConfirm, onCancel, error } = props;
  return (
    <div className={props.className} role="group" aria-label={question} onClick={(event) => event.stopPropagation()}>
      <div style={{ padding: "8px 12px 4px", fontSize: 13, color: "var(--kv-text-secondary)" }}>{question}</div>
      {error && (
        <div className="kv-menu-error" role="alert" style={{ padding: "0 12px 4px", fontSize: 12, color: "var(--kv-coral)" }}>
          {error}
        </div>
      )}
      <button
        type="button"
        role="menuitem"
        tabIndex={-1}
        className={props.confirmClassName}
        data-menu-confirm
        disabled={busy}
        onClick={(event) => {
          event.stopPropagation();
          onConfirm();
        }}
      >
        {busy ? busyLabel : confirmLabel}
      </button>
      <button
        type="button"
        role="menuitem"
        tabIndex={-1}
        className={props.cancelClassName}
        data-menu-cancel
        onClick={(event) => {
          event.stopPropagation();
          onCancel();
        }}
      >
        取消
      </button>
    </div>
  );
}

interface PopupMenuProps {
  /** The button that opened the menu; Escape and Tab give the focus back to it. */
  trigger: RefObject<HTMLElement>;
  label: string;
  className: string;
  /** The menu shows the confirmation of its asking item. */
  confirming?: boolean;
  /** The confirmed action runs. */
  busy?: boolean;
  /** Closes the menu (Escape, Tab). */
  onClose: () => void;
  /** Whether a click inside the menu goes on to its container (it does not by default). */
  passClicks?: boolean;
  style?: CSSProperties;
  children: ReactNode;
}

/**
 * A menu in the desktop sense: it takes the focus on its first item when it opens; Up and Down
 * (round the ends), Home and End move; Enter or Space chooses; Escape closes it and gives the
 * focus back to its button; Tab closes it and goes on from the button. A confirmation puts the
 * focus on its 取消, the safe choice, and back on the asking item when it goes; while the
 * confirmed action runs the menu holds the focus, and an action that failed gives it back to the
 * confirming item.
 */
export function PopupMenu({ trigger, label, className, confirming = false, busy = false, onClose, passClicks = false, style, children }: PopupMenuProps) {
  const menu = useRef<HTMLDivElement>(null);
  const items = () =>
    Array.from(menu.current?.querySelectorAll<HTMLButtonElement>("[role=menuitem]") ?? []).filter((b) => !b.disabled);
  const shown = useRef<{ confirming: boolean; busy: boolean } | null>(null);
  useLayoutEffect(() => {
    const root = menu.current;
    if (!root) return;
    const before = shown.current;
    shown.current = { confirming, busy };
    const active = document.activeElement;
    const focusIsOurs = active === null || active === document.body || root.contains(active) || active === trigger.current;
    if (!focusIsOurs) return;
    const pick = (selector: string) => root.querySelector<HTMLButtonElement>(selector);
    let target: HTMLElement | null = null;
    if (before === null) target = items()[0] ?? null;
    else if (confirming && !before.confirming) target = pick("[data-menu-cancel]");
    else if (!confirming && before.confirming) target = pick("[data-menu-asks]");
    else if (busy && !before.busy) target = root;
    else if (!busy && before.busy && active === root) target = pick("[data-menu-confirm]");
    target?.focus();
  });

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      trigger.current?.focus();
      onClose();
      return;
    }
    if (event.key === "Tab") {
      // Tab goes on from the button, as if the menu had not been opened.
      trigger.current?.focus();
      onClose();
      return;
    }
    const step = MENU_STEPS[event.key];
    if (step === undefined) return;
    event.preventDefault();
    const list = items();
    if (list.length === 0) return;
    const at = list.indexOf(document.activeElement as HTMLButtonElement);
    const next = {
      prev: at <= 0 ? list.length - 1 : at - 1,
      next: at < 0 || at === list.length - 1 ? 0 : at + 1,
      first: 0,
      last: list.length - 1,
    }[step];
    list[next].focus();
  };

  return (
    <div
      ref={menu}
      className={className}
      role="menu"
      aria-label={label}
      tabIndex={-1}
      style={style}
      onClick={passClicks ? undefined : (event) => event.stopPropagation()}
      onKeyDown={onKeyDown}
    >
      {children}
    </div>
  );
}
