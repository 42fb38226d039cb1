// Outline icons shared by the screens.
interface IconProps {
  size?: number;
}

const outline = {
  fill: "none",
  stroke: "currentColor",
  strokeLinecap: "round" as const,
  strokeLinejoin: "round" as const,
  "aria-hidden": true,
};

export function CloseIcon({ size = 20 }: IconProps) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" strokeWidth={2} {...outline}>
      <path d="M6 6l12 12M18 6L6 18" />
    </svg>
  );
}

/** A circle holding an exclamation mark. */
export function AlertCircleIcon({ size = 96 }: IconProps) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" strokeWidth={1.2} {...outline}>
      <circle cx="12" cy="12" r="9.5" />
      <path d="M12 7v6.5" />
      <path d="M12 16.8h.01" />
    </svg>
  );
}

/** A document with a folded corner and a tick. */
export function DocumentCheckIcon({ size = 96 }: IconProps) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" strokeWidth={1.2} {...outline}>
      <path d="M14 2.5H6.5a2 2 0 0 0-2 2v15a2 2 0 0 0 2 2h11a2 2 0 0 0 2-2V8z" />
      <path d="M14 2.5V8h5.5" />
      <path d="M8.5 14.5l2.5 2.5 4.5-5" />
    </svg>
  );
}

/** A chevron pointing left: the back buttons of the pages. */
export function ChevronLeftIcon({ size = 22 }: IconProps) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" strokeWidth={2} {...outline}>
      <path d="M15 18l-6-6 6-6" />
    </svg>
  );
}

/** A lightning bolt: the AI-assisted entry. */
export function LightningIcon({ size = 20 }: IconProps) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" strokeWidth={2} {...outline}>
      <path d="M13 2L4 14h7l-1 8 9-12h-7z" />
    </svg>
  );
}

/** An open circle that turns while something runs. */
export function SpinnerIcon({ size = 16 }: IconProps) {
  return (
    <svg className="kv-login-spinner" width={size} height={size} viewBox="0 0 24 24"
      strokeWidth={2.5} {...outline}>
      <path d="M21 12a9 9 0 1 1-6.2-8.56" />
    </svg>
  );
}
