// Pure helpers of the answer view: the relevance percentage, a manual's title and the grouping
// of an answer's sources by kind.
import type { QaSource } from "../bridge";

/**
 * The shortest decimal text that names the same 32-bit float as `value`: the native side sends a
 * similarity in that form (0.7), but a widened value (0.699999988079071) must show the same.
 */
function float32Text(value: number): string {
  const f = Math.fround(value);
  for (let digits = 1; digits <= 9; digits++) {
    const text = f.toPrecision(digits);
    if (Math.fround(Number(text)) === f) return text;
  }
  return String(f);
}

/**
 * A similarity from 0 to 1 as a whole percentage, halves rounded upwards (0.125 gives 13, 1 gives
 * 100); a missing or non-numeric similarity counts as 0. The value is read as the 32-bit float it
 * is and scaled in decimal, so 0.345 gives 35 however many binary digits it arrives with.
 */
export function similarityPercent(similarity: unknown): number {
  if (typeof similarity !== "number" || !Number.isFinite(similarity)) return 0;
  const [mantissa, exponent = "0"] = float32Text(similarity).split("e");
  const hundredths = Number(`${mantissa}e${Number(exponent) + 2}`);
  const percent = Math.floor(hundredths + 0.5);
  return percent === 0 ? 0 : percent;
}

/** The title a manual source is shown under: its metadata's `title` in text form, else "手册". */
export function manualTitle(metadata: unknown): string {
  if (metadata !== null && typeof metadata === "object" && !Array.isArray(metadata)) {
    const title = (metadata as Record<string, unknown>).title;
    if (title !== undefined && title !== null) {
      return typeof title === "object" ? JSON.stringify(title) : String(title);
    }
  }
  return "手册";
}

export type SourceGroupKind = "manual" | "record" | "conversation";

export interface SourceGroup {
  kind: SourceGroupKind;
  heading: string;
  sources: QaSource[];
}

const GROUP_HEADINGS: [SourceGroupKind, string][] = [
  ["manual", "📖 参考手册"],
  ["record", "📋 参考历史记录"],
  ["conversation", "💬 原始会话"],
];

function kindOf(source: QaSource): SourceGroupKind {
  if (source.source_type === "manual") return "manual";
  if (source.source_type === "conversation_raw") return "conversation";
  return "record";
}

/**
 * The sources in their groups, always manuals, past records, raw conversations; a group without
 * members is left out; inside a group the sources keep the order of the reply.
 */
export function groupSources(sources: readonly QaSource[]): SourceGroup[] {
  return GROUP_HEADINGS.map(([kind, heading]) => ({
    kind,
    heading,
    sources: sources.filter((s) => kindOf(s) === kind),
  })).filter((group) => group.sources.length > 0);
}

/** The first line of a source's box: the relevance, after the manual's title for a manual. */
export function sourceFirstLine(kind: SourceGroupKind, source: QaSource): string {
  const relevance = `相关度 ${similarityPercent(source.similarity)}%`;
  return kind === "manual" ? `${manualTitle(source.metadata)} — ${relevance}` : relevance;
}
