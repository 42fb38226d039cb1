import type { AiExtractedRecord } from "../bridge";
import { statusBadgeOf } from "../records/recordList";
import { formatExtractedTime } from "./batchRecords";

function Detail({ label, value }: { label: string; value: string }) {
  return (
    <span>
      <span style={{ color: "var(--kv-text-muted)" }}>{label}</span>
      {value}
    </span>
  );
}

/** A description as one short line, for the name of its card's button. */
function oneLine(text: string): string {
  const flat = text.replace(/\s+/g, " ").trim();
  const chars = Array.from(flat);
  return chars.length > 40 ? `${chars.slice(0, 40).join("")}…` : flat;
}

interface BatchCardProps {
  /** The first card takes the focus when the cards are drawn. */
  first?: boolean;
  number: number;
  record: AiExtractedRecord;
  /** While all cards are being saved a card can be neither opened nor removed. */
  locked: boolean;
  onOpen: () => void;
  onRemove: () => void;
}

/** One extracted event of the batch: opened in the editor by a click, Enter or Space. */
export function BatchCard({ first = false, number, record, locked, onOpen, onRemove }: BatchCardProps) {
  // A card's badge is the record list's: a status outside the table shows as 待回复.
  const badge = statusBadgeOf(record.status);
  return (
    <li
      className="kv-card kv-batch-card"
      data-focus-item
      data-focus-start={first || undefined}
      style={{ cursor: locked ? "default" : "pointer" }}
      tabIndex={locked ? -1 : 0}
      aria-disabled={locked || undefined}
      onClick={() => {
        if (!locked) onOpen();
      }}
      onKeyDown={(event) => {
        // The card opens from the keyboard as from a click; keys on its delete button are its own.
        if (locked || event.target !== event.currentTarget) return;
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          onOpen();
        }
      }}
    >
      <div style={{ display: "flex", alignItems: "center", gap: 10, marginBottom: 8 }}>
        <span style={{ color: "var(--kv-text-muted)", fontWeight: 600 }}>#{number}</span>
        <span className={badge.className} style={{ fontSize: 13, fontWeight: 600 }}>
          {badge.label}
        </span>
        {record.category !== "" && <span className="kv-pill">{record.category}</span>}
        <button
          type="button"
          // Named by its card: "删除" alone does not say which of the cards it removes.
          aria-label={`删除 #${number} ${oneLine(record.description)}`}
          disabled={locked}
          onClick={(event) => {
            event.stopPropagation();
            onRemove();
          }}
          style={{
            marginLeft: "auto",
            border: "none",
            background: "none",
            padding: 0,
            color: "var(--kv-coral)",
            fontSize: 13,
            cursor: locked ? "default" : "pointer",
            opacity: locked ? 0.5 : 1,
          }}
        >
          删除
        </button>
      </div>
      <p style={{ margin: "0 0 8px", fontSize: 14, lineHeight: 1.6, whiteSpace: "pre-wrap" }}>
        {record.description}
      </p>
      <div
        style={{
          display: "flex",
          flexWrap: "wrap",
          gap: "4px 16px",
          fontSize: 12,
          color: "var(--kv-text-secondary)",
        }}
      >
        {record.reporter !== "" && <Detail label="提报人: " value={record.reporter} />}
        {record.handler !== "" && <Detail label="处理人: " value={record.handler} />}
        {record.unit_name !== "" && <Detail label="单位: " value={record.unit_name} />}
        {record.submitted_at !== "" && (
          <Detail label="时间: " value={formatExtractedTime(record.submitted_at)} />
        )}
        <Detail label="处理说明: " value={record.handling === "" ? "-" : record.handling} />
      </div>
    </li>
  );
}

