import { useRef, type CSSProperties, type KeyboardEvent } from "react";

interface RadioGroupProps<T extends string> {
  /** The group's name, read out with the chosen option. */
  label: string;
  options: readonly { value: T; label: string }[];
  value: T;
  onChange: (value: T) => void;
  className?: string;
  style?: CSSProperties;
}

const STEPS: Record<string, -1 | 1 | "first" | "last"> = {
  ArrowLeft: -1,
  ArrowUp: -1,
  ArrowRight: 1,
  ArrowDown: 1,
  Home: "first",
  End: "last",
};

/**
 * A segmented switch that is one choice out of several: one tab stop (the chosen option), the
 * arrow keys (round the ends), Home and End move to another option and choose it, and the chosen
 * one is announced as checked.
 */
export function RadioGroup<T extends string>({ label, options, value, onChange, className, style }: RadioGroupProps<T>) {
  const group = useRef<HTMLDivElement>(null);
  const chosen = Math.max(
    options.findIndex((o) => o.value === value),
    0,
  );
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const step = STEPS[event.key];
    if (step === undefined) return;
    event.preventDefault();
    const buttons = Array.from(group.current?.querySelectorAll<HTMLButtonElement>("[role=radio]") ?? []);
    const at = Math.max(buttons.indexOf(document.activeElement as HTMLButtonElement), 0);
    let next: number;
    if (step === "first") next = 0;
    else if (step === "last") next = options.length - 1;
    else next = (at + step + options.length) % options.length;
    buttons[next]?.focus();
    if (options[next].value !== value) onChange(options[next].value);
  };
  return (
    <div
      ref={group}
      role="radiogroup"
      aria-label={label}
      className={className ? `kv-segmented ${className}` : "kv-segmented"}
      style={style}
      onKeyDown={onKeyDown}
    >
      {options.map((o, i) => (
        <button
          key={o.value}
          type="button"
          role="radio"
          aria-checked={i === chosen}
          tabIndex={i === chosen ? 0 : -1}
          className={i === chosen ? "kv-segmented-btn kv-segmented-btn-active" : "kv-segmented-btn"}
          onClick={() => onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}
