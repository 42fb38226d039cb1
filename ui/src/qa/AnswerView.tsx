import type { QaSource } from "../bridge";
import { groupSources, sourceFirstLine, type SourceGroup } from "./sources";

interface AnswerViewProps {
  answer: string;
  sources: QaSource[];
}

function renderSourceGroup(group: SourceGroup) {
  return (
    <div key={group.kind} className="kv-qa-source-group" data-kind={group.kind}>
      <div
        style={{
          fontSize: 13,
          fontWeight: 600,
          color: "var(--kv-text-secondary)",
          marginBottom: 4,
        }}
      >
        {group.heading}
      </div>
      {group.sources.map((source, index) => (
        <div
          key={index}
          className="kv-qa-source"
          style={{
            fontSize: 13,
            background: "var(--kv-surface)",
            borderRadius: "var(--kv-radius-sm)",
            padding: 8,
            marginBottom: 4,
            overflowWrap: "anywhere",
          }}
        >
          <div className="kv-qa-source-title" style={{ marginBottom: 2 }}>
            {sourceFirstLine(group.kind, source)}
          </div>
          <div className="kv-qa-source-content" style={{ color: "var(--kv-text-secondary)" }}>
            {source.content}
          </div>
        </div>
      ))}
    </div>
  );
}

/** One answer, kept as it came (line breaks and runs of spaces), and its sources by kind. */
export function AnswerView({ answer, sources }: AnswerViewProps) {
  if (answer === "" && sources.length === 0) return null;
  return (
    <div className="kv-qa-answer-view" style={{ marginTop: 8 }}>
      {answer !== "" && (
        <>
          <label className="kv-modal-label" style={{ marginBottom: 6 }}>
            回答
          </label>
          <pre
            className="kv-qa-answer"
            style={{
              whiteSpace: "pre-wrap",
              wordBreak: "break-word",
              overflowWrap: "anywhere",
              fontSize: 14,
              lineHeight: 1.7,
              color: "var(--kv-text-primary)",
              fontFamily: "inherit",
              background: "var(--kv-mint)",
              border: "1px solid rgba(93,202,165,0.3)",
              borderRadius: "var(--kv-radius-sm)",
              padding: 14,
              margin: 0,
              maxHeight: 400,
              overflowY: "auto",
            }}
          >
            {answer}
          </pre>
        </>
      )}
      {sources.length > 0 && (
        <>
          <label className="kv-modal-label" style={{ marginTop: 14, marginBottom: 6 }}>
            引用来源
          </label>
          <div style={{ display: "flex", flexDirection: "column", gap: 8 }}>
            {groupSources(sources).map(renderSourceGroup)}
          </div>
        </>
      )}
    </div>
  );
}
