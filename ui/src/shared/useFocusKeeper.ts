// The keyboard focus of a screen or a dialog: a control that is disabled or removed while it has
// the focus raises no focus event, so the focus would fall to the page (document.body) and the
// next Tab would start again from the top. A screen (and the dialog frame, for its box) calls
// `useFocusKeeper` on its root and gives the focus a stated place instead, marked in its markup:
//
// - `data-focus-key="name"` on a control, or on an element around controls: a control removed
//   or disabled with the focus gives it to the control of the same key drawn in its place (a
//   button that turns into its confirmation, and back; a menu's items give it to their button);
// - `data-focus-list="name"` around items marked `data-focus-item`: a removed item's focus goes
//   to the item now at its place (the next one), or the last; to the item itself when that is a
//   tab stop, else to the control of the same place in it;
// - `data-focus-holder` (with tabIndex -1) on a section: a control in it that is disabled gives
//   the focus to the section, and takes it back when it is enabled again; a control removed
//   without a replacement leaves the focus on the section until a control is drawn in it. A
//   root that can take the focus itself (a dialog's box) is its own last section, and keeps a
//   focus it was given;
// - `data-focus-start`: the control that a new view of the screen gives the focus to (else its
//   first tab stop), when the focus was lost with nothing nearer, when the screen is arrived at
//   because the control that had the focus went with the screen left, and when a dialog over it
//   closes that was opened while nothing had the focus (a dialog shown at start).
//
// A dialog is a layer of its own: a screen does not follow the focus inside a dialog, nor move
// it while a dialog covers the screen; the dialog's own keeper does. When the dialog closes the
// focus goes back to the control that opened it, else to the place the opener's screen states
// for it (see `focusReturn`).
import { useEffect, useLayoutEffect, useMemo, useRef, type RefObject } from "react";

/** The elements that can be tab stops (those with a tab index below 0 are left out by `tabStops`). */
export const TAB_STOPS = [
  "a[href]",
  "area[href]",
  "button",
  "input:not([type=hidden])",
  "select",
  "textarea",
  "iframe",
  "summary",
  "[contenteditable='']",
  "[contenteditable='true']",
  "[tabindex]",
].join(",");

/** The fields that hold a value the user types or chooses. */
export const FIELD =
  "input:not([type=hidden]):not([type=button]):not([type=submit]):not([type=reset]):not([type=image]), select, textarea";

/** The dialog box an element is drawn in (its layer), or null for the screens under the dialogs. */
function layerOf(el: Element): Element | null {
  return el.closest("[aria-modal='true']");
}

/** Whether `el` can take the focus now. */
export function usable(el: Element | null | undefined): boolean {
  if (!(el instanceof HTMLElement) || !el.isConnected) return false;
  if ((el as HTMLButtonElement).disabled) return false;
  if (el.closest("[inert], [hidden]")) return false;
  // A hidden branch (display: none, a closed <details>) takes no focus.
  return typeof el.checkVisibility === "function" ? el.checkVisibility() : true;
}

/** The tab stops of `within` in document order, those of a dialog drawn over it left out. */
export function tabStops(within: Element): HTMLElement[] {
  const layer = layerOf(within);
  return Array.from(within.querySelectorAll<HTMLElement>(TAB_STOPS)).filter(
    (el) => el.tabIndex >= 0 && usable(el) && layerOf(el) === layer,
  );
}

/** The control a view gives the focus to: its marked start, else its first tab stop. */
function startOf(within: HTMLElement): HTMLElement | null {
  const layer = layerOf(within);
  const marked = Array.from(within.querySelectorAll<HTMLElement>("[data-focus-start]")).find(
    (el) => usable(el) && layerOf(el) === layer,
  );
  return marked ?? tabStops(within)[0] ?? null;
}

function itemsOf(root: HTMLElement, list: string): HTMLElement[] {
  const box = Array.from(root.querySelectorAll<HTMLElement>("[data-focus-list]")).find(
    (el) => el.dataset.focusList === list,
  );
  if (!box) return [];
  return Array.from(box.querySelectorAll<HTMLElement>("[data-focus-item]")).filter(
    (item) => item.closest("[data-focus-list]") === box,
  );
}

/** What was known of the focused control when it took the focus. */
interface Focused {
  el: HTMLElement;
  key: string | null;
  item: { list: string; index: number; part: number } | null;
  /** The sections around it, nearest first. */
  holders: HTMLElement[];
}

