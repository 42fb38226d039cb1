import { LightningIcon } from "../shared/icons";
import { DEFAULT_BUTTON } from "../shared/Modal";

interface AiPanelProps {
  pasteText: string;
  onPasteText: (text: string) => void;
  extracting: boolean;
  onExtract: () => void;
  /** The panel's own 手工录入: back to the form with the paste box emptied. */
  onManual: () => void;
  /** A failed extraction is told where it was started, not only in the form behind. */
  error: string | null;
}

/** The editor's AI panel: a pasted conversation, read into the form by the extraction. */
export function AiPanel({ pasteText, onPasteText, extracting, onExtract, onManual, error }: AiPanelProps) {
  return (
    <div style={{ display: "flex", flexDirection: "column", justifyContent: "center", minHeight: 300 }}>
      <div
        style={{
          background: "var(--kv-mint)",
          border: "1px solid #0f6e5633",
          borderRadius: "var(--kv-radius-md)",
          padding: 20,
          display: "flex",
          flexDirection: "column",
          gap: 12,
        }}
      >
        <div style={{ display: "flex", alignItems: "center", gap: 8 }}>
          <span style={{ color: "var(--kv-moss)", display: "flex" }}>
            <LightningIcon />
          </span>
          <span style={{ color: "var(--kv-ink)", fontWeight: 600, fontSize: 15 }}>AI 智能提取</span>
        </div>
        <textarea
          className="kv-modal-textarea"
          rows={8}
          placeholder="将微信聊天记录粘贴到这里..."
          value={pasteText}
          disabled={extracting}
          aria-keyshortcuts="Control+Enter"
          onChange={(event) => onPasteText(event.target.value)}
        />
        <div style={{ display: "flex", gap: 12 }}>
          {/* The panel's action, which the dialog's Ctrl+Enter presses while the panel is shown:
              the form it fills is not there to be saved. */}
          <button
            type="button"
            className="kv-btn kv-btn-primary"
            style={{ flex: 1 }}
            {...DEFAULT_BUTTON}
            disabled={extracting || !pasteText.trim()}
            onClick={onExtract}
          >
            {extracting ? "分析中…" : "开始分析"}
          </button>
          <button type="button" className="kv-btn kv-btn-secondary" onClick={onManual}>
            手工录入
          </button>
        </div>
        {error && <div className="kv-modal-error">{error}</div>}
      </div>
    </div>
  );
}
