// The interface's only door to the host: typed command calls, events and channels over the
// shell's page primitive window.__KAVRO__.
import { Channel } from "./channel";
import type { CommandArgs, CommandName, CommandResult } from "./commands";
import { primitive } from "./primitive";

export { Channel } from "./channel";
export type * from "./commands";
export type * from "./types";
export type { KavroPrimitive } from "./primitive";

/** A failure's text: the plain text the native side rejects with, any other value written out. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error === undefined) return "undefined";
  try {
    const json = JSON.stringify(error);
    return json === undefined ? String(error) : json;
  } catch {
    return String(error);
  }
}

type ArgsParam<K extends CommandName> =
  Record<string, never> extends CommandArgs<K> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>];

function encodeArgs(args: object): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    out[key] = value instanceof Channel ? value.toJSON() : value;
  }
  return out;
}

/**
 * Calls a command. Resolves with its JSON value (null when it returns nothing); rejects with the
 * error text.
 */
export function invoke<K extends CommandName>(
  cmd: K,
  ...rest: ArgsParam<K>
): Promise<CommandResult<K>> {
  const args = (rest[0] ?? {}) as object;
  try {
    return primitive()
      .invoke(cmd, encodeArgs(args))
      .then(
        (value) => (value === undefined ? null : value) as CommandResult<K>,
        (error: unknown) => Promise.reject(errorText(error)),
      );
  } catch (error) {
    return Promise.reject(errorText(error));
  }
}

export interface EventRecord<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => Promise<void>;

/**
 * Listens for an event from any source. Resolves with the stop action, which drops the page's
 * callback and then asks the shell to forget the listener.
 */
export async function listen<T>(
  event: string,
  handler: (event: EventRecord<T>) => void,
): Promise<UnlistenFn> {
  const bridge = (() => {
    try {
      return primitive();
    } catch (error) {
      throw errorText(error);
    }
  })();
  const callbackId = bridge.transformCallback((raw) => handler(raw as EventRecord<T>));
  let eventId: number;
  try {
    eventId = await invoke("plugin:event|listen", {
      event,
      target: { kind: "Any" },
      handler: callbackId,
    });
  } catch (error) {
    bridge.unregisterCallback(callbackId);
    throw error;
  }
  let stopped = false;
  return async () => {
    if (stopped) return;
    stopped = true;
    bridge.unregisterCallback(callbackId);
    await invoke("plugin:event|unlisten", { event, eventId });
  };
}
