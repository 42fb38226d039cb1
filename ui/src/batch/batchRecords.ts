// Pure helpers of the batch import: the shown time, the unit match, the time
// reading and the save summary.
import type { AiExtractedRecord, UnitRecord } from "../bridge";
import { findUnitByName } from "../editor/recordOptions";
import { readTimeText } from "../editor/recordTime";

const EXTRACTED_TIME = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/;

/**
 * The model's time text as a card shows it: "-" for none, "YYYY-MM-DD HH:MM" for a text that
 * starts with a date, "T" and hours and minutes (the rest dropped, no zone conversion), any
 * other text unchanged.
 */
export function formatExtractedTime(text: string): string {
  if (text === "") return "-";
  const m = EXTRACTED_TIME.exec(text);
  if (!m) return text;
  return `${m[1]}-${m[2]}-${m[3]} ${m[4]}:${m[5]}`;
}

/**
 * The Unix seconds of a card's time text as the web view reads a date (a date and time without
 * an offset is local time, a date alone midnight UTC), rounded down; `nowMs` for an empty text;
 * null when the text names no instant.
 */
export function submittedAtSeconds(text: string, nowMs: number): number | null {
  return text === "" ? Math.floor(nowMs / 1000) : readTimeText(text);
}

/** The text a card failure shows for a thrown error: "Error: {message}" as scripts write it. */
function scriptErrorText(message: string): string {
  return String(new Error(message));
}

export type CardCheck =
  | { ok: true; unitId: string; submittedAt: number }
  | { ok: false; error: string };

/**
 * What "保存全部" can send for a card, found before anything is written: the first unit whose
 * stored name equals the trimmed extracted name (no unit is ever created) and the time.
 */
export function checkCard(record: AiExtractedRecord, units: UnitRecord[], nowMs: number): CardCheck {
  const name = record.unit_name.trim();
  if (name === "") return { ok: false, error: scriptErrorText("未匹配到单位，请检查单位是否准确") };
  const unit = findUnitByName(units, name);
  if (!unit) {
    return { ok: false, error: scriptErrorText(`未匹配到单位「${name}」，请检查单位是否准确`) };
  }
  const submittedAt = submittedAtSeconds(record.submitted_at, nowMs);
  if (submittedAt === null) {
    return {
      ok: false,
      error: `无法识别提报时间「${record.submitted_at}」，请打开该条记录修改时间后保存`,
    };
  }
  return { ok: true, unitId: unit.record_id, submittedAt };
}

/** The transcript warning of a save whose transcript could not be stored. */
export function transcriptWarning(error: string): string {
  return `警告：对话原文保存失败（${error}），记录已保存但未关联原文`;
}

/** The message lines after a save: the summary, then every failure line in order. */
export function saveSummaryLines(successes: number, failureLines: string[]): string[] {
  const summary =
    failureLines.length > 0
      ? `保存完成：成功 ${successes} 条，失败 ${failureLines.length} 条`
      : `保存完成：成功 ${successes} 条`;
  return [summary, ...failureLines];
}

/** Whether the first message line shows as a failure (coral) rather than a success. */
export function messageLinesFailed(lines: string[]): boolean {
  return lines.some((line) => line.includes("失败"));
}
