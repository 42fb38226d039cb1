import { createContext, useContext, useId, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { CloseIcon } from "./icons";
import { watchFieldChanges, type FieldChanges } from "./modalChanges";
import { submitWith } from "./submit";
import { FIELD, focusReturn, tabStops, useFocusKeeper, type FocusReturn } from "./useFocusKeeper";

interface ModalProps {
  title: ReactNode;
  onClose: () => void;
  /**
   * The dialog's main action. When given, the box is a form: Enter in a one-line field presses
   * its submit button (a button of type "submit"), and does nothing while that button is
   * disabled; Enter in a text area stays a new line. Ctrl+Enter anywhere in the box presses the
   * default button of what is shown (see `DEFAULT_BUTTON`).
   */
  onSubmit?: () => void;
  /**
   * An action of the dialog runs (a save, a delete, an extraction, a download): Enter and
   * Ctrl+Enter do nothing, and no form of the box is submitted, until it has ended; nor do
   * Escape, the close button and a click on the overlay. The dialog stays with its work until
   * the action has ended: a save that fails leaves what was typed in front of the user, with
   * its error.
   */
  busy?: boolean;
  /**
   * Work that closing would drop and that the fields do not show (text in a panel that is not
   * drawn now, values an extraction filled in). What the user typed into the fields the frame
   * sees by itself.
   */
  changed?: boolean;
  footer?: ReactNode;
  /** Controls shown in the header before the close button. */
  headerActions?: ReactNode;
  width?: number;
  children: ReactNode;
}

function shown(el: Element): boolean {
  // Elements in a hidden branch (display: none, a closed <details>) take no focus.
  return typeof el.checkVisibility === "function" ? el.checkVisibility() : true;
}

/** Gives a control the focus as it is drawn. */
function focusOnMount(el: HTMLElement | null) {
  el?.focus();
}

/** The dialogs open now, the newest last: only the newest one answers the keys. */
const openDialogs: HTMLElement[] = [];

/**
 * Marks a button of the body as the default button of what is shown: while it is drawn,
 * Ctrl+Enter presses it rather than the form's submit button (the action of a panel shown in
 * place of the form, such as an extraction's 开始分析).
 */
export const DEFAULT_BUTTON = { "data-dialog-default": "" } as const;

/** What a dialog's content can ask of its frame. */
export interface DialogFrame {
  /**
   * Runs `action`, which drops what is typed (a move to another record, leaving a row's edit),
   * at once when nothing is changed (inside `within`, when given), else after the question
   * "放弃未保存的修改？" has been answered with "放弃"; not at all while the dialog is busy.
   */
  leave(action: () => void, within?: Element | null): void;
}

const FrameContext = createContext<DialogFrame>({ leave: (action) => action() });

/** The frame of the dialog this component is drawn in. */
export function useDialogFrame(): DialogFrame {
  return useContext(FrameContext);
}

/** The button that Ctrl+Enter presses: the shown default button, else the focused form's submit button. */
function defaultButton(dialog: HTMLElement, from: Node): HTMLButtonElement | null {
  const marked = Array.from(dialog.querySelectorAll<HTMLButtonElement>("button[data-dialog-default]")).find(shown);
  if (marked) return marked;
  const start = from instanceof Element ? from : from.parentElement;
  const field = start as HTMLInputElement | null;
  const form = (field && "form" in field && field.form) || start?.closest("form") || (dialog instanceof HTMLFormElement ? dialog : null);
  if (!form || !dialog.contains(form)) return null;
  return Array.from(form.querySelectorAll<HTMLButtonElement>("button[type=submit]")).find((b) => b.form === form && shown(b)) ?? null;
}

function isComposing(event: KeyboardEvent): boolean {
  // Enter or Escape that confirms or drops an input method's candidate (pinyin) is the input
  // method's, not the dialog's.
  return event.isComposing || event.keyCode === 229;
}

/**
 * The dialog frame: a full-window overlay holding a box with a header, a body and a footer.
 *
 * It behaves as a desktop dialog: on open the focus goes to the first field of the body (or an
 * element marked `data-autofocus`), else to the first control, else to the box; Tab and
 * Shift+Tab cycle inside the box; Escape does what the close button does (a control that
 * handles Escape itself, such as an open suggestion list, calls preventDefault and keeps the
 * dialog); on close the focus goes back to the control that opened the dialog, or where the
 * screen under it states when that control went or nothing had the focus (its start, at the
 * program's start). A focused control that is disabled (the fields while a save runs) or removed
 * leaves the focus on the box, and it goes back to the control once that is enabled again: it
 * never falls to the page. The box's focus is kept by the focus keeper (useFocusKeeper).
 *
 * Typed work is never dropped unasked: Escape, the close button, a click on the overlay and a
 * `leave` of the content (useDialogFrame) ask inside the box first when a field holds a value
 * the user changed, or `changed` is set ("放弃" goes on, "继续编辑" or Escape keeps editing).
 * While `busy`, Escape, the close button and the overlay do nothing at all.
 */
export function Modal({
  title,
  onClose,
  onSubmit,
  busy = false,
  changed = false,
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
  const box = useRef<HTMLElement | null>(null);
  const body = useRef<HTMLDivElement>(null);
  // Read while rendering, before any child (an autoFocus field) has taken the focus.
  const back = useRef<FocusReturn | null>(null);
  if (back.current === null) back.current = focusReturn(document.activeElement);
  // A control that is disabled or removed while it has the focus (the fields while a save runs)
  // leaves it on the box, and it goes back to the control once that is enabled again (a save
  // that failed): it never falls to the page.
  useFocusKeeper(box);
  const titleId = useId();

  // The fields' changes, watched from the box's first drawing.
  const fields = useRef<FieldChanges | null>(null);
  // The question before input is dropped: what "放弃" goes on to do, and the element to go back
  // to after "继续编辑".
  const [asking, setAsking] = useState<{ then: () => void } | null>(null);
  const beforeAsking = useRef<Element | null>(null);
  const changedIn = (within?: Element | null) => {
    const typed = fields.current?.changed(within) ?? false;
    return within ? typed : changed || typed;
  };
  const leave = (then: () => void, within?: Element | null) => {
    // Nothing is dropped while the dialog's action runs.
    if (busy) return;
    if (!changedIn(within)) {
      then();
      return;
    }
    if (!asking) beforeAsking.current = document.activeElement;
    setAsking({ then });
  };
  // A dialog whose action runs stays: what it saves is still in front of the user if it fails.
  const requestClose = () => {
    if (!busy) leave(onClose);
  };
  const keepEditing = () => {
    setAsking(null);
    const back = beforeAsking.current;
    beforeAsking.current = null;
    // The question's buttons are gone once React has drawn the footer again.
    queueMicrotask(() => {
      const dialog = box.current;
      if (!dialog || !dialog.isConnected) return;
      if (back instanceof HTMLElement && back.isConnected && dialog.contains(back) && tabStops(dialog).includes(back)) back.focus();
      else if (!dialog.contains(document.activeElement) || document.activeElement === document.body) dialog.focus();
    });
  };
  const discard = () => {
    const then = asking?.then;
    setAsking(null);
    beforeAsking.current = null;
    then?.();
  };
  const latest = useRef({ requestClose, keepEditing, asking, busy, leave });
  latest.current = { requestClose, keepEditing, asking, busy, leave };
  const [frame] = useState<DialogFrame>(() => ({ leave: (then, within) => latest.current.leave(then, within) }));

  // Values the program put into the fields since the last drawing are not the user's.
  useLayoutEffect(() => {
    fields.current?.sync();
  });

  useLayoutEffect(() => {
    const dialog = box.current;
    if (!dialog) return;
    openDialogs.push(dialog);
    const watched = watchFieldChanges(dialog);
    fields.current = watched;
    if (!dialog.contains(document.activeElement)) {
      const inBody = body.current ? tabStops(body.current) : [];
      const first =
        dialog.querySelector<HTMLElement>("[data-autofocus]") ??
        inBody.find((el) => el.matches(FIELD)) ??
        inBody[0] ??
        tabStops(dialog).find((el) => !el.classList.contains("kv-modal-close")) ??
        dialog;
      first.focus();
    }

    const onKeyDown = (event: KeyboardEvent) => {
      if (openDialogs[openDialogs.length - 1] !== dialog) return;
      if (event.key === "Escape") {
        if (event.defaultPrevented || isComposing(event)) return;
        event.preventDefault();
        if (latest.current.asking) latest.current.keepEditing();
        else latest.current.requestClose();
        return;
      }
      if (event.key === "Enter" && (event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey) {
        if (event.defaultPrevented || isComposing(event) || !dialog.contains(event.target as Node)) return;
        // A second press while the first one's action runs, or on the question, does nothing:
        // least of all the form's save behind a panel.
        if (latest.current.busy || latest.current.asking) {
          event.preventDefault();
          return;
        }
        const submit = defaultButton(dialog, event.target as Node);
        if (!submit) return;
        event.preventDefault();
        if (!submit.disabled) submit.click();
        return;
      }
      if (event.key !== "Tab") return;
      const stops = tabStops(dialog);
      if (stops.length === 0) {
        event.preventDefault();
        dialog.focus();
        return;
      }
      const at = stops.indexOf(document.activeElement as HTMLElement);
      const inside = dialog.contains(document.activeElement);
      if (event.shiftKey && (at === 0 || !inside || document.activeElement === dialog)) {
        event.preventDefault();
        stops[stops.length - 1].focus();
      } else if (!event.shiftKey && (at === stops.length - 1 || !inside)) {
        event.preventDefault();
        stops[0].focus();
      }
    };
    // Focus that leaves the box (a click on the page behind cannot, the overlay takes it) is
    // brought back, e.g. when the focused control is removed and the focus falls to the page.
    const onFocusIn = (event: FocusEvent) => {
      if (openDialogs[openDialogs.length - 1] !== dialog) return;
      const target = event.target as Node | null;
      if (target && !dialog.contains(target)) (tabStops(dialog)[0] ?? dialog).focus();
    };
    // Enter in a one-line field submits its form (the browser's own rule): not while an action
    // of the dialog runs, nor while the question shows.
    const onSubmitEvent = (event: Event) => {
      if (!latest.current.busy && !latest.current.asking) return;
      event.preventDefault();
      event.stopPropagation();
    };
    document.addEventListener("keydown", onKeyDown);
    document.addEventListener("focusin", onFocusIn);
    dialog.addEventListener("submit", onSubmitEvent, true);
    return () => {
      watched.stop();
      fields.current = null;
      dialog.removeEventListener("submit", onSubmitEvent, true);
      document.removeEventListener("keydown", onKeyDown);
      document.removeEventListener("focusin", onFocusIn);
      openDialogs.splice(openDialogs.indexOf(dialog), 1);
      // Only a focus that was in the dialog (or fell to the page) goes back.
      const now = document.activeElement;
      if (now && now !== document.body && !dialog.contains(now)) return;
      back.current?.give(dialog);
    };
  }, []);

  const content = (
    <FrameContext.Provider value={frame}>
      <div className="kv-modal-header">
        <h2 id={titleId} className="kv-modal-title">{title}</h2>
        {headerActions && (
          <div style={{ display: "flex", alignItems: "center", gap: 8, marginLeft: "auto" }}>
            {headerActions}
          </div>
        )}
        <button
          type="button"
          className="kv-modal-close"
          aria-label="关闭"
          aria-disabled={busy || undefined}
          onClick={() => requestClose()}
        >
          <CloseIcon size={20} />
        </button>
      </div>
      <div ref={body} className="kv-modal-body">
        {children}
      </div>
      {asking ? (
        <div className="kv-modal-footer kv-modal-discard" role="alertdialog" aria-label="放弃未保存的修改？">
          <span className="kv-modal-discard-text">放弃未保存的修改？</span>
          <button type="button" className="kv-btn kv-btn-danger" onClick={discard}>
            放弃
          </button>
          <button type="button" className="kv-btn kv-btn-primary" onClick={() => keepEditing()} ref={focusOnMount}>
            继续编辑
          </button>
        </div>
      ) : (
        footer && <div className="kv-modal-footer">{footer}</div>
      )}
    </FrameContext.Provider>
  );
  const boxProps = {
    className: "kv-modal",
    role: "dialog",
    "aria-modal": true,
    "aria-labelledby": titleId,
    tabIndex: -1,
    style: width ? { width } : undefined,
  } as const;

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
        if (onOverlay && event.target === event.currentTarget) requestClose();
      }}
    >
      {onSubmit ? (
        <form
          ref={(el) => {
            box.current = el;
          }}
          {...boxProps}
          noValidate
          onSubmit={submitWith(onSubmit)}
        >
          {content}
        </form>
      ) : (
        <div
          ref={(el) => {
            box.current = el;
          }}
          {...boxProps}
        >
          {content}
        </div>
      )}
    </div>
  );
}
