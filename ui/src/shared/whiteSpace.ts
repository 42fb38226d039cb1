// White space as the native side trims it: the Unicode White_Space characters, no more and no
// less. JavaScript's own trim differs from it in two places: it keeps U+0085 (NEXT LINE) and it
// removes U+FEFF (ZERO WIDTH NO-BREAK SPACE), which is not white space.

const WHITE_SPACE = "\\u0009-\\u000D\\u0020\\u0085\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000";
const SURROUNDING = new RegExp(`^[${WHITE_SPACE}]+|[${WHITE_SPACE}]+$`, "g");

/** The text without the Unicode white space around it. */
export function trimWhiteSpace(text: string): string {
  return text.replace(SURROUNDING, "");
}