function describe(el: HTMLElement, root: HTMLElement): Focused {
  const holders: HTMLElement[] = [];
  for (let at = el.parentElement; at && at !== root && root.contains(at); at = at.parentElement) {
    if (at.hasAttribute("data-focus-holder")) holders.push(at);
  }
  let item: Focused["item"] = null;
  const itemEl = el.closest<HTMLElement>("[data-focus-item]");
  const listEl = itemEl?.closest<HTMLElement>("[data-focus-list]");
  if (itemEl && listEl && root.contains(listEl)) {
    const list = listEl.dataset.focusList ?? "";
    item = {
      list,
      index: itemsOf(root, list).indexOf(itemEl),
      part: el === itemEl ? -1 : tabStops(itemEl).indexOf(el),
    };
  }
  const keyed = el.closest<HTMLElement>("[data-focus-key]");
  const key = keyed && root.contains(keyed) ? (keyed.dataset.focusKey ?? null) : null;
  return { el, key, item, holders };
}

// The focus was inside a screen that went away (a 返回 or a link that navigated, a sign-out):
// the screen drawn next in the same place (under one of the elements that held the screen left,
// the page's body aside) takes it on its start. Forgotten once anything takes the focus.
let leftFrom: HTMLElement[] = [];
// The control last pressed with the pointer, while the engine gave it no focus (WebKit does not
// focus a clicked button): a dialog it opens gives the focus back to it. Forgotten on a key or
// on any focus.
let pressed: HTMLElement | null = null;
if (typeof document !== "undefined") {
  document.addEventListener("focusin", () => {
    leftFrom = [];
    pressed = null;
  });
  document.addEventListener(
    "pointerdown",
    (event) => {
      const at = event.target instanceof Element ? event.target.closest<HTMLElement>(TAB_STOPS) : null;
      pressed = at;
    },
    true,
  );
  document.addEventListener("keydown", () => {
    pressed = null;
  }, true);
}

function arrivedWithFocusLost(box: HTMLElement): boolean {
  const from = leftFrom;
  leftFrom = [];
  return fell(document.activeElement) && from.some((at) => at.isConnected && at.contains(box));
}

function fell(active: Element | null): boolean {
  return active === null || active === document.body;
}

/** A keeper at work, as the dialogs see it. */
interface Kept {
  root: HTMLElement;
  /** Places a focus that was lost from `from` (a dialog's opener, gone) or from nothing. */
  placeLost(from: Focused | null): void;
}

/** The keepers mounted now. */
const kept: Kept[] = [];
/** The dialog boxes with a keeper, the newest last: the newest covers the others. */
const layers: HTMLElement[] = [];

/** Whether a dialog is drawn over `root` (one that `root` is not part of). */
function covered(root: HTMLElement): boolean {
  const top = layers[layers.length - 1];
  return top !== undefined && top !== root && !top.contains(root);
}

/** The keeper of the screen `el` is drawn in: the innermost one around it in its own layer. */
function keeperOf(el: Element): Kept | null {
  let best: Kept | null = null;
  for (const k of kept) {
    if (k.root.contains(el) && layerOf(k.root) === layerOf(el) && (!best || best.root.contains(k.root))) best = k;
  }
  return best;
}

/**
 * The screen a dialog is drawn over: the keeper around it (a screen that draws its own dialogs,
 * or the dialog under it), else the last screen in the page's order outside any dialog (the
 * page's content after its frame's rail).
 */
function keeperUnder(dialog: HTMLElement): Kept | null {
  let best: Kept | null = null;
  for (const k of kept) {
    if (k.root === dialog || !k.root.isConnected || k.root.contains(dialog) === false) continue;
    if (!best || best.root.contains(k.root)) best = k;
  }
  if (best) return best;
  for (const k of kept) {
    if (k.root === dialog || !k.root.isConnected || layerOf(k.root) !== null) continue;
    if (!best || best.root.compareDocumentPosition(k.root) & Node.DOCUMENT_POSITION_FOLLOWING) best = k;
  }
  return best;
}

/** Where the focus goes back to when a dialog closes, noted as the dialog opens. */
export interface FocusReturn {
  /**
   * Called as the dialog `dialog` goes, while it has the focus: the opener takes it back, else
   * (it went meanwhile, or nothing had the focus) its screen gives it the place it states.
   */
  give(dialog: HTMLElement): void;
}

/**
 * Notes the control that opens a dialog: the one with the focus (`active`), else the control
 * just pressed with the pointer. Called as the dialog is first drawn, before anything in it has
 * taken the focus.
 */
