import { describe, expect, it } from "vitest";
import type { QaSource } from "../bridge";
import { groupSources, manualTitle, similarityPercent, sourceFirstLine } from "./sources";

function source(over: Partial<QaSource>): QaSource {
  return { source_type: "manual", content: "", metadata: null, similarity: 0, ...over };
}

describe("similarityPercent", () => {
  it.each([
    [0.125, 13],
    [0.7, 70],
    // the same 32-bit values widened to a double on their way
    [Math.fround(0.7), 70],
    [Math.fround(0.345), 35],
    [0.345, 35],
    [Math.fround(0.005), 1],
    [0.004, 0],
    [1, 100],
    [0, 0],
    [0.999, 100],
    [1e-7, 0],
    [undefined, 0],
    [null, 0],
    ["0.5", 0],
    [Number.NaN, 0],
  ])("%s shows %i", (similarity, percent) => {
    expect(similarityPercent(similarity)).toBe(percent);
  });
});

describe("manualTitle", () => {
  it.each([
    [{ title: "泵站手册" }, "泵站手册"],
    [{ title: "" }, ""],
    [{ title: 12 }, "12"],
    [{ title: false }, "false"],
    [{ title: null }, "手册"],
    [{ other: "x" }, "手册"],
    [null, "手册"],
    [undefined, "手册"],
    ["泵站手册", "手册"],
    [["泵站手册"], "手册"],
  ])("metadata %j gives %j", (metadata, title) => {
    expect(manualTitle(metadata)).toBe(title);
  });
});

describe("groupSources", () => {
  it("orders the groups manuals, records, conversations and keeps the reply order inside", () => {
    const sources = [
      source({ source_type: "conversation_raw", content: "c1" }),
      source({ source_type: "ops_record", content: "r1" }),
      source({ source_type: "manual", content: "m1" }),
      source({ source_type: "", content: "r2" }),
      source({ source_type: "manual", content: "m2" }),
      source({ source_type: "conversation_raw", content: "c2" }),
      source({ source_type: "Manual", content: "r3" }),
    ];
    const groups = groupSources(sources);
    expect(groups.map((g) => [g.heading, g.sources.map((s) => s.content)])).toEqual([
      ["📖 参考手册", ["m1", "m2"]],
      ["📋 参考历史记录", ["r1", "r2", "r3"]],
      ["💬 原始会话", ["c1", "c2"]],
    ]);
  });

  it("leaves out groups without members", () => {
    const groups = groupSources([
      source({ source_type: "conversation_raw" }),
      source({ source_type: "manual" }),
    ]);
    expect(groups.map((g) => g.kind)).toEqual(["manual", "conversation"]);
    expect(groupSources([])).toEqual([]);
  });
});

describe("sourceFirstLine", () => {
  it.each([
    ["manual", { title: "泵站手册" }, 0.125, "泵站手册 — 相关度 13%"],
    ["manual", null, 1, "手册 — 相关度 100%"],
    ["manual", { title: "" }, 0.5, " — 相关度 50%"],
    ["record", { title: "not shown" }, 0.7, "相关度 70%"],
    ["conversation", null, undefined, "相关度 0%"],
  ] as const)("%s with %j and %s: %j", (kind, metadata, similarity, line) => {
    const s = source({ metadata, similarity: similarity as number });
    expect(sourceFirstLine(kind, s)).toBe(line);
  });
});
