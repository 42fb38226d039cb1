// The cards of the batch import and the "保存全部" run over them.
import { useCallback, useRef, useState } from "react";
import type { AiExtractedRecord } from "../bridge";
import type { ProjectUnits } from "../shared/useUnits";
import { saveSummaryLines } from "./batchRecords";
import { keptBatch, newCardId, updateKeptBatch, useKeptBatch } from "./keptBatch";
import { failureLines, saveCards, type BatchTranscript, type Card, type CardsSaved } from "./batchSave";

export interface CardList {
  /** The cards to draw. */
  cards: Card[];
  /** The latest cards, for a save that outlives the render it started in. */
  latest(): Card[];
  /** The cards of a new extraction, all sharing its transcript. */
  replace(records: AiExtractedRecord[], transcript: BatchTranscript): void;
  /** Keeps the cards that pass `keep`, in order, and gives them. */
  keep(keep: (card: Card) => boolean): Card[];
}

/** The cards of a project's batch, kept while the user is elsewhere (see keptBatch). */
export function useCardList(projectId: string): CardList {
  const { cards } = useKeptBatch(projectId);
  return {
    cards,
    latest: () => keptBatch(projectId).cards,
    replace: (records, transcript) =>
      void updateKeptBatch(projectId, {
        cards: records.map((record) => ({ id: newCardId(), record, transcript })),
      }),
    keep: (keep) => {
      const rest = keptBatch(projectId).cards.filter(keep);
      updateKeptBatch(projectId, { cards: rest });
      return rest;
    },
  };
}

interface SaveAllSetup {
  projectId: string;
  cards: CardList;
  units: ProjectUnits;
  /** A run begins: the earlier message lines go. */
  onStart: () => void;
  /**
   * A run that had cards to save has ended: the message lines to show (the summary and each
   * failure), none when every card was saved.
   */
  onEnd: (lines: string[]) => void;
}

export interface SaveAll {
  /** Whether a run is under way, as drawn. */
  saving: boolean;
  /**
   * Whether a run is under way, known at once (the state follows a render later): no card is
   * opened or removed while it runs, so no event is stored twice and no editor is open when the
   * saved cards leave the list.
   */
  running(): boolean;
  /** A save the editor started on a card: a run waits for it, and the card it saves leaves. */
  trackEditorSave(ended: Promise<void>): void;
  run(): Promise<void>;
}

export function useSaveAll({ projectId, cards, units, onStart, onEnd }: SaveAllSetup): SaveAll {
  const [saving, setSaving] = useState(false);
  const running = useRef(false);
  const editorSaves = useRef(new Set<Promise<void>>());

  const trackEditorSave = useCallback((ended: Promise<void>) => {
    editorSaves.current.add(ended);
    void ended.finally(() => editorSaves.current.delete(ended));
  }, []);

  const run = async () => {
    if (!projectId || cards.latest().length === 0 || running.current) return;
    running.current = true;
    setSaving(true);
    onStart();
    const stop = () => {
      running.current = false;
      setSaving(false);
    };
    // A card the editor is saving (its editor may be closed already) leaves the list when that
    // save ends; only what is left then is saved here, with the units that save may have added.
    await Promise.allSettled([...editorSaves.current]);
    await units.ready();
    const snapshot = cards.latest();
    if (snapshot.length === 0) {
      stop();
      return;
    }
    let result: CardsSaved;
    try {
      result = await saveCards(projectId, snapshot, units.latest(), Date.now());
    } catch (error) {
      stop();
      throw error;
    }
    // Saved cards leave the list, so a second press retries only the failures.
    const rest = cards.keep((card) => !result.saved.has(card.id));
    const lines = failureLines(result, snapshot, rest);
    stop();
    onEnd(lines.length === 0 ? [] : saveSummaryLines(result.saved.size, lines));
  };

  return { saving, running: () => running.current, trackEditorSave, run };
}
