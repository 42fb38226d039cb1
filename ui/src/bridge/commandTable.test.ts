import { describe, expect, it } from "vitest";
import registrySource from "../../../src/lib/registry.cpp?raw";
import { PROGRAM_COMMAND_NAMES } from ".";

describe("program command names", () => {
  it("are the names of the native command table, in its order", () => {
    const native = Array.from(registrySource.matchAll(/\{"([a-z_]+)", [IT],/g), (m) => m[1]);
    expect(native).toHaveLength(34);
    expect([...PROGRAM_COMMAND_NAMES]).toEqual(native);
  });
});
