import type { ReactNode } from "react";

interface EmptyStateProps {
  /** An outline icon, drawn muted. */
  icon: ReactNode;
  text: string;
  /** The one way on from here. */
  action: { label: string; primary?: boolean; onClick: () => void };
}

/** What a screen shows in place of its list: no items, none under the filter, a failed load. */
export function EmptyState({ icon, text, action }: EmptyStateProps) {
  return (
    <div className="kv-empty-state">
      <span style={{ color: "var(--kv-text-muted)" }}>{icon}</span>
      <div className="kv-empty-text">{text}</div>
      <button
        type="button"
        className={action.primary ? "kv-btn kv-btn-primary" : "kv-btn kv-btn-secondary"}
        onClick={action.onClick}
      >
        {action.label}
      </button>
    </div>
  );
}
