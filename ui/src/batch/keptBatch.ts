// The work of a batch import, kept while the signed-in user goes elsewhere: the pasted
// transcript, the extracted cards not saved yet, the last messages, and an extraction still
// running. Each project has its own; what an extraction finds lands in its project's, whichever
// screen is shown when it ends. Held in memory only, until the cards are saved or the user signs
// out.
import { useCallback, useSyncExternalStore } from "react";
import type { Card } from "./batchSave";

export interface KeptBatch {
  pastedText: string;
  cards: Card[];
  /** A failed extraction, or the summary and failures of the last save. */
  messageLines: string[];
  /** An extraction of this project runs. */
  extracting: boolean;
}

const EMPTY: KeptBatch = { pastedText: "", cards: [], messageLines: [], extracting: false };

const batches = new Map<string, KeptBatch>();
const listeners = new Set<() => void>();
let nextCardId = 1;

function tell() {
  for (const listener of [...listeners]) listener();
}

export function keptBatch(projectId: string): KeptBatch {
  return batches.get(projectId) ?? EMPTY;
}

/** Changes a project's kept work; an entry back to empty is dropped. */
export function updateKeptBatch(projectId: string, change: Partial<KeptBatch>): KeptBatch {
  const next = { ...keptBatch(projectId), ...change };
  if (next.pastedText === "" && next.cards.length === 0 && next.messageLines.length === 0 && !next.extracting) {
    batches.delete(projectId);
  } else {
    batches.set(projectId, next);
  }
  tell();
  return next;
}

/** A card id unique among every project's cards. */
export function newCardId(): number {
  return nextCardId++;
}

/** Drops a project's work: its cards were all saved. */
export function forgetKeptBatch(projectId: string): void {
  if (batches.delete(projectId)) tell();
}

/** Drops every project's work: the user signed out. An extraction still running lands nowhere. */
export function forgetKeptBatches(): void {
  batches.clear();
  generation++;
  tell();
}

// Bumped by a sign-out, so that an extraction started before it does not come back after it.
let generation = 0;
export function keptGeneration(): number {
  return generation;
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** The kept work of a project, drawn again whenever it changes. */
export function useKeptBatch(projectId: string): KeptBatch {
  const get = useCallback(() => keptBatch(projectId), [projectId]);
  return useSyncExternalStore(subscribe, get, get);
}
