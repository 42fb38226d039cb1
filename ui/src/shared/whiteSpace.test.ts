import { describe, expect, it } from "vitest";
import { trimWhiteSpace } from "./whiteSpace";

// The White_Space code points the native text helper trims.
const WHITE = [
  0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005,
  0x2006, 0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000,
];

describe("trimWhiteSpace", () => {
  it.each(WHITE.map((c) => [c.toString(16).padStart(4, "0"), String.fromCodePoint(c)]))(
    "removes U+%s on both sides and keeps it inside",
    (_, ws) => {
      expect(trimWhiteSpace(`${ws}${ws}网 ${ws}络${ws}`)).toBe(`网 ${ws}络`);
      expect(trimWhiteSpace(ws)).toBe("");
    },
  );

  it.each([
    ["U+FEFF (no white space)", "\uFEFF网络\uFEFF", "\uFEFF网络\uFEFF"],
    ["U+200B (zero width space)", "\u200B网络", "\u200B网络"],
    ["U+180E (no longer white space)", "\u180E网络", "\u180E网络"],
    ["a text without white space", "网络", "网络"],
    ["the empty text", "", ""],
    ["white space around other kinds", "\u0085\uFEFF\u0085", "\uFEFF"],
  ])("keeps %s", (_, text, trimmed) => {
    expect(trimWhiteSpace(text)).toBe(trimmed);
  });
});
