// The page types generated from the native tables (ui/src/bridge/nativeTypes.ts), read here
// without TypeScript: the command table's argument keys (written there as JSON) and the keys of
// a record type, so that a suite never keeps its own copy of them.
import { readFileSync } from "node:fs";

const text = readFileSync(new URL("../../../ui/src/bridge/nativeTypes.ts", import.meta.url), "utf8");

/** Each program command's argument keys, in the native order: [[key, mayBeLeftOut], ...]. */
export function commandArgs() {
  const table = /export const PROGRAM_COMMAND_ARGS = (\{[\s\S]*?\n\}) as const/.exec(text);
  if (!table) throw new Error("ui/src/bridge/nativeTypes.ts has no PROGRAM_COMMAND_ARGS");
  return JSON.parse(table[1]);
}

/** The keys of the record type `name`, in the order the native side writes them. */
export function recordKeys(name) {
  const body = new RegExp(`export interface ${name} \\{\\n([\\s\\S]*?)\\n\\}`).exec(text);
  if (!body) throw new Error(`ui/src/bridge/nativeTypes.ts has no interface ${name}`);
  return body[1].split("\n").map((l) => /^ {2}(\w+)\??:/.exec(l)?.[1]).filter(Boolean);
}
