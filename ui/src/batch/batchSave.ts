// What "保存全部" writes for the cards of a batch: each extraction's transcript once, then each
// card that can be saved, in order, with the failures told by card.
import { errorText, invoke, type AiExtractedRecord, type UnitRecord } from "../bridge";
import { checkCard, transcriptWarning } from "./batchRecords";

/**
 * The transcript of one extraction: stored as a conversation at most once, however many saves
 * (the editor's and "保存全部") need its id, even at the same time. A failed save is forgotten so
 * that the next need tries again.
 */
export interface BatchTranscript {
  projectId: string;
  rawText: string;
  saving: Promise<string> | null;
}

/** A card: one extracted event, with an id that stays with it while cards come and go. */
export interface Card {
  id: number;
  record: AiExtractedRecord;
  transcript: BatchTranscript;
}

export function saveTranscriptOnce(transcript: BatchTranscript): Promise<string> {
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

export interface CardsSaved {
  /** The ids of the cards stored. */
  saved: Set<number>;
  /** The failure of each card not stored, by card id. */
  errors: Map<number, string>;
  /** The transcript could not be stored: the cards were saved without a link to it. */
  warning: string | null;
}

/**
 * Saves the cards in order with the units given. Every card is checked first (unit and time),
 * and nothing is written for a batch in which no card can be saved; otherwise the transcript is
 * stored (once) and every card that passed its check is created, a failure going on to the next.
 */
export async function saveCards(
  projectId: string,
  cards: readonly Card[],
  units: UnitRecord[],
  nowMs: number,
): Promise<CardsSaved> {
  const checks = cards.map((card) => checkCard(card.record, units, nowMs));
  const result: CardsSaved = { saved: new Set(), errors: new Map(), warning: null };
  let conversationId = "";
  if (checks.some((check) => check.ok)) {
    try {
      conversationId = await saveTranscriptOnce(cards[0].transcript);
    } catch (error) {
      console.error("保存对话原文失败:", error);
      result.warning = transcriptWarning(errorText(error));
    }
  }
  for (const [at, card] of cards.entries()) {
    const check = checks[at];
    if (!check.ok) {
      console.error("保存记录失败:", check.error);
      result.errors.set(card.id, check.error);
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
      result.saved.add(card.id);
    } catch (error) {
      console.error("保存记录失败:", error);
      result.errors.set(card.id, errorText(error));
    }
  }
  return result;
}

/**
 * The failure lines of a run: the transcript warning first, then each failed card, named by the
 * number it shows among the cards left (`rest`), or by the one it had in the run.
 */
export function failureLines(result: CardsSaved, run: readonly Card[], rest: readonly Card[]): string[] {
  const lines: string[] = result.warning ? [result.warning] : [];
  for (const [at, card] of run.entries()) {
    const error = result.errors.get(card.id);
    if (error === undefined) continue;
    const shown = rest.findIndex((c) => c.id === card.id);
    lines.push(`#${shown >= 0 ? shown + 1 : at + 1} ${error}`);
  }
  return lines;
}
