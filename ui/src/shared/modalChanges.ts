// What the user changed in a dialog's fields, as the dialog frame sees it: no dialog has to
// report it. Each field's value is compared with the one it had before the user first changed
// it; a value that the program sets (a late load, a reload, an emptied field after a save)
// while the user has not touched the field becomes its new starting value.

import { FIELD } from "./useFocusKeeper";

type Field = HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement;

function valueOf(el: Field): string {
  if (el instanceof HTMLInputElement && (el.type === "checkbox" || el.type === "radio")) return String(el.checked);
  return el.value;
}

/** A field's name, by which one drawn anew (after a reload of its list) is known again. */
function keyOf(el: Field): string | null {
  const name = el.id || el.name || el.getAttribute("aria-label") || el.getAttribute("placeholder");
  return name ? `${el.tagName}:${name}` : null;
}

interface Entry {
  /** The value before the user's first change. */
  base: string;
  /** The user has changed the value (an input or change event reached it). */
  touched: boolean;
}

/** A changed field that was taken away, remembered until it comes back or the user acts. */
interface Gone {
  key: string;
  last: string;
  base: string;
}

export interface FieldChanges {
  /** Takes in fields drawn or removed since the last look, and values the program set. */
  sync(): void;
  /** Whether a field (inside `within`, when given) holds a value the user changed. */
  changed(within?: Element | null): boolean;
  stop(): void;
}

// Events that come before a user's change of a value: until then, whatever a field shows was
// put there by the program.
const BEFORE_USER = ["keydown", "mousedown", "pointerdown", "paste", "drop", "cut", "compositionstart", "beforeinput"];

/** Watches the fields of `box` (a dialog) for the user's changes. */
export function watchFieldChanges(box: HTMLElement): FieldChanges {
  const entries = new Map<Field, Entry>();
  let gone: Gone[] = [];

  const sync = () => {
    for (const [el, entry] of entries) {
      if (el.isConnected && box.contains(el)) continue;
      entries.delete(el);
      const key = keyOf(el);
      const last = valueOf(el);
      // A list that reloads draws its fields again: a field that comes back with the text it
      // went with is the same field, still changed.
      if (entry.touched && last !== entry.base && key) gone.push({ key, last, base: entry.base });
    }
    for (const el of box.querySelectorAll<Field>(FIELD)) {
      const value = valueOf(el);
      const entry = entries.get(el);
      if (entry) {
        if (!entry.touched) entry.base = value;
        continue;
      }
      const key = keyOf(el);
      const at = key === null ? -1 : gone.findIndex((g) => g.key === key && g.last === value);
      if (at >= 0) {
        entries.set(el, { base: gone[at].base, touched: true });
        gone.splice(at, 1);
      } else {
        entries.set(el, { base: value, touched: false });
      }
    }
  };

  const beforeUser = () => {
    sync();
    // A field the user has acted since is one drawn for something else (another row's rename).
    gone = [];
  };
  const onInput = (event: Event) => {
    const el = event.target;
    if (!(el instanceof Element) || !el.matches(FIELD) || !box.contains(el)) return;
    if (!entries.has(el as Field)) sync();
    const entry = entries.get(el as Field);
    if (entry) entry.touched = true;
  };

  for (const type of BEFORE_USER) box.addEventListener(type, beforeUser, true);
  box.addEventListener("input", onInput, true);
  box.addEventListener("change", onInput, true);
  sync();

  return {
    sync,
    changed(within) {
      sync();
      for (const [el, entry] of entries) {
        if (!entry.touched || (within && !within.contains(el))) continue;
        if (valueOf(el) !== entry.base) return true;
      }
      return false;
    },
    stop() {
      for (const type of BEFORE_USER) box.removeEventListener(type, beforeUser, true);
      box.removeEventListener("input", onInput, true);
      box.removeEventListener("change", onInput, true);
    },
  };
}
