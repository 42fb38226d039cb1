// The one rule for every press of the interface, kept by the frame for all screens: a press acts
// on what the user aimed at.
//
// A press (a mouse button pressed, or Enter, or Space outside a text field) often removes,
// replaces, moves or opens something: a deleted row's place is taken by the next one, a dialog
// opens with the focus in its field, a closed dialog uncovers the list, the focus goes to a new
// view. A press that lands on another control than the last press did, with the pointer and the
// focus not moved by the user in between, lands on what the program put there; when it comes
// within PRESS_GUARD_MS of the last press (a double-click's interval), or of a change the page
// drew within that interval after it (less than a person takes to see the change), it does
// nothing. A change drawn later (a list read slowly) was waited for: it holds nothing back.
//
// The user's own moves end that at once: a key other than those (Tab, the arrows, Escape,
// typing), a turn of the wheel, a pointer that presses (or moves) farther than a double-click's
// slop from where it was at the last press, or a pointer pressed after a key press. A second press on the same control,
// still showing what it showed, acts (the control's own rule keeps its action to one at a
// time), and any press after the interval acts: a deliberate user is never slowed.
//
// A press that does nothing does nothing at all: its release, its click (and a double-click),
// its key's release are taken from the page as well, so no handler sees a part of it.

/** How long after a press, or a change the page drew soon after it, another control is not pressed. */
export const PRESS_GUARD_MS = 500;

/** How far the pointer may drift between the two presses of a double-click (pixels). */
const SLOP_PX = 4;

/** What a press lands on: the control around the element pressed. */
const CONTROL = [
  "button",
  "a[href]",
  "input",
  "select",
  "textarea",
  "summary",
  "label",
  "[role=button]",
  "[role=menuitem]",
  "[role=option]",
  "[role=tab]",
  "[tabindex]",
  "[contenteditable='']",
  "[contenteditable='true']",
].join(",");

/** Where Space is typed rather than pressed. */
const TEXT_INPUT = [
  "textarea",
  "[contenteditable='']",
  "[contenteditable='true']",
  "input:not([type=button]):not([type=submit]):not([type=reset]):not([type=checkbox]):not([type=radio]):not([type=file]):not([type=image]):not([type=range]):not([type=color])",
].join(",");

/** Keys that are neither a press nor a move of their own (held with one). */
const MODIFIER_KEYS = new Set(["Shift", "Control", "Alt", "AltGraph", "Meta", "OS", "Fn", "CapsLock", "NumLock", "ScrollLock"]);

/**
 * The attributes whose change moves, shows or hides what is under the pointer or the focus
 * (beside elements and texts drawn, removed or changed).
 */
const MOVING_ATTRIBUTES = ["class", "style", "hidden", "disabled", "inert", "open"];

export interface PressGuardOptions {
  /**
   * Whether an event is the user's: a trusted one by default. Events that a script dispatches
   * are the program's own (a default button pressed for Ctrl+Enter) and are never held back.
   */
  fromUser?: (event: Event) => boolean;
}

interface Press {
  kind: "pointer" | "key";
  control: Element;
  /** What the control said when it was pressed: one redrawn in place as another says otherwise. */
  label: string;
  /** Where the pointer was at the press (null: not known, for a key pressed before any). */
  point: { x: number; y: number } | null;
  at: number;
}

function elementOf(target: EventTarget | null): Element | null {
  if (target instanceof Element) return target;
  return target instanceof Node ? target.parentElement : null;
}

function controlOf(target: EventTarget | null): Element | null {
  const el = elementOf(target);
  return el ? (el.closest(CONTROL) ?? el) : null;
}

/** A control's name and text: a button drawn anew in the same element (删除 turned 确认) differs. */
function labelOf(control: Element): string {
  const text = control.matches("input, textarea, select, [contenteditable]") ? "" : (control.textContent ?? "");
  return `${control.getAttribute("aria-label") ?? ""}\n${text}`;
}

function isPressKey(event: KeyboardEvent): boolean {
  if (event.key === "Enter") return true;
  // Space in a text field is typing.
  return event.key === " " && !elementOf(event.target)?.closest(TEXT_INPUT);
}

