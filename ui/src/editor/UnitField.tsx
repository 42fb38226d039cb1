import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import type { UnitRecord } from "../bridge";
import { FieldBox } from "./formFields";
import { unitSuggestions } from "./recordOptions";

interface UnitFieldProps {
  units: readonly UnitRecord[];
  value: string;
  disabled: boolean;
  onChange: (value: string) => void;
}

/** The tallest the suggestion list grows before it scrolls, in px. */
export const SUGGESTIONS_MAX_HEIGHT = 180;
const GAP = 4;
const WINDOW_MARGIN = 8;

/** Where the list stands: under the input, or over it when the window has more room there. */
interface ListPlace {
  left: number;
  width: number;
  top?: number;
  bottom?: number;
  maxHeight: number;
}

function placeUnder(input: HTMLElement): ListPlace {
  const box = input.getBoundingClientRect();
  const viewHeight = window.innerHeight;
  const below = viewHeight - box.bottom - GAP - WINDOW_MARGIN;
  const above = box.top - GAP - WINDOW_MARGIN;
  const place = { left: box.left, width: box.width };
  if (below >= SUGGESTIONS_MAX_HEIGHT || below >= above) {
    return { ...place, top: box.bottom + GAP, maxHeight: Math.max(0, Math.min(SUGGESTIONS_MAX_HEIGHT, below)) };
  }
  return { ...place, bottom: viewHeight - box.top + GAP, maxHeight: Math.min(SUGGESTIONS_MAX_HEIGHT, above) };
}

/**
 * The unit field: free text with the project's matching units listed below it. The list opens
 * on focus and on each change; a press on a suggestion takes it, a press outside the field closes
 * the list. The list lies over the dialog (it is not cut by the form's scroll box) and follows
 * the input when the form scrolls or the window changes size.
 */
export function UnitField({ units, value, disabled, onChange }: UnitFieldProps) {
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<ListPlace | null>(null);
  const boxRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLUListElement>(null);

  const suggestions = open ? unitSuggestions(units, value) : [];
  const shown = suggestions.length > 0;

  useEffect(() => {
    if (!open) return;
    const onMouseDown = (event: MouseEvent) => {
      const target = event.target as Node;
      const inField = boxRef.current?.contains(target) || listRef.current?.contains(target);
      if (!inField) setOpen(false);
    };
    document.addEventListener("mousedown", onMouseDown);
    return () => document.removeEventListener("mousedown", onMouseDown);
  }, [open]);

  useLayoutEffect(() => {
    if (!shown) return;
    const follow = () => {
      if (inputRef.current) setPlace(placeUnder(inputRef.current));
    };
    follow();
    // A scroll of the form (or of anything holding the input), a new window size, and the end
    // of the dialog's opening movement all move the input.
    window.addEventListener("scroll", follow, true);
    window.addEventListener("resize", follow);
    document.addEventListener("animationend", follow, true);
    return () => {
      window.removeEventListener("scroll", follow, true);
      window.removeEventListener("resize", follow);
      document.removeEventListener("animationend", follow, true);
    };
  }, [shown]);

  const list =
    shown && place
      ? createPortal(
          <ul
            ref={listRef}
            className="kv-unit-suggestions"
            role="listbox"
            style={{
              position: "fixed",
              left: place.left,
              width: place.width,
              top: place.top,
              bottom: place.bottom,
              maxHeight: place.maxHeight,
              // above the dialog's overlay
              zIndex: 1100,
              boxSizing: "border-box",
              margin: 0,
              padding: 4,
              listStyle: "none",
              overflowY: "auto",
              background: "var(--kv-surface)",
              border: "1px solid var(--kv-border)",
              borderRadius: "var(--kv-radius-sm)",
              boxShadow: "var(--kv-shadow)",
            }}
          >
            {suggestions.map((unit) => (
              <li
                key={unit.record_id}
                role="option"
                aria-selected={false}
                style={{ padding: "6px 10px", cursor: "pointer", borderRadius: "var(--kv-radius-sm)", fontSize: 14 }}
                onMouseDown={(event) => {
                  // Keeps the focus in the input, so the list does not open again at once.
                  event.preventDefault();
                  onChange(unit.name);
                  setOpen(false);
                }}
              >
                {unit.name}
              </li>
            ))}
          </ul>,
          document.body,
        )
      : null;

  return (
    <FieldBox label="所属单位" id="kv-record-unit" boxRef={boxRef}>
      <input
        ref={inputRef}
        id="kv-record-unit"
        className="kv-modal-input"
        placeholder="输入或选择单位"
        autoComplete="off"
        value={value}
        disabled={disabled}
        onFocus={() => setOpen(true)}
        onKeyDown={(event) => {
          // Escape closes an open list first; the dialog closes on the next one.
          if (event.key === "Escape" && shown) {
            event.preventDefault();
            setOpen(false);
          }
        }}
        onChange={(event) => {
          onChange(event.target.value);
          setOpen(true);
        }}
      />
      {list}
    </FieldBox>
  );
}
