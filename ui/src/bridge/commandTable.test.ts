import { describe, expect, it } from "vitest";
import { PROGRAM_COMMAND_ARGS } from "./nativeTypes";
import nativeTypesText from "./nativeTypes.ts?raw";

describe("the fake bridge's argument check", () => {
  it("reads the keys of the native table and refuses a misnamed or missing one", async () => {
    const { NATIVE_ARGS, argumentKeyFault, keyFaults } = await import("../test/fakeBridge");
    expect([...NATIVE_ARGS.keys()]).toEqual(Object.keys(PROGRAM_COMMAND_ARGS));
    expect([...NATIVE_ARGS.get("feishu_save_nickname_map")!.keys()]).toEqual(["nickname", "realName"]);
    expect(NATIVE_ARGS.get("feishu_create_op_record")!.get("conversationId")).toEqual({ optional: true });
    expect(NATIVE_ARGS.get("load_ai_config")!.size).toBe(0);
    const cases: [string, Record<string, unknown>, string | null][] = [
      ["feishu_save_nickname_map", { nickname: "a", realName: "b" }, null],
      ["feishu_save_nickname_map", { nickname: "a", real_name: "b" },
        "key real_name is not an argument of feishu_save_nickname_map; command feishu_save_nickname_map missing required key realName"],
      ["feishu_fetch_units", {}, "command feishu_fetch_units missing required key projectId"],
      ["load_ai_config", { appHandle: 1 }, "key appHandle is not an argument of load_ai_config"],
      ["plugin:updater|check", { anything: 1 }, null],
    ];
    for (const [cmd, args, fault] of cases) expect(argumentKeyFault(cmd, args), cmd).toBe(fault);
    expect(keyFaults).toEqual([]);
  });
});

describe("the generated table's text", () => {
  it("holds the argument keys as JSON, as the end-to-end suites read them without TypeScript", () => {
    const json = /export const PROGRAM_COMMAND_ARGS = (\{[\s\S]*?\n\}) as const/.exec(nativeTypesText);
    expect(json).not.toBeNull();
    expect(JSON.parse(json![1])).toEqual(PROGRAM_COMMAND_ARGS);
  });
});
