// The keyboard focus on a screen outside the dialogs: a control that is disabled or removed while
// it has the focus raises no focus event, so the focus would fall to the page (document.body)
// and the next Tab would start again from the top. A screen that calls `useFocusKeeper` on its
// root gives it a stated place instead, marked in its markup:
//
// - `data-focus-key="name"`: a control removed with the focus gives it to the control of the
//   same key drawn in its place (a button that turns into its confirmation, and back);
// - `data-focus-list="name"` around items marked `data-focus-item`: a removed item's focus goes
//   to the item now at its place (the next one), or the last; to the item itself when that is a
//   tab stop, else to the control of the same place in it;
// - `data-focus-holder` (with tabIndex -1) on a section: a control in it that is disabled gives
//   the focus to the section, and takes it back when it is enabled again; a control removed
//   without a replacement leaves the focus on the section until a control is drawn in it;
// - `data-focus-start`: the control that a new view of the screen gives the focus to (else its
//   first tab stop), when the focus was lost with nothing nearer, and when the screen is
//   arrived at because the control that had the focus went with the screen left.
//
// A focus inside a dialog is the dialog's own (the dialog frame keeps it).
import { useEffect, useLayoutEffect, useMemo, useRef, type RefObject } from "react";

const TAB_STOPS = [
  "a[href]",
  "button",
  "input:not([type=hidden])",
  "select",
  "textarea",
  "[tabindex]:not([tabindex='-1'])",
].join(",");

/** Whether `el` can take the focus now. */
function usable(el: Element | null | undefined): boolean {
  if (!(el instanceof HTMLElement) || !el.isConnected) return false;
  if ((el as HTMLButtonElement).disabled) return false;
  if (el.closest("[inert], [hidden]")) return false;
  // A hidden branch (display: none, a closed <details>) takes no focus.
  return typeof el.checkVisibility === "function" ? el.checkVisibility() : true;
}

function tabStops(within: HTMLElement): HTMLElement[] {
  return Array.from(within.querySelectorAll<HTMLElement>(TAB_STOPS)).filter(
    (el) => usable(el) && el.tabIndex >= 0 && !el.closest(".kv-modal-overlay"),
  );
}

/** The control a view gives the focus to: its marked start, else its first tab stop. */
function startOf(within: HTMLElement): HTMLElement | null {
  const marked = Array.from(within.querySelectorAll<HTMLElement>("[data-focus-start]")).find(
    (el) => usable(el) && !el.closest(".kv-modal-overlay"),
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
  return { el, key: el.dataset.focusKey ?? null, item, holders };
}

// The focus was inside a screen that went away (a 返回 or a link that navigated, a sign-out):
// the screen drawn next in the same place (under one of the elements that held the screen left,
// the page's body aside) takes it on its start. Forgotten once anything takes the focus.
let leftFrom: HTMLElement[] = [];
if (typeof document !== "undefined") {
  document.addEventListener("focusin", () => {
    leftFrom = [];
  });
}

function arrivedWithFocusLost(box: HTMLElement): boolean {
  const from = leftFrom;
  leftFrom = [];
  return fell(document.activeElement) && from.some((at) => at.isConnected && at.contains(box));
}

function fell(active: Element | null): boolean {
  return active === null || active === document.body;
}

export interface FocusKeeper {
  /**
   * The place for the focus that the next action will take away (a retry whose control goes):
   * once `find` gives a control, a focus that was lost meanwhile goes to it.
   */
  expect(find: () => HTMLElement | null | undefined): void;
}

/** Keeps the focus inside the screen whose root `root` is, as the markup states (see above). */
export function useFocusKeeper(root: RefObject<HTMLElement>): FocusKeeper {
  const expected = useRef<(() => HTMLElement | null | undefined) | null>(null);
  // Arrived with the focus lost, before the screen had a control to give it to (a list that
  // is still being read): the first one drawn takes it.
  const arriving = useRef(false);

  // Arrival: the control that had the focus went with the screen left.
  useLayoutEffect(() => {
    const box = root.current;
    if (!box) return;
    if (arrivedWithFocusLost(box)) {
      const start = startOf(box);
      if (start) start.focus();
      else arriving.current = true;
    }
    return () => {
      // Runs before the screen's elements leave the page.
      if (box.contains(document.activeElement) && !document.activeElement?.closest(".kv-modal-overlay")) {
        leftFrom = [];
        for (let at = box.parentElement; at && at !== document.body; at = at.parentElement) leftFrom.push(at);
      }
    };
  }, [root]);

  useEffect(() => {
    const box = root.current;
    if (!box) return;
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

    const onFocusIn = (event: FocusEvent) => {
      if (moving) return;
      const target = event.target;
      if (!(target instanceof HTMLElement) || target.closest(".kv-modal-overlay")) return;
      if (parked && target === parked.holder) return;
      parked = null;
      expected.current = null;
      focused = target === box ? null : describe(target, box);
    };

    /** The place for a control that was removed with the focus, as far as it is drawn now. */
    const placeOfRemoved = (lost: Focused): HTMLElement | null => {
      if (lost.key !== null) {
        const twin = Array.from(box.querySelectorAll<HTMLElement>("[data-focus-key]")).find(
          (el) => el.dataset.focusKey === lost.key && usable(el),
        );
        if (twin) return twin;
      }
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

    /** Parks the focus on the nearest section still drawn (or the page) until it has a control. */
    const park = (lost: Focused, control: HTMLElement | null) => {
      const holder = lost.holders.find((h) => h.isConnected && box.contains(h)) ?? box;
      parked = { holder, control };
      if (control === null) {
        const start = startOf(holder);
        if (start) {
          parked = null;
          focused = describe(start, box);
          give(start);
          return;
        }
      }
      if (holder.hasAttribute("tabindex")) give(holder);
    };

    const check = () => {
      const active = document.activeElement;
      if (arriving.current) {
        if (!fell(active)) {
          arriving.current = false;
        } else {
          const start = startOf(box);
          if (start) {
            arriving.current = false;
            focused = describe(start, box);
            give(start);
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
        const wanted = expected.current?.();
        if (wanted && usable(wanted) && box.contains(wanted)) {
          expected.current = null;
          parked = null;
          focused = describe(wanted, box);
          give(wanted);
          return;
        }
        const { holder, control } = parked;
        if (control && usable(control)) {
          parked = null;
          give(control);
          return;
        }
        if (control && control.isConnected) return;
        if (!holder.isConnected && focused) {
          park(focused, null);
          return;
        }
        const start = startOf(holder);
        if (start) {
          parked = null;
          focused = describe(start, box);
          give(start);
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
      if (lost.el.isConnected) {
        park(lost, lost.el);
        return;
      }
      const wanted = expected.current?.();
      const place = wanted && usable(wanted) && box.contains(wanted) ? wanted : placeOfRemoved(lost);
      if (place) {
        expected.current = null;
        focused = describe(place, box);
        give(place);
        return;
      }
      park(lost, null);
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
    if (active instanceof HTMLElement && box.contains(active) && active !== box) focused = describe(active, box);
    return () => {
      watch.disconnect();
      box.removeEventListener("focusin", onFocusIn);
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
