// RecordEditor: the dialog that creates, changes or deletes one op record. Ready for use by the
// record list and the batch import; its props (RecordEditorProps) are stable.
//
// - Parents give each record or card an editor of its own (`key` = the record's id or the card's
//   stable id), so no state is carried from one to the next.
// - `onSaved(outcome: RecordSaveOutcome)` is called exactly once per successful save or delete,
//   also when the dialog was closed during the save. `outcome.warning` is the text "对话原文保存失
//   败：{error}，记录已保存但未关联原文" when the transcript could not be stored (the record was
//   saved without a link), else null; the parent shows it as an error toast after closing.
// - `onNeedConversation(text)` replaces `feishu_save_conversation` for new records; its rejection
//   counts as a failed transcript save. The id it gives is kept: a retry does not ask again.
// - A retry after a partial save reuses the unit this editor created and the conversation it
//   stored. A time text that cannot be read is reported before anything is written.
import { useEffect, useRef, useState } from "react";
import {
  errorText,
  invoke,
  type AiExtractedRecord,
  type OpsRecord,
  type UnitRecord,
} from "../bridge";
import { LightningIcon } from "../shared/icons";
import { Modal } from "../shared/Modal";
import { CATEGORY_OPTIONS, findUnitByName, STATUS_OPTIONS } from "./recordOptions";
import {
  extractedTimeText,
  readTimeText,
  submittedAtOf,
  toDateTimeLocal,
  unreadableTimeMessage,
} from "./recordTime";
import { UnitField } from "./UnitField";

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

interface FormValues {
  description: string;
  handling: string;
  status: string;
  category: string;
  reporter: string;
  handler: string;
  unitText: string;
  timeText: string;
}

function startValues(record?: OpsRecord, initial?: AiExtractedRecord): FormValues {
  if (record) {
    return {
      description: record.description,
      handling: record.handling,
      status: record.status,
      category: record.category,
      reporter: record.reporter,
      handler: record.handler,
      unitText: "",
      timeText: toDateTimeLocal(record.submitted_at),
    };
  }
  if (initial) {
    const seconds = initial.submitted_at ? readTimeText(initial.submitted_at) : null;
    return {
      description: initial.description,
      handling: initial.handling,
      status: initial.status || "待回复",
      category: initial.category || "操作",
      reporter: initial.reporter,
      handler: initial.handler,
      unitText: initial.unit_name,
      timeText: toDateTimeLocal(seconds),
    };
  }
  return {
    description: "",
    handling: "",
    status: "待回复",
    category: "操作",
    reporter: "",
    handler: "",
    unitText: "",
    timeText: toDateTimeLocal(0),
  };
}

interface FieldProps {
  label: string;
  id: string;
  value: string;
  disabled: boolean;
  onChange: (value: string) => void;
}

function InputField({ label, id, type, placeholder, value, disabled, onChange }: FieldProps & {
  type?: string;
  placeholder?: string;
}) {
  return (
    <div>
      <label className="kv-modal-label" htmlFor={id}>
        {label}
      </label>
      <input
        id={id}
        className="kv-modal-input"
        type={type}
        placeholder={placeholder}
        value={value}
        disabled={disabled}
        onChange={(event) => onChange(event.target.value)}
      />
    </div>
  );
}

/**
 * A 3-row text box under its label. Every field of the form is a box holding its label first,
 * so each label has the same space above it: the gap between the form's rows.
 */
function TextareaField({ label, id, placeholder, value, disabled, onChange }: FieldProps & {
  placeholder: string;
}) {
  return (
    // The form scrolls when it is taller than the dialog (an open source view): the text boxes
    // keep their three rows instead of being squeezed to fit.
    <div style={{ flexShrink: 0 }}>
      <label className="kv-modal-label" htmlFor={id}>
        {label}
      </label>
      <textarea
        id={id}
        className="kv-modal-textarea"
        rows={3}
        placeholder={placeholder}
        value={value}
        disabled={disabled}
        onChange={(event) => onChange(event.target.value)}
      />
    </div>
  );
}

