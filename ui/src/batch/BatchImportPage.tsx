import { useCallback, useRef, useState, type ReactNode } from "react";
import { useNavigate, useParams } from "react-router-dom";
import { errorText, invoke } from "../bridge";
import { RecordEditor } from "../editor/RecordEditor";
import { ONE_LINE_TITLE } from "../records/pageTitle";
import { ChevronLeftIcon, LightningIcon, SpinnerIcon } from "../shared/icons";
import { useMountedRef } from "../shared/mountLoad";
import { Toast } from "../shared/Toast";
import type { ToastMessage } from "../shared/toastMessage";
import { useProjectName } from "../shared/useProjectName";
import { useFocusKeeper } from "../shared/useFocusKeeper";
import { useUnits } from "../shared/useUnits";
import { BatchCard } from "./BatchCard";
import { messageLinesFailed } from "./batchRecords";
import { saveTranscriptOnce, type BatchTranscript, type Card } from "./batchSave";
import { forgetKeptBatch, keptBatch, keptGeneration, newCardId, updateKeptBatch, useKeptBatch } from "./keptBatch";
import { useCardList, useSaveAll } from "./useSaveAll";

/** The view while the extraction runs; it holds the focus of the view it replaced. */
function ExtractingView() {
  return (
    <div
      role="status"
      tabIndex={-1}
      data-focus-start
      className="kv-focus-holder"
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
        aria-label="聊天记录"
        aria-keyshortcuts="Control+Enter"
        data-focus-start
        value={pastedText}
        onChange={(event) => onPastedText(event.target.value)}
        onKeyDown={(event) => {
          // Ctrl+Enter starts the analysis, as 开始批量分析 does.
          if (event.key !== "Enter" || !event.ctrlKey || event.altKey || event.metaKey || event.shiftKey) return;
          if (event.nativeEvent.isComposing) return;
          event.preventDefault();
          if (pastedText.trim() !== "") onExtract();
        }}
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
    // Holds the focus of 保存全部 while it runs; a removed card's goes to the card in its place.
    <div className="kv-focus-holder" data-focus-holder tabIndex={-1} style={{ display: "flex", flexDirection: "column", gap: 12 }}>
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
      <ol
        data-focus-list="cards"
        style={{ listStyle: "none", margin: 0, padding: 0, display: "flex", flexDirection: "column", gap: 12 }}
      >
        {cards.map((card, at) => (
          <BatchCard
            key={card.id}
            first={at === 0}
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
  // The transcript, the cards and the messages outlive the page (see keptBatch): a user who
  // leaves and comes back finds them, and an extraction still running when the page is left
  // lands in this project's batch.
  const cardList = useCardList(projectId);
  const kept = useKeptBatch(projectId);
  const { pastedText, extracting, messageLines } = kept;
  const setPastedText = (text: string) => updateKeptBatch(projectId, { pastedText: text });
  const setMessageLines = (lines: string[]) => updateKeptBatch(projectId, { messageLines: lines });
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
    onEnd: (lines) => {
      if (lines.length > 0) {
        setMessageLines(lines);
        return;
      }
      // Every card is stored: the batch's work is done, whether the page is shown or not.
      forgetKeptBatch(projectId);
      goToList();
    },
  });

  const runBatchExtraction = async () => {
    const forProject = projectId;
    const now = keptBatch(forProject);
    const rawText = now.pastedText.trim();
    if (rawText === "" || now.extracting) return;
    // A sign-out meanwhile drops the batch; the answer then lands nowhere.
    const signedIn = keptGeneration();
    updateKeptBatch(forProject, { extracting: true, messageLines: [] });
    try {
      const records = await invoke("ai_batch_extract", { projectId: forProject, rawText });
      if (signedIn !== keptGeneration()) return;
      // Each extraction has a transcript of its own, saved when the first of its cards is.
      const transcript: BatchTranscript = { projectId: forProject, rawText, saving: null };
      updateKeptBatch(forProject, {
        extracting: false,
        cards: records.map((record) => ({ id: newCardId(), record, transcript })),
      });
      if (mounted.current) setOpenCardId(null);
    } catch (error) {
      if (signedIn !== keptGeneration()) return;
      updateKeptBatch(forProject, { extracting: false, messageLines: [errorText(error)] });
    }
  };

  // The focus on this screen: the paste box on arrival, the busy view while the extraction
  // runs, the first card once they are drawn, the card in the place of one removed or saved
  // (see useFocusKeeper).
  const page = useRef<HTMLDivElement>(null);
  useFocusKeeper(page);

  const handleCardSaved = (id: number, warning: string | null) => {
    setOpenCardId((open) => (open === id ? null : open));
    if (warning) setToast({ type: "error", text: warning });
    // The editor may have created a unit the other cards name.
    void units.reload();
    if (!cardList.latest().some((card) => card.id === id)) return;
    const rest = cardList.keep((card) => card.id !== id);
    // With a warning the page stays, so that the toast is seen before the list is opened.
    if (rest.length === 0 && !warning) {
      forgetKeptBatch(projectId);
      goToList();
    }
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
