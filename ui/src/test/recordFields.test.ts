// The record types of the bridge against the native side's field tables, which the program's
// row readers and reply writers are made from: a field renamed, added, dropped, moved or
// retyped on one side only fails here.
import { describe, expect, it } from "vitest";
import fieldsSource from "../../../src/feishu_bitable/include/kavro/feishu_bitable/record_fields.hpp?raw";
import typesSource from "../bridge/types.ts?raw";

type Member = [key: string, type: string];

/** Each table of record_fields.hpp: its record type and its fields in order, as TypeScript types. */
function nativeShapes(source: string): Map<string, Member[]> {
  const shapes = new Map<string, Member[]>();
  for (const m of source.matchAll(/struct Shape<(\w+)> \{([\s\S]*?)\n\};/g)) {
    const members = Array.from(m[2].matchAll(/\b(text|trimmed|time|count)<R>\("(\w+)"/g), (f): Member => [
      f[2],
      f[1] === "text" || f[1] === "trimmed" ? "string" : "number",
    ]);
    shapes.set(m[1], members);
  }
  return shapes;
}

/** The members of each exported interface of types.ts, in order (comments left out). */
function bridgeInterfaces(source: string): Map<string, Member[]> {
  const interfaces = new Map<string, Member[]>();
  for (const m of source.matchAll(/export interface (\w+) \{([^}]*)\}/g)) {
    const body = m[2].replace(/\/\*[\s\S]*?\*\//g, "").replace(/\/\/.*$/gm, "");
    interfaces.set(
      m[1],
      Array.from(body.matchAll(/^\s*(\w+)\??: ([^;]+);/gm), (f): Member => [f[1], f[2].trim()]),
    );
  }
  return interfaces;
}

describe("record types", () => {
  const native = nativeShapes(fieldsSource);
  const bridge = bridgeInterfaces(typesSource);

  it("are read from both sides", () => {
    expect([...native.keys()]).toEqual([
      "ProjectSummary",
      "UnitRecord",
      "OpsRecord",
      "InsightRecord",
      "ConversationRecord",
      "NicknameMapRecord",
    ]);
    expect(native.get("OpsRecord")).toHaveLength(12);
    expect(bridge.get("OpsRecord")).toHaveLength(12);
  });

  it("have the native tables' keys, in their order, with their types", () => {
    for (const [name, members] of native) expect(bridge.get(name), name).toEqual(members);
  });

  it("a renamed or retyped field is told apart", () => {
    const renamed = fieldsSource.replace('text<R>("unit_id", "unit_id"', 'text<R>("unitId", "unit_id"');
    expect(nativeShapes(renamed).get("OpsRecord")).not.toEqual(bridge.get("OpsRecord"));
    const retyped = typesSource.replace("record_count: number;", "record_count: string;");
    expect(bridgeInterfaces(retyped).get("ProjectSummary")).not.toEqual(native.get("ProjectSummary"));
  });
});
