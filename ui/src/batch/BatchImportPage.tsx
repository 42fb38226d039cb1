import { useCallback, useEffect, useRef, useState } from "react";
import { useNavigate, useParams } from "react-router-dom";
import { errorText, invoke, type AiExtractedRecord, type UnitRecord } from "../bridge";
import { RecordEditor } from "../editor/RecordEditor";
import { statusBadgeOf } from "../records/recordList";
import { ONE_LINE_TITLE } from "../records/pageTitle";
import { ChevronLeftIcon, LightningIcon, SpinnerIcon } from "../shared/icons";
import { Toast } from "../shared/Toast";
import type { ToastMessage } from "../shared/toastMessage";
import {
  checkCard,
  formatExtractedTime,
  messageLinesFailed,
  saveSummaryLines,
  transcriptWarning,
  type CardCheck,
} from "./batchRecords";

/**
 * The transcript of one extraction: stored as a conversation at most once, however many saves
 * (the editor's and "保存全部") need its id, even at the same time. A failed save is forgotten so
 * that the next need tries again.
 */
interface BatchTranscript {
  projectId: string;
  rawText: string;
  saving: Promise<string> | null;
}

/** A card: one extracted event, with an id that stays with it while cards come and go. */
interface Card {
  id: number;
  record: AiExtractedRecord;
  transcript: BatchTranscript;
}

function saveTranscriptOnce(transcript: BatchTranscript): Promise<string> {
  if (!transcript.saving) {
    const saving = invoke("feishu_save_conversation", {
      projectId: transcript.projectId,
      rawText: transcript.rawText,
    }).then(
      (conversation) => conversation.record_id,
      (error: unknown) => {
        transcript.saving = null;
        return Promise.reject(errorText(error));
      },
    );
    transcript.saving = saving;
  }
  return transcript.saving;
}

function Detail({ label, value }: { label: string; value: string }) {
  return (
    <span>
      <span style={{ color: "var(--kv-text-muted)" }}>{label}</span>
      {value}
    </span>
  );
}

interface BatchCardProps {
  number: number;
  record: AiExtractedRecord;
  /** While all cards are being saved a card can be neither opened nor removed. */
  locked: boolean;
  onOpen: () => void;
  onRemove: () => void;
}

