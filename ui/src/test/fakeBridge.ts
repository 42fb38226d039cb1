// A stand-in for the shell's page primitive: scripted command answers, recorded calls, page
// callbacks by number and event listeners that tests can fire.
import { PROGRAM_COMMAND_ARGS } from "../bridge/nativeTypes";
import type { KavroPrimitive } from "../bridge";

type Handler = (args: Record<string, unknown>) => unknown;

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/**
 * The argument keys of each program command as the native command table declares them (written
 * into nativeTypes.ts from that table): the keys the page sends and whether each may be left out.
 */
export const NATIVE_ARGS: ReadonlyMap<string, ReadonlyMap<string, { optional: boolean }>> = new Map(
  Object.entries(PROGRAM_COMMAND_ARGS).map(([cmd, args]: [string, readonly (readonly [string, boolean])[]]) => [
    cmd,
    new Map(args.map(([key, optional]) => [key, { optional }])),
  ]),
);

/**
 * What is wrong with the keys of a call to a program command, as the native table sees them
 * (a key it does not take, a required one left out), or null when they fit or `cmd` is not a
 * program command.
 */
export function argumentKeyFault(cmd: string, args: Record<string, unknown>): string | null {
  const keys = NATIVE_ARGS.get(cmd);
  if (!keys) return null;
  const faults: string[] = [];
  for (const k of Object.keys(args)) if (!keys.has(k)) faults.push(`key ${k} is not an argument of ${cmd}`);
  for (const [k, { optional }] of keys) if (!optional && !(k in args)) faults.push(`command ${cmd} missing required key ${k}`);
  return faults.length > 0 ? faults.join("; ") : null;
}

/** Calls whose argument keys the native table would not take; the test setup fails on any. */
export const keyFaults: string[] = [];

export class FakeBridge implements KavroPrimitive {
  readonly calls: RecordedCall[] = [];
  readonly callbacks = new Map<number, (payload: unknown) => void>();
  readonly listeners: { event: string; eventId: number; handler: number }[] = [];
  private readonly handlers = new Map<string, Handler>();
  private nextCallback = 1;
  private nextEventId = 100;

  constructor() {
    // The update check of every start: no update, unless a test scripts one.
    this.answer("plugin:updater|check", null);
    this.on("plugin:event|listen", (args) => {
      const eventId = this.nextEventId++;
      this.listeners.push({
        event: String(args.event),
        eventId,
        handler: Number(args.handler),
      });
      return eventId;
    });
    this.on("plugin:event|unlisten", (args) => {
      const at = this.listeners.findIndex(
        (l) => l.event === args.event && l.eventId === args.eventId,
      );
      if (at >= 0) this.listeners.splice(at, 1);
      return null;
    });
  }

  /** Answers `cmd` with the handler's value; a thrown value or a rejected promise rejects. */
  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  /** Answers `cmd` with `value` every time. */
  answer(cmd: string, value: unknown): this {
    return this.on(cmd, () => value);
  }

  /** Rejects `cmd` with the text every time. */
  fail(cmd: string, text: string): this {
    return this.on(cmd, () => Promise.reject(text));
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ cmd, args });
    // A misnamed key would reach the program as a missing one (and the extra one unread).
    const fault = argumentKeyFault(cmd, args ?? {});
    if (fault) {
      keyFaults.push(fault);
      return Promise.reject(`invalid args for command \`${cmd}\`: ${fault}`);
    }
    const handler = this.handlers.get(cmd);
    if (!handler) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(handler(args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  transformCallback(fn: (payload: unknown) => void): number {
    const id = this.nextCallback++;
    this.callbacks.set(id, fn);
    return id;
  }

  unregisterCallback(id: number): void {
    this.callbacks.delete(id);
  }

  /** Delivers an event to every listener of `event`, as the shell does. */
  emit(event: string, payload: unknown): void {
    for (const l of this.listeners.filter((x) => x.event === event)) {
      this.callbacks.get(l.handler)?.({ event, id: l.eventId, payload });
    }
  }

  listenersOf(event: string): number {
    return this.listeners.filter((l) => l.event === event).length;
  }

  install(): this {
    window.__KAVRO__ = this;
    return this;
  }
}