/** A select; a value that matches no option shows the first one and is kept until one is picked. */
function SelectField({ label, id, options, value, disabled, onChange }: FieldProps & {
  options: readonly { value: string; label: string }[];
}) {
  return (
    <div>
      <label className="kv-modal-label" htmlFor={id}>
        {label}
      </label>
      <select
        id={id}
        className="kv-select"
        style={{ width: "100%" }}
        value={value}
        disabled={disabled}
        onChange={(event) => onChange(event.target.value)}
      >
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </div>
  );
}

const twoColumns = { display: "grid", gridTemplateColumns: "1fr 1fr", gap: 12 } as const;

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
  const [units, setUnits] = useState<UnitRecord[]>([]);
  // The list the save works with: the loaded units plus the ones this editor created, so that a
  // second "保存" after a failed record call finds the unit instead of creating it again.
  const unitsRef = useRef<UnitRecord[]>([]);
  const createdUnits = useRef<UnitRecord[]>([]);
  // The transcript this editor stored and its conversation id, reused by a retry.
  const storedConversation = useRef<{ text: string; id: string } | null>(null);
  const [aiOpen, setAiOpen] = useState(defaultAiOpen);
  const [pasteText, setPasteText] = useState("");
  const [extracting, setExtracting] = useState(false);
  const [sourceText, setSourceText] = useState(defaultSourceText);
  const [sourceOpen, setSourceOpen] = useState(false);
  const [busy, setBusy] = useState<"save" | "delete" | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [warning, setWarning] = useState<string | null>(null);

  const set = (key: keyof FormValues) => (value: string) =>
    setValues((v) => ({ ...v, [key]: value }));
  /** The value, change handler and disabled state of a form control. */
  const bind = (key: keyof FormValues) => ({
    value: values[key],
    onChange: set(key),
    disabled: busy !== null,
  });

  // Whether the unit list has arrived. A save after a failed load reads it again, so that a
  // unit the project has is found rather than created a second time (which the backend refuses).
  const unitsLoaded = useRef(false);
  const takeUnits = (list: UnitRecord[]) => {
    unitsLoaded.current = true;
    const merged = [
      ...list,
      ...createdUnits.current.filter((u) => !list.some((l) => l.record_id === u.record_id)),
    ];
    unitsRef.current = merged;
    setUnits(merged);
  };

  useEffect(() => {
    invoke("feishu_fetch_units", { projectId })
      .then((list) => {
        takeUnits(list);
        if (record) {
          const unit = list.find((u) => u.record_id === record.unit_id);
          // What the user typed before the list arrived stays.
          if (unit) setValues((v) => (v.unitText === "" ? { ...v, unitText: unit.name } : v));
        }
      })
      .catch(() => {});
    if (!record && !initialValues?.handler) {
      invoke("feishu_get_saved_user")
        .then((user) => {
          if (user?.name) setValues((v) => (v.handler === "" ? { ...v, handler: user.name } : v));
        })
        .catch(() => {});
    }
    if (record?.conversation_id) {
      invoke("feishu_fetch_conversation", { conversationId: record.conversation_id })
        .then((conversation) => {
          if (conversation.raw_text) setSourceText(conversation.raw_text);
        })
        .catch(() => {});
    }
    // Loaded once per editor: a parent gives another record a fresh editor.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const rememberUnit = (unit: UnitRecord) => {
    createdUnits.current = [...createdUnits.current, unit];
    unitsRef.current = [...unitsRef.current, unit];
    setUnits(unitsRef.current);
  };

  const conversationFor = async (text: string): Promise<string> => {
    if (storedConversation.current?.text === text) return storedConversation.current.id;
    const id =
      !editing && onNeedConversation
        ? await onNeedConversation(text)
        : (await invoke("feishu_save_conversation", { projectId, rawText: text })).record_id;
    if (id) storedConversation.current = { text, id };
    return id;
  };

  const handleExtractRecord = async () => {
    const text = pasteText.trim();
    if (!text || extracting) return;
    setExtracting(true);
    setError(null);
    try {
      const found = await invoke("ai_extract_op_record", { projectId, rawText: text });
      setValues((v) => ({
        description: found.description || v.description,
        handling: found.handling || v.handling,
        status: found.status || v.status,
        category: found.category || v.category,
        reporter: found.reporter || v.reporter,
        handler: found.handler || v.handler,
        unitText: found.unit_name || v.unitText,
        timeText: found.submitted_at ? extractedTimeText(found.submitted_at) : v.timeText,
      }));
      setSourceText(text);
      setAiOpen(false);
      setPasteText("");
    } catch (e) {
      setError(errorText(e));
    } finally {
      setExtracting(false);
    }
  };

  const handleSaveRecord = async () => {
    if (busy) return;
    if (!values.description.trim()) {
      setError("问题描述不能为空");
      return;
    }
    if (!values.unitText.trim()) {
      setError("所属单位不能为空");
      return;
    }
    // Checked before anything is written: the bridge would refuse the number only at the last
    // call, after the unit and the transcript were stored.
    const submittedAt = submittedAtOf(values.timeText);
    if (submittedAt === null) {
      setError(unreadableTimeMessage(values.timeText));
      return;
    }
    setBusy("save");
    setError(null);
    let saveWarning: string | null = null;
    try {
      if (!unitsLoaded.current) {
        try {
          takeUnits(await invoke("feishu_fetch_units", { projectId }));
        } catch {
          // Still unknown: the unit is created as when the project has none of that name.
        }
      }
      let unitId: string;
      const unit = findUnitByName(unitsRef.current, values.unitText);
      if (unit) {
        unitId = unit.record_id;
      } else {
        const created = await invoke("feishu_create_unit", {
          projectId,
          name: values.unitText.trim(),
          description: "",
        });
        rememberUnit(created);
        unitId = created.record_id;
      }
      const fields = {
        projectId,
        unitId,
        description: values.description.trim(),
        handling: values.handling.trim(),
        status: values.status,
        category: values.category.trim(),
        reporter: values.reporter.trim(),
        handler: values.handler.trim(),
        submittedAt,
      };
      if (record) {
        let conversationId = record.conversation_id;
        const source = sourceText.trim();
        if (!conversationId && source) {
          try {
            conversationId = await conversationFor(source);
          } catch (e) {
            console.error("保存对话原文失败:", e);
          }
        }
        // An update names the record, not its project: the command takes no projectId.
        const { projectId: _project, ...updated } = fields;
        await invoke("feishu_update_op_record", {
          recordId: record.record_id,
          ...updated,
          ...(conversationId ? { conversationId } : {}),
        });
      } else {
        const transcript = sourceText.trim() || pasteText.trim();
        let conversationId = "";
        if (transcript) {
          try {
            conversationId = await conversationFor(transcript);
          } catch (e) {
            console.error("保存对话原文失败:", e);
            saveWarning = `对话原文保存失败：${errorText(e)}，记录已保存但未关联原文`;
            setWarning(saveWarning);
          }
        }
        await invoke("feishu_create_op_record", {
          ...fields,
          ...(conversationId ? { conversationId } : {}),
        });
      }
      onSaved({ warning: saveWarning });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  };

  const handleDeleteRecord = async () => {
    if (!record || busy) return;
    setBusy("delete");
    setError(null);
    try {
      await invoke("feishu_delete_op_record", { recordId: record.record_id });
      onSaved({ warning: null });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  };

  const disabled = busy !== null;
  const sourceOffered = editing ? record.conversation_id !== "" : sourceText !== "";

  const saveButtons = (
    <>
      <button type="button" className="kv-btn kv-btn-secondary" disabled={disabled} onClick={() => onClose()}>
        取消
      </button>
      <button
        type="button"
        className="kv-btn kv-btn-primary"
        disabled={disabled}
        onClick={() => {
          const ended = handleSaveRecord();
          onSaveStarted?.(ended);
        }}
      >
        {busy === "save" ? "保存中…" : "保存"}
      </button>
    </>
  );

  const buttons = editing ? (
    <div style={{ display: "flex", justifyContent: "space-between", width: "100%", gap: 12 }}>
      <div style={{ display: "flex", gap: 8 }}>
        {onNavigate && (
          <>
            <button
              type="button"
              className="kv-btn kv-btn-secondary"
              disabled={disabled || !canNavigatePrev}
              onClick={() => onNavigate(-1)}
            >
              上一条
            </button>
            <button
              type="button"
              className="kv-btn kv-btn-secondary"
              disabled={disabled || !canNavigateNext}
              onClick={() => onNavigate(1)}
            >
              下一条
            </button>
          </>
        )}
        <button
          type="button"
          className="kv-btn kv-btn-danger"
          disabled={disabled}
          onClick={() => void handleDeleteRecord()}
        >
          {busy === "delete" ? "删除中…" : "删除"}
        </button>
      </div>
      <div style={{ display: "flex", gap: 12 }}>{saveButtons}</div>
    </div>
  ) : (
    <div style={{ display: "flex", justifyContent: "flex-end", width: "100%", gap: 12 }}>{saveButtons}</div>
  );

  // The error and warning lines stand above the footer's buttons, outside the scrolling form,
  // so that a failed save is seen whatever part of the form is in view. The AI panel shows an
  // error of its own.
  const lineBox = { maxHeight: 96, overflowY: "auto", flexShrink: 0 } as const;
  const footer = (
    <div className="kv-record-footer" style={{ display: "flex", flexDirection: "column", gap: 12, width: "100%", minWidth: 0 }}>
      {error && !aiOpen && (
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

  const headerActions = editing ? undefined : (
    <button type="button" className="kv-btn kv-btn-secondary kv-btn-sm" onClick={() => setAiOpen((open) => !open)}>
      {aiOpen ? "手工录入" : "AI辅助录入"}
    </button>
  );

  const aiPanel = (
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
          onChange={(event) => setPasteText(event.target.value)}
        />
        <div style={{ display: "flex", gap: 12 }}>
          <button
            type="button"
            className="kv-btn kv-btn-primary"
            style={{ flex: 1 }}
            disabled={extracting || !pasteText.trim()}
            onClick={() => void handleExtractRecord()}
          >
            {extracting ? "分析中…" : "开始分析"}
          </button>
          <button
            type="button"
            className="kv-btn kv-btn-secondary"
            onClick={() => {
              setAiOpen(false);
              setPasteText("");
            }}
          >
            手工录入
          </button>
        </div>
        {/* A failed extraction is told where it was started, not only in the form behind. */}
        {error && <div className="kv-modal-error">{error}</div>}
      </div>
    </div>
  );

  const form = (
    <>
      <TextareaField label="问题描述" id="kv-record-description" placeholder="输入问题描述" {...bind("description")} />
      <div style={twoColumns}>
        <SelectField label="状态" id="kv-record-status" options={STATUS_OPTIONS} {...bind("status")} />
        <SelectField label="分类" id="kv-record-category" options={CATEGORY_OPTIONS} {...bind("category")} />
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
      {sourceOffered && (
        <div>
          <button
            type="button"
            className="kv-btn kv-btn-secondary kv-btn-sm"
            onClick={() => setSourceOpen((open) => !open)}
          >
            {sourceOpen ? "收起原文" : "查看原文"}
          </button>
          {sourceOpen && (
            <pre
              className="kv-record-source"
              style={{
                marginTop: 8,
                padding: 12,
                maxHeight: 200,
                overflowY: "auto",
                whiteSpace: "pre-wrap",
                overflowWrap: "anywhere",
                fontFamily: "inherit",
                fontSize: 13,
                background: "var(--kv-mint)",
                borderRadius: "var(--kv-radius-sm)",
              }}
            >
              {sourceText || "加载中…"}
            </pre>
          )}
        </div>
      )}
    </>
  );

  return (
    <Modal
      title={editing ? "编辑记录" : "新建记录"}
      onClose={onClose}
      width={560}
      headerActions={headerActions}
      footer={footer}
    >
      {/* The dialog's body is the one scroll box of the form; header and footer stay in view. */}
      <div className="kv-record-form" style={{ display: "flex", flexDirection: "column", gap: 12 }}>
        {aiOpen ? aiPanel : form}
      </div>
    </Modal>
  );
}