/** Holds back the presses that land on what took another control's place (see above). */
export function installPressGuard(
  win: Window = window,
  { fromUser = (event) => event.isTrusted }: PressGuardOptions = {},
): () => void {
  const doc = win.document;
  const now = () => win.performance.now();
  let last: Press | null = null;
  // Where the pointer was last seen.
  let pointer: Press["point"] = null;
  // When the page last changed within the interval after the last press (0: not since).
  let changedAt = 0;
  // The rest of a pointer press that did nothing, until its click; a double-click after it.
  let heldPointer = false;
  let heldDoubleClick = false;
  // The pointer press whose pointerdown was seen: its mousedown is the same press.
  let pointerDecided: boolean | null = null;
  // The key of a key press that did nothing, until it is released.
  let heldKey: string | null = null;

  const hold = (event: Event) => {
    event.preventDefault();
    event.stopImmediatePropagation();
  };

  const farFrom = (a: Press["point"], b: Press["point"]) =>
    a !== null && b !== null && (Math.abs(a.x - b.x) > SLOP_PX || Math.abs(a.y - b.y) > SLOP_PX);

  /** Whether a press on `control` acts; an acting press is the last press from then on. */
  const acts = (kind: Press["kind"], control: Element | null): boolean => {
    const at = now();
    const point = pointer;
    // A pointer pressed after a key is the hand gone from the keys to the mouse, and the
    // pointer is where the user put it: an aimed press, whatever the key did.
    if (last !== null && !(kind === "pointer" && (last.kind === "key" || farFrom(point, last.point)))) {
      const sameControl = control === last.control && control.isConnected && labelOf(control) === last.label;
      if (!sameControl && at - Math.max(last.at, changedAt) < PRESS_GUARD_MS) return false;
    }
    last = control ? { kind, control, label: labelOf(control), point, at } : null;
    changedAt = 0;
    return true;
  };

  const changes = new MutationObserver(() => {
    const at = now();
    if (last !== null && at - last.at < PRESS_GUARD_MS) changedAt = at;
  });
  changes.observe(doc.documentElement, {
    subtree: true,
    childList: true,
    characterData: true,
    attributes: true,
    attributeFilter: MOVING_ATTRIBUTES,
  });

  const onPointerDown = (event: MouseEvent) => {
    if (!fromUser(event)) return;
    heldPointer = false;
    heldDoubleClick = false;
    pointer = { x: event.clientX, y: event.clientY };
    const decided = acts("pointer", controlOf(event.target));
    pointerDecided = decided;
    if (!decided) {
      heldPointer = true;
      hold(event);
    }
  };
  const onMouseDown = (event: MouseEvent) => {
    if (!fromUser(event)) return;
    if (pointerDecided === null) {
      onPointerDown(event);
      pointerDecided = null;
      return;
    }
    pointerDecided = null;
    if (heldPointer) hold(event);
  };
  const onPointerEnd = (event: MouseEvent) => {
    if (heldPointer && fromUser(event)) hold(event);
  };
  const onClick = (event: MouseEvent) => {
    if (!heldPointer || !fromUser(event)) return;
    heldPointer = false;
    heldDoubleClick = true;
    hold(event);
  };
  const onDoubleClick = (event: MouseEvent) => {
    if (!heldDoubleClick || !fromUser(event)) return;
    heldDoubleClick = false;
    hold(event);
  };
  const onPointerMove = (event: MouseEvent) => {
    if (!fromUser(event)) return;
    pointer = { x: event.clientX, y: event.clientY };
    // A key's press is not undone by a pointer that drifts; a pointer press is by one moved.
    if (last?.kind === "pointer" && farFrom(pointer, last.point)) last = null;
  };
  const onWheel = (event: Event) => {
    if (last?.kind === "pointer" && fromUser(event)) last = null;
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (!fromUser(event) || MODIFIER_KEYS.has(event.key)) return;
    if (event.isComposing || event.keyCode === 229 || !isPressKey(event)) {
      // The user's own move: typing, Tab, the arrows.
      last = null;
      return;
    }
    // A key held down after its press did nothing does nothing until it is released.
    if (event.repeat && heldKey === event.key) {
      hold(event);
      return;
    }
    heldKey = null;
    if (acts("key", controlOf(event.target))) return;
    heldKey = event.key;
    hold(event);
  };
  const onKeyEnd = (event: KeyboardEvent) => {
    if (heldKey === null || event.key !== heldKey || !fromUser(event)) return;
    if (event.type === "keyup") heldKey = null;
    hold(event);
  };

  const listeners: [string, (event: never) => void][] = [
    ["pointerdown", onPointerDown],
    ["mousedown", onMouseDown],
    ["pointerup", onPointerEnd],
    ["mouseup", onPointerEnd],
    ["click", onClick],
    ["auxclick", onPointerEnd],
    ["dblclick", onDoubleClick],
    ["pointermove", onPointerMove],
    ["mousemove", onPointerMove],
    ["wheel", onWheel],
    ["keydown", onKeyDown],
    ["keypress", onKeyEnd],
    ["keyup", onKeyEnd],
  ];
  for (const [type, listener] of listeners) win.addEventListener(type, listener as EventListener, true);
  return () => {
    changes.disconnect();
    for (const [type, listener] of listeners) win.removeEventListener(type, listener as EventListener, true);
  };
}
