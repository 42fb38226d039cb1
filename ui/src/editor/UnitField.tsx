import { useEffect, useRef, useState } from "react";
import type { UnitRecord } from "../bridge";
import { unitSuggestions } from "./recordOptions";

interface UnitFieldProps {
  units: readonly UnitRecord[];
  value: string;
  disabled: boolean;
  onChange: (value: string) => void;
}

/**
 * The unit field: free text with the project's matching units listed below it. The list opens
 * on focus and on each change; a press on a suggestion takes it, a press outside the field closes
 * the list.
 */
export function UnitField({ units, value, disabled, onChange }: UnitFieldProps) {
  const [open, setOpen] = useState(false);
  const boxRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onMouseDown = (event: MouseEvent) => {
      const box = boxRef.current;
      if (box && !box.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onMouseDown);
    return () => document.removeEventListener("mousedown", onMouseDown);
  }, [open]);

  const suggestions = open ? unitSuggestions(units, value) : [];
  return (
    <div ref={boxRef}>
      <label className="kv-modal-label" htmlFor="kv-record-unit">
        所属单位
      </label>
      <div style={{ position: "relative" }}>
        <input
          id="kv-record-unit"
          className="kv-modal-input"
          placeholder="输入或选择单位"
          autoComplete="off"
          value={value}
          disabled={disabled}
          onFocus={() => setOpen(true)}
          onChange={(event) => {
            onChange(event.target.value);
            setOpen(true);
          }}
        />
        {suggestions.length > 0 && (
          <ul
            className="kv-unit-suggestions"
            role="listbox"
            style={{
              position: "absolute",
              top: "100%",
              left: 0,
              right: 0,
              zIndex: 10,
              margin: "4px 0 0",
              padding: 4,
              listStyle: "none",
              maxHeight: 180,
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
          </ul>
        )}
      </div>
    </div>
  );
}
