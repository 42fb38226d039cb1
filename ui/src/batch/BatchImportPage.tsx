import { useCallback, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useNavigate, useParams } from "react-router-dom";
import { errorText, invoke } from "../bridge";
import { RecordEditor } from "../editor/RecordEditor";
import { ONE_LINE_TITLE } from "../records/pageTitle";
import { ChevronLeftIcon, LightningIcon, SpinnerIcon } from "../shared/icons";
import { useMountedRef } from "../shared/mountLoad";
import { Toast } from "../shared/Toast";
import type { ToastMessage } from "../shared/toastMessage";
import { useProjectName } from "../shared/useProjectName";
import { useUnits } from "../shared/useUnits";
import { BatchCard } from "./BatchCard";
import { messageLinesFailed } from "./batchRecords";
import { saveTranscriptOnce, type BatchTranscript, type Card } from "./batchSave";
import { useCardList, useSaveAll } from "./useSaveAll";

/** The view while the extraction runs. */
function ExtractingView() {
  return (
    <div
      style={{
        display: "flex",
        flexDirection: "column",
        alignItems: "center",
        gap: 12,
        padding: "80px 24px",
        color: "var(--kv-moss)",
      }}
    >
      <SpinnerIcon size={32} />
      <div style={{ color: "var(--kv-text-primary)", fontSize: 15 }}>AI 正在提取运维事件…</div>
      <div style={{ color: "var(--kv-text-muted)", fontSize: 12 }}>根据对话长度和内容量，可能需要 5-30 秒</div>
    </div>
  );
}

interface PasteViewProps {
  pastedText: string;
  onPastedText: (text: string) => void;
  onExtract: () => void;
  /** A failed extraction, or the summary of a run that left no card. */
  messageLines: string[];
}

/** The view without cards: the transcript to paste and the extraction's button. */
function PasteView({ pastedText, onPastedText, onExtract, messageLines }: PasteViewProps) {
  return (
    <div
      style={{
        maxWidth: 600,
        margin: "40px auto 0",
        padding: 24,
        background: "var(--kv-mint)",
        border: "1px solid #0f6e5633",
        borderRadius: "var(--kv-radius-md)",
        display: "flex",
        flexDirection: "column",
        gap: 12,
      }}
    >
      <div style={{ display: "flex", alignItems: "center", gap: 8, color: "var(--kv-moss)" }}>
        <LightningIcon />
        <span style={{ color: "var(--kv-ink)", fontWeight: 600 }}>批量 AI 提取</span>
      </div>
      <textarea
        className="kv-modal-textarea"
        rows={10}
        placeholder="将包含多个运维事件的微信聊天记录粘贴到这里..."
        value={pastedText}
        onChange={(event) => onPastedText(event.target.value)}
      />
      <button
        type="button"
        className="kv-btn kv-btn-primary"
        style={{ width: "100%" }}
        disabled={pastedText.trim() === ""}
        onClick={onExtract}
      >
        开始批量分析
      </button>
      {messageLines.length > 0 && (
        <div className="kv-modal-error" style={{ whiteSpace: "pre-wrap" }}>
          {messageLines.join("\n")}
        </div>
      )}
    </div>
  );
}

interface CardsViewProps {
  cards: Card[];
  pastedText: string;
  /** The first line stands beside both save buttons, the others in the box below the cards. */
  messageLines: string[];
  saving: boolean;
  transcriptShown: boolean;
  onToggleTranscript: () => void;
  onSaveAll: () => void;
  onOpen: (id: number) => void;
  onRemove: (id: number) => void;
}

/** The extracted events as numbered cards, with "保存全部" above and below them. */
function CardsView(props: CardsViewProps) {
  const { cards, pastedText, messageLines, saving, transcriptShown, onToggleTranscript, onSaveAll, onOpen, onRemove } = props;
  const firstLineColour = messageLinesFailed(messageLines) ? "var(--kv-coral)" : "var(--kv-success)";
  const saveBar: ReactNode = (
    <>
      {messageLines.length > 0 && <span style={{ color: firstLineColour, fontSize: 13 }}>{messageLines[0]}</span>}
      <button type="button" className="kv-btn kv-btn-accent" disabled={saving || cards.length === 0} onClick={onSaveAll}>
        {saving ? "保存中…" : `保存全部 ${cards.length} 条`}
      </button>
    </>
  );
  return (
    <div style={{ display: "flex", flexDirection: "column", gap: 12 }}>
      <div style={{ display: "flex", alignItems: "center", gap: 12 }}>
        <span style={{ fontSize: 14, color: "var(--kv-text-secondary)" }}>共 {cards.length} 条记录</span>
        <div style={{ marginLeft: "auto", display: "flex", alignItems: "center", gap: 12 }}>
          <button type="button" className="kv-btn kv-btn-secondary" onClick={onToggleTranscript}>
            {transcriptShown ? "收起原文" : "查看原文"}
          </button>
          {saveBar}
        </div>
      </div>
      {transcriptShown && (
        <div className="kv-card">
          <div className="kv-card-title" style={{ marginBottom: 8 }}>
            原始对话
          </div>
          <div
            style={{
              maxHeight: 260,
              overflowY: "auto",
              whiteSpace: "pre-wrap",
              fontSize: 13,
              lineHeight: 1.6,
              color: "var(--kv-text-secondary)",
            }}
          >
            {pastedText}
          </div>
        </div>
      )}
      <ol style={{ listStyle: "none", margin: 0, padding: 0, display: "flex", flexDirection: "column", gap: 12 }}>
        {cards.map((card, at) => (
          <BatchCard
            key={card.id}
            number={at + 1}
            record={card.record}
            locked={saving}
            onOpen={() => onOpen(card.id)}
            onRemove={() => onRemove(card.id)}
          />
        ))}
      </ol>
      <div style={{ display: "flex", alignItems: "center", justifyContent: "flex-end", gap: 12 }}>{saveBar}</div>
      {messageLines.length > 1 && (
        <div className="kv-modal-error" style={{ whiteSpace: "pre-wrap" }}>
          {messageLines.slice(1).join("\n")}
        </div>
      )}
    </div>
  );
}

