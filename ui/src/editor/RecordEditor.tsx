// RecordEditor: the dialog that creates, changes or deletes one op record. Ready for use by the
// record list and the batch import; its props (RecordEditorProps) are stable.
//
// - Parents give each record or card an editor of its own (`key` = the record's id or the card's
//   stable id), so no state is carried from one to the next.
// - `onSaved(outcome: RecordSaveOutcome)` is called exactly once per successful save or delete,
//   also when the parent took the dialog away during the save (the dialog itself stays open
//   while a save runs). `outcome.warning` is the text "对话原文保存失
//   败：{error}，记录已保存但未关联原文" when the transcript could not be stored (the record was
//   saved without a link), else null; the parent shows it as an error toast after closing.
// - `onNeedConversation(text)` replaces `feishu_save_conversation` for new records; its rejection
//   counts as a failed transcript save. The id it gives is kept: a retry does not ask again.
// - A retry after a partial save reuses the unit this editor created and the conversation it
//   stored. A time text that cannot be read is reported before anything is written.
import { useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { errorText, invoke, type AiExtractedRecord, type OpsRecord, type UnitRecord } from "../bridge";
import { useLoadOnMount } from "../shared/mountLoad";
import { Modal, useDialogFrame } from "../shared/Modal";
import { useUnits } from "../shared/useUnits";
import { AiPanel } from "./AiPanel";
import { InputField, SelectField, SourceView, TextareaField } from "./formFields";
import { checkForm, startValues, withExtracted, type FormValues } from "./recordForm";
import { CATEGORY_OPTIONS, STATUS_OPTIONS, withStoredValues } from "./recordOptions";
import { UnitField } from "./UnitField";
import { useRecordSave } from "./useRecordSave";

/** What a save or a delete reports to the parent. */
export interface RecordSaveOutcome {
  /** The transcript could not be stored: the record was saved without a link to it. */
  warning: string | null;
}

export interface RecordEditorProps {
  projectId: string;
  /** The record to change; absent for a new record. */
  record?: OpsRecord;
  onClose: () => void;
  /**
   * Called once after a successful save or delete; the parent closes the editor. `warning`: the
   * transcript could not be stored and the record was saved without a link to it.
   */
  onSaved: (outcome: RecordSaveOutcome) => void;
  /** Start with the AI panel instead of the form. */
  defaultAiOpen?: boolean;
  /** Prefill of a new record. */
  initialValues?: AiExtractedRecord;
  /** The transcript the editor starts with. */
  defaultSourceText?: string;
  /**
   * Gives the conversation id of the transcript in place of storing it here (new records
   * only); a rejection counts as a failed transcript save.
   */
  onNeedConversation?: (rawText: string) => Promise<string>;
  onNavigate?: (step: -1 | 1) => void;
  canNavigatePrev?: boolean;
  canNavigateNext?: boolean;
  /**
   * Told of each save as it starts, with a promise that settles when it has ended (saved or
   * failed): the save goes on when the editor is closed meanwhile.
   */
  onSaveStarted?: (ended: Promise<void>) => void;
}

/** The form's fields in the order they are drawn, with the value each one shows. */
const FIELD_IDS: readonly [keyof FormValues, string][] = [
  ["description", "kv-record-description"],
  ["status", "kv-record-status"],
  ["category", "kv-record-category"],
  ["reporter", "kv-record-reporter"],
  ["handler", "kv-record-handler"],
  ["unitText", "kv-record-unit"],
  ["timeText", "kv-record-time"],
  ["handling", "kv-record-handling"],
];

/** The first field, in form order, that an extraction gave a text for. */
function firstFilled(found: AiExtractedRecord): string {
  const given: Record<keyof FormValues, string> = {
    description: found.description,
    handling: found.handling,
    status: found.status,
    category: found.category,
    reporter: found.reporter,
    handler: found.handler,
    unitText: found.unit_name,
    timeText: found.submitted_at,
  };
  return (FIELD_IDS.find(([key]) => given[key] !== "") ?? FIELD_IDS[0])[1];
}

const twoColumns = { display: "grid", gridTemplateColumns: "1fr 1fr", gap: 12 } as const;

type Busy = "save" | "delete" | null;

/** The value, change handler and disabled state of the form control of one value. */
type Bind = (key: keyof FormValues) => { value: string; onChange: (value: string) => void; disabled: boolean };

interface RecordFormProps {
  bind: Bind;
  /** The status and the category the record came with: kept as choices when not in the lists. */
  stored: Pick<FormValues, "status" | "category">;
  units: readonly UnitRecord[];
  /** The source view, offered when there is a transcript to show. */
  source: { offered: boolean; open: boolean; onToggle: () => void; text: string };
}

function RecordForm({ bind, stored, units, source }: RecordFormProps) {
  const status = bind("status");
  const category = bind("category");
  return (
    <>
      <TextareaField label="问题描述" id="kv-record-description" placeholder="输入问题描述" {...bind("description")} />
      <div style={twoColumns}>
        <SelectField
          label="状态"
          id="kv-record-status"
          options={withStoredValues(STATUS_OPTIONS, stored.status, status.value)}
          {...status}
        />
        <SelectField
          label="分类"
          id="kv-record-category"
          options={withStoredValues(CATEGORY_OPTIONS, stored.category, category.value)}
          {...category}
        />
      </div>
      <div style={twoColumns}>
        <InputField label="提报人" id="kv-record-reporter" placeholder="提报人" {...bind("reporter")} />
        <InputField label="处理人" id="kv-record-handler" placeholder="处理人" {...bind("handler")} />
      </div>
      <div style={twoColumns}>
        <UnitField units={units} {...bind("unitText")} />
        <InputField label="提报时间" id="kv-record-time" type="datetime-local" {...bind("timeText")} />
      </div>
      <TextareaField
        label="处理说明"
        id="kv-record-handling"
        placeholder="输入处理说明（可选）"
        {...bind("handling")}
      />
      {source.offered && <SourceView open={source.open} onToggle={source.onToggle} text={source.text} />}
    </>
  );
}

interface EditorButtonsProps {
  editing: boolean;
  busy: Busy;
  /** An analysis runs: the form is filled when it ends, so 保存 waits for it. */
  extracting: boolean;
  onClose: () => void;
  onDelete: () => void;
  onNavigate?: (step: -1 | 1) => void;
  canNavigatePrev: boolean;
  canNavigateNext: boolean;
}

/** 取消 and 保存; a stored record has 删除 (and 上一条 / 下一条 in a list) on the other side. */
function EditorButtons({
  editing,
  busy,
  extracting,
  onClose,
  onDelete,
  onNavigate,
  canNavigatePrev,
  canNavigateNext,
}: EditorButtonsProps) {
  const disabled = busy !== null;
  // A move to another record drops what is typed here: the frame asks first.
  const frame = useDialogFrame();
  const step = (to: -1 | 1) => frame.leave(() => onNavigate?.(to));
  const saveButtons = (
    <>
      <button type="button" className="kv-btn kv-btn-secondary" disabled={disabled} onClick={() => onClose()}>
        取消
      </button>
      {/* The form's submit button: Enter in a one-line field and Ctrl+Enter press it. */}
      <button type="submit" className="kv-btn kv-btn-primary" disabled={disabled || extracting}>
        {busy === "save" ? "保存中…" : "保存"}
      </button>
    </>
  );
  if (!editing) {
    return (
      <div style={{ display: "flex", justifyContent: "flex-end", width: "100%", gap: 12 }}>{saveButtons}</div>
    );
  }
  return (
    <div style={{ display: "flex", justifyContent: "space-between", width: "100%", gap: 12 }}>
      <div style={{ display: "flex", gap: 8 }}>
        {onNavigate && (
          <>
            <button
              type="button"
              className="kv-btn kv-btn-secondary"
              disabled={disabled || !canNavigatePrev}
              onClick={() => step(-1)}
            >
              上一条
            </button>
            <button
              type="button"
              className="kv-btn kv-btn-secondary"
              disabled={disabled || !canNavigateNext}
              onClick={() => step(1)}
            >
              下一条
            </button>
          </>
        )}
        <button type="button" className="kv-btn kv-btn-danger" disabled={disabled} onClick={onDelete}>
          {busy === "delete" ? "删除中…" : "删除"}
        </button>
      </div>
      <div style={{ display: "flex", gap: 12 }}>{saveButtons}</div>
    </div>
  );
}

// The error and warning lines stand above the footer's buttons, outside the scrolling form, so
// that a failed save is seen whatever part of the form is in view.
const lineBox = { maxHeight: 96, overflowY: "auto", flexShrink: 0 } as const;

function EditorFooter({ error, warning, buttons }: { error: string | null; warning: string | null; buttons: ReactNode }) {
  return (
    <div className="kv-record-footer" style={{ display: "flex", flexDirection: "column", gap: 12, width: "100%", minWidth: 0 }}>
      {error && (
        <div className="kv-modal-error" role="alert" style={lineBox}>
          {error}
        </div>
      )}
      {warning && (
        <div
          className="kv-record-warning"
          style={{
            ...lineBox,
            padding: "10px 14px",
            fontSize: 13,
            color: "var(--kv-warning)",
            background: "#f2a6231a",
            borderRadius: "var(--kv-radius-sm)",
            overflowWrap: "anywhere",
          }}
        >
          {warning}
        </div>
      )}
      {buttons}
    </div>
  );
}

export function RecordEditor({
  projectId,
  record,
  onClose,
  onSaved,
  defaultAiOpen = false,
  initialValues,
  defaultSourceText = "",
  onNeedConversation,
  onSaveStarted,
  onNavigate,
  canNavigatePrev = false,
  canNavigateNext = false,
}: RecordEditorProps) {
  const editing = record !== undefined;
  const [values, setValues] = useState<FormValues>(() =>
    startValues(record, editing ? undefined : initialValues),
  );
  const [aiOpen, setAiOpen] = useState(defaultAiOpen);
  const [pasteText, setPasteText] = useState("");
  const [extracting, setExtracting] = useState(false);
  const [sourceText, setSourceText] = useState(defaultSourceText);
  const [sourceOpen, setSourceOpen] = useState(false);
  const [busy, setBusy] = useState<Busy>(null);
  const [error, setError] = useState<string | null>(null);
  const [warning, setWarning] = useState<string | null>(null);

  // The field the focus goes to once the form is drawn after an extraction.
  const [focusField, setFocusField] = useState<string | null>(null);
  useLayoutEffect(() => {
    if (focusField === null || aiOpen) return;
    setFocusField(null);
    document.getElementById(focusField)?.focus();
  }, [focusField, aiOpen]);

  // What the form showed when it opened, with what late loads filled in: input that differs
  // from it is the user's, and closing asks before dropping it.
  const untouched = useRef<FormValues>(values);
  const set = (key: keyof FormValues) => (value: string) => setValues((v) => ({ ...v, [key]: value }));
  const bind: Bind = (key) => ({ value: values[key], onChange: set(key), disabled: busy !== null });
  // A load that arrives late fills a field only while it is empty: what the user typed before
  // it arrived stays.
  const fillIfEmpty = (key: keyof FormValues, text: string) => {
    if (untouched.current[key] === "") untouched.current = { ...untouched.current, [key]: text };
    setValues((v) => (v[key] === "" ? { ...v, [key]: text } : v));
  };
  const changed =
    pasteText.trim() !== "" || (Object.keys(values) as (keyof FormValues)[]).some((k) => values[k] !== untouched.current[k]);

  // Loaded once per editor: a parent gives another record a fresh editor.
  const units = useUnits(projectId, {
    onList: (list) => {
      const unit = record && list.find((u) => u.record_id === record.unit_id);
      if (unit) fillIfEmpty("unitText", unit.name);
    },
  });
  useLoadOnMount(
    !record && !initialValues?.handler ? () => invoke("feishu_get_saved_user") : null,
    (user) => {
      if (user?.name) fillIfEmpty("handler", user.name);
    },
  );
  useLoadOnMount(
    record?.conversation_id
      ? () => invoke("feishu_fetch_conversation", { conversationId: record.conversation_id })
      : null,
    (conversation) => {
      if (conversation.raw_text) setSourceText(conversation.raw_text);
    },
  );
  const saveRecord = useRecordSave({ projectId, record, units, onNeedConversation });

  // Set at once, so that a second press before the next drawing starts no second analysis.
  const extractingNow = useRef(false);
  const extract = async () => {
    const text = pasteText.trim();
    if (!text || extractingNow.current) return;
    extractingNow.current = true;
    setExtracting(true);
    setError(null);
    try {
      const found = await invoke("ai_extract_op_record", { projectId, rawText: text });
      setValues((v) => withExtracted(v, found));
      setSourceText(text);
      setAiOpen(false);
      setPasteText("");
      // The form it fills starts without an error: one shown before was about other values.
      setError(null);
      setFocusField(firstFilled(found));
    } catch (e) {
      setError(errorText(e));
    } finally {
      extractingNow.current = false;
      setExtracting(false);
    }
  };

  // Set at once, so that a second Enter before the next drawing does not save twice.
  const running = useRef(false);
  const save = async () => {
    if (busy || running.current) return;
    const checked = checkForm(values);
    if ("error" in checked) {
      setError(checked.error);
      return;
    }
    running.current = true;
    setBusy("save");
    setError(null);
    try {
      const saveWarning = await saveRecord({
        values,
        submittedAt: checked.submittedAt,
        sourceText,
        pasteText,
        onWarning: setWarning,
      });
      onSaved({ warning: saveWarning });
    } catch (e) {
      setError(errorText(e));
    } finally {
      running.current = false;
      setBusy(null);
    }
  };
  const startSave = () => {
    if (busy || running.current) return;
    const ended = save();
    onSaveStarted?.(ended);
  };

  const remove = async () => {
    if (!record || busy || running.current) return;
    running.current = true;
    setBusy("delete");
    setError(null);
    try {
      await invoke("feishu_delete_op_record", { recordId: record.record_id });
      onSaved({ warning: null });
    } catch (e) {
      setError(errorText(e));
    } finally {
      running.current = false;
      setBusy(null);
    }
  };

  const buttons = (
    <EditorButtons
      editing={editing}
      busy={busy}
      extracting={extracting}
      onClose={onClose}
      onDelete={() => void remove()}
      onNavigate={onNavigate}
      canNavigatePrev={canNavigatePrev}
      canNavigateNext={canNavigateNext}
    />
  );
  const headerActions = editing ? undefined : (
    <button type="button" className="kv-btn kv-btn-secondary kv-btn-sm" onClick={() => setAiOpen((open) => !open)}>
      {aiOpen ? "手工录入" : "AI辅助录入"}
    </button>
  );

  return (
    <Modal
      title={editing ? "编辑记录" : "新建记录"}
      onClose={onClose}
      onSubmit={startSave}
      // The frame's keys, its cross and its overlay do nothing while the analysis, a save or a
      // delete runs: a save that fails leaves the form and its error in front of the user.
      busy={extracting || busy !== null}
      // What the fields do not show: the paste box's text behind the form, extracted values.
      changed={changed}
      width={560}
      headerActions={headerActions}
      // The AI panel shows the error of its own.
      footer={<EditorFooter error={aiOpen ? null : error} warning={warning} buttons={buttons} />}
    >
      {/* The dialog's body is the one scroll box of the form; header and footer stay in view. */}
      <div className="kv-record-form" style={{ display: "flex", flexDirection: "column", gap: 12 }}>
        {aiOpen ? (
          <AiPanel
            pasteText={pasteText}
            onPasteText={setPasteText}
            extracting={extracting}
            onExtract={() => void extract()}
            onManual={() => {
              setAiOpen(false);
              setPasteText("");
            }}
            error={error}
          />
        ) : (
          <RecordForm
            bind={bind}
            stored={untouched.current}
            units={units.list}
            source={{
              offered: editing ? record.conversation_id !== "" : sourceText !== "",
              open: sourceOpen,
              onToggle: () => setSourceOpen((open) => !open),
              text: sourceText,
            }}
          />
        )}
      </div>
    </Modal>
  );
}