export function focusReturn(active: Element | null): FocusReturn {
  const opener = active instanceof HTMLElement && active !== document.body ? active : pressed?.isConnected ? pressed : null;
  const keeper = opener ? keeperOf(opener) : null;
  const from = opener && keeper ? describe(opener, keeper.root) : null;
  return {
    give(dialog) {
      if (keeper && keeper.root.isConnected) keeper.placeLost(from);
      else if (opener && usable(opener)) opener.focus();
      else keeperUnder(dialog)?.placeLost(null);
    },
  };
}

export interface FocusKeeper {
  /**
   * The place for the focus that the next action will take away (a retry whose control goes,
   * a dialog whose close moves what opened it): once `find` gives a control, a focus that was
   * lost meanwhile goes to it. It goes before the opener of a dialog that closes meanwhile.
   */
  expect(find: () => HTMLElement | null | undefined): void;
}

/** Keeps the focus inside the screen whose root `root` is, as the markup states (see above). */
export function useFocusKeeper(root: RefObject<HTMLElement>): FocusKeeper {
  const expected = useRef<(() => HTMLElement | null | undefined) | null>(null);
  // Arrived with the focus lost, before the screen had a control to give it to (a list that
  // is still being read): the first one drawn takes it.
  const arriving = useRef(false);
  // Set by the effect below: where a focus that was lost from a dialog's opener goes.
  const placeLost = useRef<(from: Focused | null) => void>(() => {});

  // Arrival: the control that had the focus went with the screen left. A dialog places its own
  // first focus.
  useLayoutEffect(() => {
    const box = root.current;
    if (!box) return;
    const dialog = box.getAttribute("aria-modal") === "true";
    const self: Kept = { root: box, placeLost: (from) => placeLost.current(from) };
    kept.push(self);
    if (dialog) layers.push(box);
    if (!dialog && arrivedWithFocusLost(box)) {
      const start = startOf(box);
      if (start) start.focus();
      else arriving.current = true;
    }
    return () => {
      kept.splice(kept.indexOf(self), 1);
      if (dialog) layers.splice(layers.indexOf(box), 1);
      // Runs before the screen's elements leave the page.
      const active = document.activeElement;
      if (!dialog && active && box.contains(active) && layerOf(active) === layerOf(box)) {
        leftFrom = [];
        for (let at = box.parentElement; at && at !== document.body; at = at.parentElement) leftFrom.push(at);
      }
    };
  }, [root]);

  useEffect(() => {
    const box = root.current;
    if (!box) return;
    const layer = layerOf(box);
    // The root holds a lost focus itself when it can take it (a dialog's box).
    const rootHolds = box.hasAttribute("tabindex");
    let focused: Focused | null = null;
    // Where a lost focus waits: a section (or the page itself) until a control is drawn in it;
    // the disabled control that will take it back.
    let parked: { holder: HTMLElement; control: HTMLElement | null } | null = null;
    let moving = false;

    const give = (el: HTMLElement) => {
      moving = true;
      el.focus();
      moving = false;
    };
    /** Gives the focus to a control, which then counts as the focused one. */
    const moveTo = (el: HTMLElement) => {
      give(el);
      focused = describe(el, box);
    };

    const onFocusIn = (event: FocusEvent) => {
      if (moving) return;
      const target = event.target;
      if (!(target instanceof HTMLElement) || layerOf(target) !== layer) return;
      if (parked && target === parked.holder) return;
      parked = null;
      expected.current = null;
      focused = target === box ? null : describe(target, box);
    };

    /** The control of the same key as the lost one, drawn now and able to take the focus. */
    const twinOf = (lost: Focused): HTMLElement | null => {
      if (lost.key === null) return null;
      for (const el of box.querySelectorAll<HTMLElement>("[data-focus-key]")) {
        if (el.dataset.focusKey !== lost.key || layerOf(el) !== layer) continue;
        const control = el.matches(TAB_STOPS) ? el : tabStops(el)[0];
        if (control && control !== lost.el && usable(control)) return control;
      }
      return null;
    };

    /** The place for a control that was removed with the focus, as far as it is drawn now. */
    const placeOfRemoved = (lost: Focused): HTMLElement | null => {
      const twin = twinOf(lost);
      if (twin) return twin;
      if (lost.item) {
        const items = itemsOf(box, lost.item.list);
        if (items.length > 0) {
          const item = items[Math.min(Math.max(lost.item.index, 0), items.length - 1)];
          if (lost.item.part < 0 || item.tabIndex >= 0) return item;
          const stops = tabStops(item);
          return stops[lost.item.part] ?? stops[0] ?? item;
        }
      }
      return null;
    };

    /** The control the screen expects the focus on, when it is drawn. */
    const expectedNow = (): HTMLElement | null => {
      const wanted = expected.current?.();
      return wanted && usable(wanted) && box.contains(wanted) ? wanted : null;
    };

    /** Parks the focus on the nearest section still drawn (or the root) until it has a control. */
    const park = (lost: Focused | null, control: HTMLElement | null) => {
      const holder = lost?.holders.find((h) => h.isConnected && box.contains(h)) ?? box;
      parked = { holder, control };
      if (control === null && !(holder === box && rootHolds) && !expected.current) {
        const start = startOf(holder);
        if (start) {
          parked = null;
          moveTo(start);
          return;
        }
      }
      if (holder.hasAttribute("tabindex")) give(holder);
    };

    const check = () => {
      if (covered(box)) return;
      const active = document.activeElement;
      if (arriving.current) {
        if (!fell(active)) {
          arriving.current = false;
        } else {
          const start = startOf(box);
          if (start) {
            arriving.current = false;
            moveTo(start);
          }
          return;
        }
      }
      if (parked) {
        // The user has gone elsewhere meanwhile.
        if (active !== parked.holder && !fell(active)) {
          parked = null;
          return;
        }
        const wanted = expectedNow();
        if (wanted) {
          expected.current = null;
          parked = null;
          moveTo(wanted);
          return;
        }
        const { holder, control } = parked;
        if (control && usable(control)) {
          parked = null;
          give(control);
          return;
        }
        if (control && control.isConnected) return;
        if (!holder.isConnected) {
          park(focused, null);
          return;
        }
        // The control of the lost one's key, drawn again (the list it was in read anew).
        const again = focused && !focused.el.isConnected ? twinOf(focused) : null;
        if (again) {
          parked = null;
          moveTo(again);
          return;
        }
        if (holder === box && rootHolds) return;
        if (expected.current) return;
        const start = startOf(holder);
        if (start) {
          parked = null;
          moveTo(start);
        } else if (fell(active) && holder.hasAttribute("tabindex")) {
          give(holder);
        }
        return;
      }
      if (!focused) return;
      const lost = focused;
      // The common case, checked first and cheaply: the control still has the focus and takes it
      // (a hidden one loses it to the page, which is seen below).
      if (active === lost.el && lost.el.isConnected && !(lost.el as HTMLButtonElement).disabled && !lost.el.closest("[inert]")) return;
      if (usable(lost.el)) return;
      // A focus that is still on the disabled control (some engines keep it there) counts as
      // fallen too; one the user moved elsewhere does not.
      if (!fell(active) && active !== lost.el) return;
      place(lost);
    };

    /** Gives the focus of the lost control its place, or parks it. */
    const place = (lost: Focused) => {
      if (lost.el.isConnected) {
        const twin = twinOf(lost);
        if (twin) moveTo(twin);
        else park(lost, lost.el);
        return;
      }
      const target = expectedNow() ?? placeOfRemoved(lost);
      if (target) {
        expected.current = null;
        moveTo(target);
        return;
      }
      park(lost, null);
    };

    placeLost.current = (from) => {
      parked = null;
      arriving.current = false;
      const wanted = expectedNow();
      if (wanted) {
        expected.current = null;
        moveTo(wanted);
      } else if (expected.current) {
        park(from, null);
      } else if (from && usable(from.el)) {
        moveTo(from.el);
      } else if (from) {
        focused = from;
        place(from);
      } else {
        const start = startOf(box);
        if (start) moveTo(start);
        else arriving.current = true;
      }
    };

    const watch = new MutationObserver(check);
    watch.observe(box, {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: ["disabled", "hidden", "inert", "style", "class"],
    });
    box.addEventListener("focusin", onFocusIn);
    const active = document.activeElement;
    if (active instanceof HTMLElement && box.contains(active) && active !== box && layerOf(active) === layer) {
      focused = describe(active, box);
    }
    return () => {
      watch.disconnect();
      box.removeEventListener("focusin", onFocusIn);
      placeLost.current = () => {};
    };
  }, [root]);

  return useMemo(
    () => ({
      expect: (find) => {
        expected.current = find;
      },
    }),
    [],
  );
}
