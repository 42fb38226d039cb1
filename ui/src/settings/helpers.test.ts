import { afterEach, describe, expect, it, vi } from "vitest";
import type { NicknameMapRecord } from "../bridge";
import { modelAfterList } from "./aiDefaults";
import { dataUrlBase64, readFileBase64 } from "./fileContent";
import { mergeNickname } from "./nicknames";

describe("modelAfterList", () => {
  it.each([
    [["a", "deepseek-chat", "b"], "deepseek-chat", "deepseek-chat"],
    [["a", "b"], "deepseek-chat", "a"],
    [["Deepseek-Chat"], "deepseek-chat", "Deepseek-Chat"],
    [[], "deepseek-chat", "deepseek-chat"],
  ])("%j with %j keeps %j", (models, current, chosen) => {
    expect(modelAfterList(models, current)).toBe(chosen);
  });
});

describe("dataUrlBase64", () => {
  it.each([
    ["data:application/pdf;base64,JVBERi0=", "JVBERi0="],
    ["data:;base64,", ""],
    // an empty file as the engines write it: no comma, empty content
    ["data:", ""],
    ["data:text/plain;base64,YSxi", "YSxi"],
  ])("%j gives %j", (url, base64) => {
    expect(dataUrlBase64(url)).toBe(base64);
  });

  it.each([
    [new Uint8Array([0, 255, 104, 105]), "AP9oaQ=="],
    [new Uint8Array([]), ""],
  ])("reads a file's bytes as base64", async (bytes, base64) => {
    expect(await readFileBase64(new Blob([bytes]))).toBe(base64);
  });

  // Read in parts of 3 and 6 bytes: the parts' texts joined are the whole file's, whether the
  // file ends at a part's end or inside one.
  it.each([[3], [6]])("reads a file in parts of %i bytes as one base64 text", async (part) => {
    for (const length of [1, 2, 3, 5, 6, 7, 12, 13]) {
      const bytes = Uint8Array.from({ length }, (_, i) => (i * 37 + 11) % 256);
      const whole = btoa(String.fromCharCode(...bytes));
      expect(await readFileBase64(new Blob([bytes]), part)).toBe(whole);
    }
  });
});

// The web view's engine encodes bytes itself (Uint8Array's toBase64, which this test run's
// engine lacks): the file is then read as bytes, not as data URLs, with the same text.
describe("readFileBase64 with the engine's encoder", () => {
  const proto = Uint8Array.prototype as Uint8Array & { toBase64?: () => string };
  afterEach(() => {
    delete proto.toBase64;
    vi.restoreAllMocks();
  });

  it.each([[3], [6], [3 * 1024 * 1024]])("reads a file in parts of %i bytes as one base64 text", async (part) => {
    const encode = vi.fn(function (this: Uint8Array) {
      return btoa(String.fromCharCode(...this));
    });
    proto.toBase64 = encode;
    const dataUrl = vi.spyOn(FileReader.prototype, "readAsDataURL");
    for (const length of [0, 1, 2, 3, 5, 6, 7, 12, 13]) {
      const bytes = Uint8Array.from({ length }, (_, i) => (i * 37 + 11) % 256);
      expect(await readFileBase64(new Blob([bytes]), part)).toBe(btoa(String.fromCharCode(...bytes)));
    }
    expect(encode).toHaveBeenCalled();
    expect(dataUrl).not.toHaveBeenCalled();
  });
});

describe("mergeNickname", () => {
  const row = (record_id: string, nickname: string, real_name: string): NicknameMapRecord => ({
    record_id,
    nickname,
    real_name,
  });

  it("replaces every entry of the saved nickname once and keeps the list sorted", () => {
    const list = [row("1", "Amy", "李明"), row("2", "老王", "王一"), row("3", "老王", "王二")];
    expect(mergeNickname(list, row("2", "老王", "王建国"))).toEqual([
      row("1", "Amy", "李明"),
      row("2", "老王", "王建国"),
    ]);
  });

  it("puts a new nickname in its sorted place and leaves the list it was given alone", () => {
    const list = [row("1", "a", "A"), row("2", "c", "C")];
    expect(mergeNickname(list, row("3", "b", "B")).map((r) => r.nickname)).toEqual(["a", "b", "c"]);
    expect(list.map((r) => r.nickname)).toEqual(["a", "c"]);
  });
});