function BatchCard({ number, record, locked, onOpen, onRemove }: BatchCardProps) {
  // A card's badge is the record list's: a status outside the table shows as 待回复.
  const badge = statusBadgeOf(record.status);
  return (
    <li
      className="kv-card kv-batch-card"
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

/** The batch import screen: one pasted transcript, every event in it as a card, saved at once. */
export function BatchImportPage() {
  const { projectId = "" } = useParams();
  const navigate = useNavigate();
  const [projectName, setProjectName] = useState("项目");
  const [pastedText, setPastedText] = useState("");
  const [extracting, setExtracting] = useState(false);
  const [cards, setCards] = useState<Card[]>([]);
  const [saving, setSaving] = useState(false);
  const [messageLines, setMessageLines] = useState<string[]>([]);
  const [openCardId, setOpenCardId] = useState<number | null>(null);
  const [units, setUnits] = useState<UnitRecord[]>([]);
  const [transcriptShown, setTranscriptShown] = useState(false);
  const [toast, setToast] = useState<ToastMessage | null>(null);

  // The latest card list and units for the save, which outlives the render it started in.
  const cardsRef = useRef(cards);
  cardsRef.current = cards;
  const unitsRef = useRef(units);
  unitsRef.current = units;
  // A reload of the units after the editor saved a card (it may have created one); the save of
  // all cards waits for it.
  const unitsReload = useRef<Promise<void> | null>(null);
  // Whether the units have arrived: a save of all cards reads them again when the load on
  // opening failed, so that a passing failure does not fail every card (and cost the extraction).
  const unitsLoaded = useRef(false);
  // Saves the editor started on a card: a card whose save is under way is not saved again.
  const editorSaves = useRef(new Set<Promise<void>>());
  const nextCardId = useRef(1);
  // Set at once when a save of all cards starts (the state follows a render later): no card is
  // opened or removed while it runs, so no event is stored twice and no editor is open when the
  // saved cards leave the list.
  const savingRef = useRef(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const listPath = `/project/${encodeURIComponent(projectId)}`;
  // A save that ends after the page was left does not take the user anywhere.
  const goToList = useCallback(() => {
    if (mounted.current) navigate(listPath);
  }, [navigate, listPath]);

  useEffect(() => {
    if (!projectId) return;
    let current = true;
    invoke("feishu_fetch_projects").then(
      (projects) => {
        const project = projects.find((p) => p.record_id === projectId);
        if (current && project) setProjectName(project.name);
      },
      () => {},
    );
    invoke("feishu_fetch_units", { projectId }).then(
      (list) => {
        if (!current) return;
        unitsLoaded.current = true;
        setUnits(list);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [projectId]);

  const runBatchExtraction = async () => {
    const rawText = pastedText.trim();
    if (rawText === "" || extracting) return;
    setExtracting(true);
    setMessageLines([]);
    try {
      const records = await invoke("ai_batch_extract", { projectId, rawText });
      // Each extraction has a transcript of its own, saved when the first of its cards is.
      const transcript: BatchTranscript = { projectId, rawText, saving: null };
      setCards(records.map((record) => ({ id: nextCardId.current++, record, transcript })));
      setOpenCardId(null);
    } catch (error) {
      setMessageLines([errorText(error)]);
    } finally {
      setExtracting(false);
    }
  };

  const removeCard = (id: number) => {
    if (savingRef.current) return;
    const rest = cardsRef.current.filter((card) => card.id !== id);
    cardsRef.current = rest;
    setCards(rest);
  };

  const reloadUnits = () => {
    const reload = invoke("feishu_fetch_units", { projectId }).then(
      (list) => {
        if (unitsReload.current !== reload) return;
        unitsLoaded.current = true;
        unitsRef.current = list;
        setUnits(list);
      },
      () => {},
    );
    unitsReload.current = reload;
  };

  const handleCardSaved = (id: number, warning: string | null) => {
    setOpenCardId((open) => (open === id ? null : open));
    if (warning) setToast({ type: "error", text: warning });
    reloadUnits();
    const list = cardsRef.current;
    if (!list.some((card) => card.id === id)) return;
    const rest = list.filter((card) => card.id !== id);
    cardsRef.current = rest;
    setCards(rest);
    // With a warning the page stays, so that the toast is seen before the list is opened.
    if (rest.length === 0 && !warning) goToList();
  };

  const trackEditorSave = (ended: Promise<void>) => {
    editorSaves.current.add(ended);
    void ended.finally(() => editorSaves.current.delete(ended));
  };

  const saveAllRecords = async () => {
    if (!projectId || cardsRef.current.length === 0 || savingRef.current) return;
    savingRef.current = true;
    setSaving(true);
    setMessageLines([]);
    // A card the editor is saving (its editor may be closed already) leaves the list when that
    // save ends; only what is left then is saved here.
    await Promise.allSettled([...editorSaves.current]);
    if (unitsReload.current) await unitsReload.current;
    if (!unitsLoaded.current) {
      reloadUnits();
      await unitsReload.current;
    }
    const snapshot = cardsRef.current;
    if (snapshot.length === 0) {
      savingRef.current = false;
      setSaving(false);
      return;
    }
    const now = Date.now();
    const checks: CardCheck[] = snapshot.map((card) => checkCard(card.record, unitsRef.current, now));
    const errors = new Map<number, string>();
    const saved = new Set<number>();
    let warning: string | null = null;
    let conversationId = "";
    try {
      // Nothing is written for a batch in which no card can be saved.
      if (checks.some((check) => check.ok)) {
        try {
          conversationId = await saveTranscriptOnce(snapshot[0].transcript);
        } catch (error) {
          console.error("保存对话原文失败:", error);
          warning = transcriptWarning(errorText(error));
        }
      }
      for (const [at, card] of snapshot.entries()) {
        const check = checks[at];
        if (!check.ok) {
          console.error("保存记录失败:", check.error);
          errors.set(card.id, check.error);
          continue;
        }
        const r = card.record;
        try {
          await invoke("feishu_create_op_record", {
            projectId,
            unitId: check.unitId,
            description: r.description.trim(),
            handling: r.handling.trim(),
            status: r.status,
            category: r.category,
            reporter: r.reporter.trim(),
            handler: r.handler.trim(),
            submittedAt: check.submittedAt,
            ...(conversationId !== "" ? { conversationId } : {}),
          });
          saved.add(card.id);
        } catch (error) {
          console.error("保存记录失败:", error);
          errors.set(card.id, errorText(error));
        }
      }
    } finally {
      // Saved cards leave the list, so a second press retries only the failures; each failure
      // line names its card by the number it shows now.
      const rest = cardsRef.current.filter((card) => !saved.has(card.id));
      cardsRef.current = rest;
      setCards(rest);
      const failureLines: string[] = warning ? [warning] : [];
      for (const [at, card] of snapshot.entries()) {
        const error = errors.get(card.id);
        if (error === undefined) continue;
        const shown = rest.findIndex((c) => c.id === card.id);
        failureLines.push(`#${shown >= 0 ? shown + 1 : at + 1} ${error}`);
      }
      savingRef.current = false;
      setSaving(false);
      if (failureLines.length === 0) {
        goToList();
      } else {
        setMessageLines(saveSummaryLines(saved.size, failureLines));
      }
    }
  };

  const openCard = openCardId === null ? undefined : cards.find((card) => card.id === openCardId);
  const firstLineColour = messageLinesFailed(messageLines) ? "var(--kv-coral)" : "var(--kv-success)";
  const saveLabel = saving ? "保存中…" : `保存全部 ${cards.length} 条`;
  const saveButton = (
    <button
      type="button"
      className="kv-btn kv-btn-accent"
      disabled={saving || cards.length === 0}
      onClick={() => void saveAllRecords()}
    >
      {saveLabel}
    </button>
  );
  const firstLine = messageLines.length > 0 && (
    <span style={{ color: firstLineColour, fontSize: 13 }}>{messageLines[0]}</span>
  );

  let view;
  if (extracting) {
    view = (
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
        <div style={{ color: "var(--kv-text-muted)", fontSize: 12 }}>
          根据对话长度和内容量，可能需要 5-30 秒
        </div>
      </div>
    );
  } else if (cards.length === 0) {
    view = (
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
          onChange={(event) => setPastedText(event.target.value)}
        />
        <button
          type="button"
          className="kv-btn kv-btn-primary"
          style={{ width: "100%" }}
          disabled={extracting || pastedText.trim() === ""}
          onClick={() => void runBatchExtraction()}
        >
          {extracting ? "分析中…" : "开始批量分析"}
        </button>
        {messageLines.length > 0 && (
          <div className="kv-modal-error" style={{ whiteSpace: "pre-wrap" }}>
            {messageLines.join("\n")}
          </div>
        )}
      </div>
    );
  } else {
    view = (
      <div style={{ display: "flex", flexDirection: "column", gap: 12 }}>
        <div style={{ display: "flex", alignItems: "center", gap: 12 }}>
          <span style={{ fontSize: 14, color: "var(--kv-text-secondary)" }}>
            共 {cards.length} 条记录
          </span>
          <div style={{ marginLeft: "auto", display: "flex", alignItems: "center", gap: 12 }}>
            <button
              type="button"
              className="kv-btn kv-btn-secondary"
              onClick={() => setTranscriptShown((shown) => !shown)}
            >
              {transcriptShown ? "收起原文" : "查看原文"}
            </button>
            {firstLine}
            {saveButton}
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
              onOpen={() => {
                if (!savingRef.current) setOpenCardId(card.id);
              }}
              onRemove={() => removeCard(card.id)}
            />
          ))}
        </ol>
        <div style={{ display: "flex", alignItems: "center", justifyContent: "flex-end", gap: 12 }}>
          {firstLine}
          {saveButton}
        </div>
        {messageLines.length > 1 && (
          <div className="kv-modal-error" style={{ whiteSpace: "pre-wrap" }}>
            {messageLines.slice(1).join("\n")}
          </div>
        )}
      </div>
    );
  }

  return (
    // Transcripts and events carry links and tokens without a break of their own: they wrap
    // inside their cards instead of running out of them.
    <div style={{ overflowWrap: "anywhere" }}>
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
          onSaveStarted={trackEditorSave}
          onClose={() => setOpenCardId(null)}
        />
      )}
      {toast && <Toast message={toast} onClose={() => setToast(null)} />}
    </div>
  );
}
