// The record editor's save: the unit (found by name or created), then the transcript's
// conversation, then the record. A retry after a partial save reuses the unit this editor
// created and the conversation it stored.
import { useRef } from "react";
import { errorText, invoke, type OpsRecord } from "../bridge";
import type { ProjectUnits } from "../shared/useUnits";
import { findUnitByName } from "./recordOptions";
import type { FormValues } from "./recordForm";

interface RecordSaveSetup {
  projectId: string;
  /** The record changed; absent for a new one. */
  record?: OpsRecord;
  units: ProjectUnits;
  /** Gives the conversation id of a new record's transcript in place of storing it here. */
  onNeedConversation?: (rawText: string) => Promise<string>;
}

export interface RecordSaveInput {
  values: FormValues;
  /** The checked time of the form. */
  submittedAt: number;
  /** The transcript shown as the record's source. */
  sourceText: string;
  /** The text pasted into the AI panel and not extracted. */
  pasteText: string;
  /** Told of a failed transcript save as soon as it is known, before the record is written. */
  onWarning: (warning: string) => void;
}

/**
 * Gives the save of one editor: it resolves with the transcript warning of a new record saved
 * without its transcript (else null), and rejects with the failure of the unit or record call.
 */
export function useRecordSave({ projectId, record, units, onNeedConversation }: RecordSaveSetup) {
  // The transcript this editor stored and its conversation id, reused by a retry.
  const stored = useRef<{ text: string; id: string } | null>(null);

  const conversationFor = async (text: string): Promise<string> => {
    if (stored.current?.text === text) return stored.current.id;
    const id =
      !record && onNeedConversation
        ? await onNeedConversation(text)
        : (await invoke("feishu_save_conversation", { projectId, rawText: text })).record_id;
    if (id) stored.current = { text, id };
    return id;
  };

  const unitIdFor = async (unitText: string): Promise<string> => {
    await units.ready();
    const unit = findUnitByName(units.latest(), unitText);
    if (unit) return unit.record_id;
    const created = await invoke("feishu_create_unit", { projectId, name: unitText.trim(), description: "" });
    units.remember(created);
    return created.record_id;
  };

  return async ({ values, submittedAt, sourceText, pasteText, onWarning }: RecordSaveInput): Promise<string | null> => {
    const unitId = await unitIdFor(values.unitText);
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
      // A record without a link gets one to the source shown; a failure leaves it without.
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
      return null;
    }
    const transcript = sourceText.trim() || pasteText.trim();
    let conversationId = "";
    let warning: string | null = null;
    if (transcript) {
      try {
        conversationId = await conversationFor(transcript);
      } catch (e) {
        console.error("保存对话原文失败:", e);
        warning = `对话原文保存失败：${errorText(e)}，记录已保存但未关联原文`;
        onWarning(warning);
      }
    }
    await invoke("feishu_create_op_record", {
      ...fields,
      ...(conversationId ? { conversationId } : {}),
    });
    return warning;
  };
}
