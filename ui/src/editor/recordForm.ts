// The record editor's form values: where they start, what an extraction fills in, and what a
// save checks before anything is written.
import type { AiExtractedRecord, OpsRecord } from "../bridge";
import {
  extractedTimeText,
  readTimeText,
  submittedAtOf,
  toDateTimeLocal,
  unreadableTimeMessage,
} from "./recordTime";

/** The record's texts as they are sent, with the unit and the time as typed. */
export type FormValues = Pick<OpsRecord, "description" | "handling" | "status" | "category" | "reporter" | "handler"> & {
  unitText: string;
  timeText: string;
};

/**
 * The form of a stored record (its unit text comes with the unit list), of a prefilled new
 * record (status 待回复 and category 操作 where the prefill has none), or of a blank one.
 */
export function startValues(record?: OpsRecord, initial?: AiExtractedRecord): FormValues {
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

/** The form after an extraction: each field it gives a text for takes it, the others stay. */
export function withExtracted(values: FormValues, found: AiExtractedRecord): FormValues {
  return {
    description: found.description || values.description,
    handling: found.handling || values.handling,
    status: found.status || values.status,
    category: found.category || values.category,
    reporter: found.reporter || values.reporter,
    handler: found.handler || values.handler,
    unitText: found.unit_name || values.unitText,
    timeText: found.submitted_at ? extractedTimeText(found.submitted_at) : values.timeText,
  };
}

/**
 * What a save checks before anything is written: a description, a unit, and a time text that
 * can be read (the bridge would refuse the number only at the last call, after the unit and the
 * transcript were stored). Gives the `submittedAt` to send, or the message to show.
 */
export function checkForm(values: FormValues): { submittedAt: number } | { error: string } {
  if (!values.description.trim()) return { error: "问题描述不能为空" };
  if (!values.unitText.trim()) return { error: "所属单位不能为空" };
  const submittedAt = submittedAtOf(values.timeText);
  if (submittedAt === null) return { error: unreadableTimeMessage(values.timeText) };
  return { submittedAt };
}