/** The batch import screen: one pasted transcript, every event in it as a card, saved at once. */
export function BatchImportPage() {
  const { projectId = "" } = useParams();
  const navigate = useNavigate();
  const projectName = useProjectName(projectId);
  const units = useUnits(projectId);
  const cardList = useCardList();
  const [pastedText, setPastedText] = useState("");
  const [extracting, setExtracting] = useState(false);
  const [messageLines, setMessageLines] = useState<string[]>([]);
  const [openCardId, setOpenCardId] = useState<number | null>(null);
  const [transcriptShown, setTranscriptShown] = useState(false);
  const [toast, setToast] = useState<ToastMessage | null>(null);
  const mounted = useMountedRef();

  const listPath = `/project/${encodeURIComponent(projectId)}`;
  // A save that ends after the page was left does not take the user anywhere.
  const goToList = useCallback(() => {
    if (mounted.current) navigate(listPath);
  }, [mounted, navigate, listPath]);

  const saveAll = useSaveAll({
    projectId,
    cards: cardList,
    units,
    onStart: () => setMessageLines([]),
    onEnd: (lines) => (lines.length === 0 ? goToList() : setMessageLines(lines)),
  });

  const runBatchExtraction = async () => {
    const rawText = pastedText.trim();
    if (rawText === "" || extracting) return;
    setExtracting(true);
    setMessageLines([]);
    try {
      const records = await invoke("ai_batch_extract", { projectId, rawText });
      // Each extraction has a transcript of its own, saved when the first of its cards is.
      const transcript: BatchTranscript = { projectId, rawText, saving: null };
      cardList.replace(records, transcript);
      setOpenCardId(null);
    } catch (error) {
      setMessageLines([errorText(error)]);
    } finally {
      setExtracting(false);
    }
  };

  // A saved card leaves the list: the focus its editor gives back goes to the card now in its
  // place (or the last one) instead of falling to the page.
  const page = useRef<HTMLDivElement>(null);
  const [focusCardAt, setFocusCardAt] = useState<number | null>(null);
  useLayoutEffect(() => {
    if (focusCardAt === null) return;
    setFocusCardAt(null);
    const active = document.activeElement;
    if (active && active !== document.body) return;
    const shown = page.current?.querySelectorAll<HTMLElement>(".kv-batch-card") ?? [];
    if (shown.length > 0) shown[Math.min(focusCardAt, shown.length - 1)].focus();
  }, [focusCardAt]);

  const handleCardSaved = (id: number, warning: string | null) => {
    setOpenCardId((open) => (open === id ? null : open));
    const at = cardList.latest().findIndex((card) => card.id === id);
    if (at >= 0) setFocusCardAt(at);
    if (warning) setToast({ type: "error", text: warning });
    // The editor may have created a unit the other cards name.
    void units.reload();
    if (!cardList.latest().some((card) => card.id === id)) return;
    const rest = cardList.keep((card) => card.id !== id);
    // With a warning the page stays, so that the toast is seen before the list is opened.
    if (rest.length === 0 && !warning) goToList();
  };

  const cards = cardList.cards;
  const openCard = openCardId === null ? undefined : cards.find((card) => card.id === openCardId);
  let view;
  if (extracting) {
    view = <ExtractingView />;
  } else if (cards.length === 0) {
    view = (
      <PasteView
        pastedText={pastedText}
        onPastedText={setPastedText}
        onExtract={() => void runBatchExtraction()}
        messageLines={messageLines}
      />
    );
  } else {
    view = (
      <CardsView
        cards={cards}
        pastedText={pastedText}
        messageLines={messageLines}
        saving={saveAll.saving}
        transcriptShown={transcriptShown}
        onToggleTranscript={() => setTranscriptShown((shown) => !shown)}
        onSaveAll={() => void saveAll.run()}
        onOpen={(id) => {
          if (!saveAll.running()) setOpenCardId(id);
        }}
        onRemove={(id) => {
          if (!saveAll.running()) cardList.keep((card) => card.id !== id);
        }}
      />
    );
  }

  return (
    // Transcripts and events carry links and tokens without a break of their own: they wrap
    // inside their cards instead of running out of them.
    <div ref={page} style={{ overflowWrap: "anywhere" }}>
      <div className="kv-page-header" style={{ justifyContent: "flex-start", gap: 8 }}>
        <button
          type="button"
          className="kv-btn kv-btn-secondary"
          aria-label="返回"
          style={{ padding: "0 8px" }}
          onClick={() => navigate(listPath)}
        >
          <ChevronLeftIcon size={20} />
        </button>
        <h1 className="kv-page-title" style={ONE_LINE_TITLE} title={`批量导入 — ${projectName}`}>
          批量导入 — {projectName}
        </h1>
      </div>
      {view}
      {openCard && (
        <RecordEditor
          key={openCard.id}
          projectId={projectId}
          initialValues={openCard.record}
          defaultSourceText={pastedText}
          onNeedConversation={() => saveTranscriptOnce(openCard.transcript)}
          onSaved={(outcome) => handleCardSaved(openCard.id, outcome.warning)}
          onSaveStarted={saveAll.trackEditorSave}
          onClose={() => setOpenCardId(null)}
        />
      )}
      {toast && <Toast message={toast} onClose={() => setToast(null)} />}
    </div>
  );
}
