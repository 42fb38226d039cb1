// The program's page bridge (src/shell/bridge.js) as the window runs it: loaded into a window of
// its own with the constants the build writes into it from bridge_protocol.hpp, and a fake of
// the engine's message handler that answers as the program does (the answer's mark and the
// envelope, as the text of a rejection).
import { describe, expect, test, vi } from "vitest";

import bridgeSource from "../../../src/shell/bridge.js?raw";
import protocolSource from "../../../src/shell/include/kavro/shell/bridge_protocol.hpp?raw";

// --- the constants, read from the protocol header as the build reads them ------------------

function protocolConstants(): Record<string, string | number> {
  const texts: Record<string, string> = {};
  for (const m of protocolSource.matchAll(/constexpr std::string_view (k\w+) = ("(?:[^"\\]|\\.)*");/g)) {
    texts[m[1]] = JSON.parse(m[2]) as string;
  }
  const numbers: Record<string, number> = {};
  for (const m of protocolSource.matchAll(/constexpr std::size_t (k\w+) = ([\d\s*]+);/g)) {
    numbers[m[1]] = m[2].split("*").reduce((p, f) => p * Number(f.trim()), 1);
  }
  const table = (name: string) => {
    const body = protocolSource.match(new RegExp(`${name}\\[\\] = \\{([\\s\\S]*?)\\n\\};`));
    if (!body) throw new Error(`no ${name} in the protocol header`);
    return [...body[1].matchAll(/\{"(\w+)", (k\w+)\}/g)].map((m) => [m[1], m[2]] as const);
  };
  const out: Record<string, string | number> = {};
  for (const [name, constant] of table("kScriptTexts")) out[name] = texts[constant];
  for (const [name, constant] of table("kScriptNumbers")) out[name] = numbers[constant];
  return out;
}

const constants = protocolConstants();
const KEY = "0123456789abcdef0123456789abcdef";
const MARK = constants.answerMark as string;
const MAX = constants.maxMessageLength as number;

type Message = Record<string, unknown>;
type Reply = (message: Message) => unknown;

interface Bridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  transformCallback(fn: (payload: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  [name: string]: unknown;
}

interface LargeMessages {
  begin(): number;
  append(handle: number, text: string): boolean;
  finish(handle: number): string | null;
}

// One document: a window with the bridge run in it. `reply` answers each message the bridge
// posts (its value is the answer's envelope, or a refusal's text when it is a string).
function loadDocument(reply: Reply, largeMessages?: LargeMessages, overrides: Record<string, unknown> = {}) {
  const posted: string[] = [];
  // The answers not given yet, by message: each answers with an envelope later.
  const later: ((envelope: unknown) => void)[] = [];
  const handler = {
    postMessage(text: string) {
      posted.push(text);
      const message = JSON.parse(text) as Message;
      return new Promise((_resolve, reject) => {
        later.push((envelope) => reject(new Error(MARK + JSON.stringify(envelope))));
        const answer = reply(message);
        if (answer === undefined) return; // answered some other way, or never
        reject(new Error(typeof answer === "string" ? answer : MARK + JSON.stringify(answer)));
      });
    },
  };
  const win: Record<string, unknown> = {
    webkit: { messageHandlers: { [constants.handler as string]: handler } },
    crypto: globalThis.crypto,
    setTimeout: globalThis.setTimeout.bind(globalThis),
  };
  if (largeMessages) win[constants.largeMessageGlobal as string] = largeMessages;
  new Function("window", "KAVRO_BRIDGE_CONSTANTS", bridgeSource)(win, { ...constants, key: KEY, ...overrides });
  const bridge = win[constants.bridgeGlobal as string] as Bridge;
  return {
    bridge,
    posted,
    later,
    win,
    run: bridge[constants.runCallback as string] as (...args: unknown[]) => void,
    settleLarge: bridge[constants.settleLarge as string] as (id: unknown, token: unknown, envelope: unknown) => boolean,
  };
}

const echo: Reply = (m) => ({ ok: true, value: m[constants.fieldArgs as string] });
const outcome = (p: Promise<unknown>) =>
  p.then((value) => ({ value }), (error: unknown) => ({ error }));

// Several cases work through messages of tens of megabytes: seconds on a loaded machine, past
// the default five.
describe("the page's bridge", { timeout: 60_000 }, () => {
  test("each call settles once with its own answer, its error's text, or the refusal's text", async () => {
    const doc = loadDocument((m) => {
      const args = m[constants.fieldArgs as string] as { say: string };
      if (args.say === "fail") return { ok: false, error: "命令失败" };
      if (args.say === "refuse") return "bridge refused: not the application page";
      if (args.say === "garbled") return MARK + "{not json";
      return { ok: true, value: args.say };
    });
    const calls = ["a", "fail", "refuse", "garbled", "b"].map((say) => outcome(doc.bridge.invoke("cmd", { say })));
    expect(await Promise.all(calls)).toEqual([
      { value: "a" },
      { error: "命令失败" },
      { error: "bridge refused: not the application page" },
      { error: "malformed reply of the native side" },
      { value: "b" },
    ]);
    // Every message carried the key, its own call number and the document's token.
    const messages = doc.posted.map((t) => JSON.parse(t) as Message);
    expect(messages.map((m) => m[constants.fieldKey as string])).toEqual(Array(5).fill(KEY));
    expect(new Set(messages.map((m) => m[constants.fieldCall as string])).size).toBe(5);
    expect(new Set(messages.map((m) => m[constants.fieldDocument as string])).size).toBe(1);
  });

  test.each([
    ["one character over the bound", MAX + 1 - 64],
    ["far over it", 4 * MAX],
  ])("a message %s is refused at once with its length and the bound; the next call answers", async (_name, length) => {
    const doc = loadDocument(echo);
    const fileContent = "A".repeat(length);
    const refused = await outcome(doc.bridge.invoke("upload_manual", { fileContent, fileName: "m.pdf" }));
    const text = (refused as { error: string }).error;
    expect(text).toMatch(new RegExp(`^bridge refused: message too large \\((at least )?(\\d+) characters, at most ${MAX}\\)$`));
    expect(Number(/(\d+) characters/.exec(text)![1])).toBeGreaterThan(MAX);
    expect(doc.posted).toEqual([]);
    expect(await doc.bridge.invoke("cmd", { n: 1 })).toEqual({ n: 1 });
  });

  test("a message that cannot be prepared (its arguments throw, memory runs out) rejects its call with the text", async () => {
    const doc = loadDocument(echo);
    const outOfMemory = { toJSON() { throw new RangeError("Out of memory"); } };
    expect(await outcome(doc.bridge.invoke("cmd", outOfMemory))).toEqual({ error: "Out of memory" });
    expect(await outcome(doc.bridge.invoke("cmd", { nested: outOfMemory }))).toEqual({ error: "Out of memory" });
    expect(doc.posted).toEqual([]);
  });

  // The page measures a message as JSON.stringify writes it, whatever its shape, without writing
  // it: a bound of exactly its length lets it through, one less refuses it.
  test.each<[string, unknown]>([
    ["escapes, controls, lone and paired surrogates", { t: '"\\\b\f\n\r\t\u0001\u001f\u2028 \ud800 x\udc00 \ud83d\ude00 内容' }],
    ["numbers of every kind", [0, -0, 7, -42, 1.5, -2.25e-7, 1e21, 123456789012, 2 ** 53, 2 ** 60, NaN, Infinity, -Infinity, 0.1 + 0.2]],
    ["left out and null members", { a: undefined, b: () => 1, c: Symbol("s"), d: null, e: [undefined, () => 1, null] }],
    ["toJSON, dates and boxed primitives", { d: new Date(0), n: Object(5), s: Object("x\n"), b: Object(false), j: { toJSON: (k: string) => "key " + k } }],
    ["nested objects and arrays", { a: [[[{ b: { c: [1, { d: "e" }] } }]]], "quoted \"name\"": {}, "": [] }],
    ["typed arrays and buffers nested", { u: new Uint8Array([1, 200, 3]), f: new Float64Array([1.5, NaN, -0]), b: new ArrayBuffer(8), v: new DataView(new ArrayBuffer(2)) }],
    ["a text as the arguments", "text\n"],
    ["a long text with escapes, handed over in parts", { long: ("a\"\u0002".repeat(100000) + "\ud83d\ude00").repeat(4) }],
    ["a long text with a pair where the scan's step ends", { long: "x".repeat(256 * 1024 - 1) + "\ud83d\ude00" + "\u0001".repeat(300000) + "\ud800" }],
    ["a long member name", { ["k\n".repeat(200000)]: [1, 2] }],
    ["a binary payload", new Uint8Array([0, 9, 10, 99, 100, 255]).buffer],
    ["a view into a buffer", new Uint8Array([5, 6, 7, 8]).subarray(1, 3)],
  ])("%s: measured to the character", async (_name, args) => {
    const accepted = loadDocument(echo);
    await accepted.bridge.invoke("cmd", args);
    const length = accepted.posted[0].length;
    const exact = loadDocument(echo, undefined, { maxMessageLength: length });
    await exact.bridge.invoke("cmd", args);
    const withoutToken = (text: string) => {
      const m = JSON.parse(text) as Message;
      delete m[constants.fieldDocument as string];
      return m;
    };
    expect(exact.posted[0].length).toBe(length);
    expect(withoutToken(exact.posted[0])).toEqual(withoutToken(accepted.posted[0]));
    const under = loadDocument(echo, undefined, { maxMessageLength: length - 1 });
    const refused = await outcome(under.bridge.invoke("cmd", args));
    expect((refused as { error: string }).error).toMatch(
      new RegExp(`^bridge refused: message too large \\((at least )?\\d+ characters, at most ${length - 1}\\)$`));
    expect(under.posted).toEqual([]);
  });

  // Shapes whose text is far over the bound are refused without being written out: no text the
  // bridge writes is longer than a small one, and the page gets tasks of its own meanwhile.
  test.each<[string, () => unknown]>([
    ["200 arguments of 1 Mi - 1 characters", () => {
      const text = "a".repeat(1024 * 1024 - 1);
      return Object.fromEntries(Array.from({ length: 200 }, (_, i) => ["a" + i, text]));
    }],
    ["a 48 MiB ArrayBuffer", () => new ArrayBuffer(48 * 1024 * 1024)],
    ["a 40 MiB typed array among the arguments", () => ({ data: new Uint8Array(40 * 1024 * 1024) })],
    ["a text of the bound's length nested deep", () => ({ a: { b: [{ c: "A".repeat(MAX) }] } })],
    ["24 Mi control characters, six characters each as JSON", () => ({ t: "\u0001".repeat(24 * 1024 * 1024) })],
  ])("%s is refused with the same text, nothing large written", async (_name, make) => {
    const written: number[] = [];
    const stringify = JSON.stringify;
    JSON.stringify = ((v: unknown, ...rest: []) => {
      const text = stringify(v, ...rest);
      written.push(text === undefined ? 0 : text.length);
      return text;
    }) as typeof JSON.stringify;
    let doc: ReturnType<typeof loadDocument>;
    try {
      doc = loadDocument(echo);
    } finally {
      JSON.stringify = stringify;
    }
    const refused = await outcome(doc.bridge.invoke("upload_manual", make()));
    expect((refused as { error: string }).error).toMatch(
      new RegExp(`^bridge refused: message too large \\((at least )?\\d+ characters, at most ${MAX}\\)$`));
    expect(Math.max(...written)).toBeLessThan(4096);
    expect(doc.posted).toEqual([]);
  });

  // What the page hands over is what it read, once: a value that changes between two reads (a
  // getter, a Proxy's trap, a toJSON) is read once, as one JSON.stringify reads it, and the
  // text posted is the one counted against the bound.
  test.each<[string, (reads: Map<string, number>, later: string) => unknown]>([
    ["a getter", (reads, later) => ({
      get value() {
        const n = (reads.get("value") ?? 0) + 1;
        reads.set("value", n);
        return n === 1 ? "a" : later;
      },
    })],
    ["a Proxy's traps", (reads, later) => new Proxy({ value: "a", n: [1] }, {
      get(target, name, receiver) {
        const n = (reads.get("get " + String(name)) ?? 0) + 1;
        reads.set("get " + String(name), n);
        return name === "value" && n > 1 ? later : Reflect.get(target, name, receiver);
      },
      ownKeys(target) {
        reads.set("ownKeys", (reads.get("ownKeys") ?? 0) + 1);
        return Reflect.ownKeys(target);
      },
    })],
    ["a toJSON", (reads, later) => ({
      value: {
        toJSON(key: string) {
          const n = (reads.get("toJSON " + key) ?? 0) + 1;
          reads.set("toJSON " + key, n);
          return n === 1 ? "a" : later;
        },
      },
    })],
  ])("%s read once: the value posted is the one measured", async (_name, make) => {
    const reads = new Map<string, number>();
    // Each later read would give 1 Mi control characters: 6 Mi characters as JSON.
    const doc = loadDocument(echo, undefined, { maxMessageLength: 4096 });
    const args = make(reads, "\u0001".repeat(1024 * 1024));
    const got = (await outcome(doc.bridge.invoke("cmd", args))) as { value: { value: string } };
    expect(got.value.value).toBe("a");
    expect(doc.posted).toHaveLength(1);
    expect(doc.posted[0].length).toBeLessThan(4096);
    expect([...reads.values()].every((n) => n === 1)).toBe(true);
    expect(reads.size).toBeGreaterThan(0);
  });

  // A binary payload is copied when the call is made: the page's buffer changed while the
  // message waits to be handed over changes nothing of it.
  test("a binary payload is the bytes of the call's moment, whenever it is handed over", async () => {
    let written = "";
    const largeMessages: LargeMessages = {
      begin: () => 1,
      append: (_handle, text) => {
        written += text;
        return true;
      },
      finish: () => "ticket-b",
    };
    const doc = loadDocument(() => ({ ok: true, value: null }), largeMessages);
    const bytes = new Uint8Array(1024 * 1024);
    const call = doc.bridge.invoke("cmd", bytes.buffer);
    bytes.fill(255);
    await call;
    const message = JSON.parse(written) as Message;
    const sent = message[constants.fieldBytes as string] as number[];
    expect(sent).toHaveLength(bytes.length);
    expect(sent.every((b) => b === 0)).toBe(true);
  });

  // Arrays and objects nest at most as deep as the program reads (the message object being one
  // level): one more is refused with the bridge's text, after reading no deeper than the bound,
  // however deep the value goes; so is a toJSON that gives a new object holding itself.
  test("nesting past the bound is refused with the bridge's text, the value read no deeper than the bound", async () => {
    const depth = constants.maxMessageDepth as number;
    const tooDeep = `bridge refused: message too large (at least ${depth + 1} levels, at most ${depth})`;
    const nested = (levels: number) => {
      let v: unknown = [];
      for (let i = 1; i < levels; i++) v = i % 2 ? { a: v } : [v];
      return v;
    };
    const doc = loadDocument(echo);
    // The arguments are the message's second level.
    expect(await outcome(doc.bridge.invoke("cmd", nested(depth - 1)))).toEqual({ value: nested(depth - 1) });
    expect(await outcome(doc.bridge.invoke("cmd", nested(depth)))).toEqual({ error: tooDeep });
    expect(await outcome(doc.bridge.invoke("cmd", { deep: nested(1_000_000) }))).toEqual({ error: tooDeep });
    // Each level a Proxy that counts its reads: a million levels, of which the walk reads the
    // bound's.
    let reads = 0;
    let proxied: unknown = [];
    for (let i = 0; i < 1_000_000; i++) {
      proxied = new Proxy([proxied], { get: (t, name, r) => { if (name === "0") reads++; return Reflect.get(t, name, r); } });
    }
    expect(await outcome(doc.bridge.invoke("cmd", { deep: proxied }))).toEqual({ error: tooDeep });
    expect(reads).toBeLessThanOrEqual(depth);
    let calls = 0;
    const recursing = (): unknown => ({ toJSON: () => { calls++; return { again: recursing() }; } });
    expect(await outcome(doc.bridge.invoke("cmd", { value: recursing() }))).toEqual({ error: tooDeep });
    expect(calls).toBeLessThanOrEqual(depth);
    // A cycle is still JSON's error, found before the bound.
    const cyclic: Record<string, unknown> = {};
    cyclic.self = { again: cyclic };
    expect(await outcome(doc.bridge.invoke("cmd", cyclic))).toEqual({
      error: "JSON.stringify cannot serialize cyclic structures.",
    });
    expect(doc.posted).toHaveLength(1);
  });

  test("a long walk goes on in tasks of its own: the page's own tasks run before it ends", async () => {
    const doc = loadDocument(echo, undefined, { maxMessageLength: 4 * MAX });
    const args = { zeros: new Array(8 * 1024 * 1024).fill(0) };
    let tasks = 0;
    let ticking = true;
    const tick = () => {
      tasks++;
      if (ticking) setTimeout(tick, 0);
    };
    setTimeout(tick, 0);
    const answered = doc.bridge.invoke("cmd", args).then(() => tasks);
    expect(await answered).toBeGreaterThan(0);
    ticking = false;
  });

  // The module takes a few large messages at once, and the program keeps that many: the others
  // wait in the page for a place, none goes another way, and every call settles.
  test("eight large messages at once: a few at a time to the module, the rest in turn, all settled", async () => {
    const atOnce = constants.largeMessagesAtOnce as number;
    const open = new Set<number>();
    let most = 0;
    let next = 1;
    const texts = new Map<string, string>();
    const writing = new Map<number, string>();
    const largeMessages: LargeMessages = {
      begin: () => {
        if (open.size >= atOnce) return -1; // as the module: no more at once
        const h = next++;
        open.add(h);
        most = Math.max(most, open.size);
        writing.set(h, "");
        return h;
      },
      append: (h, text) => {
        writing.set(h, writing.get(h)! + text);
        return true;
      },
      finish: (h) => {
        open.delete(h);
        texts.set("t" + h, writing.get(h)!);
        return "t" + h;
      },
    };
    // The program answers each stand-in with the length of its text's value.
    const doc = loadDocument((m) => {
      const ticket = m[constants.fieldStaged as string] as string | undefined;
      if (ticket === undefined) return "sent the ordinary way";
      const text = JSON.parse(texts.get(ticket)!) as Message;
      return { ok: true, value: (text[constants.fieldArgs as string] as { value: string }).value.length };
    }, largeMessages);
    const value = (i: number) => String(i).repeat(2 * 1024 * 1024);
    const calls = Array.from({ length: 8 }, (_, i) => outcome(doc.bridge.invoke("test_echo", { value: value(i) })));
    expect(await Promise.all(calls)).toEqual(Array.from({ length: 8 }, (_, i) => ({ value: value(i).length })));
    expect(most).toBeLessThanOrEqual(atOnce);
    expect(doc.posted.every((t) => t.length < 200)).toBe(true);
  });

  test("a large message goes to the module piece by piece and its stand-in names the ticket; failures on the way reject", async () => {
    let written = "";
    let failWith: "false" | "throw" | null = null;
    const largeMessages: LargeMessages = {
      begin: () => 7,
      append: (handle, text) => {
        if (failWith === "throw") throw new RangeError("Out of memory");
        if (failWith === "false") return false;
        expect(handle).toBe(7);
        written += text;
        return true;
      },
      finish: () => "ticket-1",
    };
    const doc = loadDocument((m) => {
      if (m[constants.fieldStaged as string] !== "ticket-1") return "unexpected message";
      const text = JSON.parse(written) as Message;
      return { ok: true, value: (text[constants.fieldArgs as string] as { fileContent: string }).fileContent.length };
    }, largeMessages);
    const fileContent = "\u8861\"\\x".repeat(1024 * 1024) + "\ud83d\ude00";
    expect(await doc.bridge.invoke("upload_manual", { fileContent, title: "t" })).toBe(fileContent.length);
    const standIn = JSON.parse(doc.posted[0]) as Message;
    expect(standIn).toEqual({ [constants.fieldKey as string]: KEY, [constants.fieldStaged as string]: "ticket-1" });

    for (const how of ["false", "throw"] as const) {
      failWith = how;
      const failed = await outcome(doc.bridge.invoke("upload_manual", { fileContent }));
      expect(failed).toEqual({
        error: how === "throw" ? "Out of memory" : "bridge refused: the message could not be handed over",
      });
    }
    expect(doc.posted).toHaveLength(1);
  });

  // A large message goes to the module a part at a time (pieceLength characters a task, here
  // made small), and the parts are the arguments written whole: elements of every kind, holes,
  // and toJSON given the element's index.
  test("a long array among the arguments is handed over in parts that are the array as JSON writes it", async () => {
    let written = "";
    let appends = 0;
    const largeMessages: LargeMessages = {
      begin: () => 1,
      append: (_handle, text) => {
        written += text;
        appends++;
        return true;
      },
      finish: () => "ticket-a",
    };
    const pieceLength = 256 * 1024;
    const doc = loadDocument(() => ({ ok: true, value: null }), largeMessages, { pieceLength });
    const items: unknown[] = Array.from({ length: 200000 }, (_, i) =>
      i % 5 === 0 ? i : i % 5 === 1 ? "t\n" + i : i % 5 === 2 ? { n: [i, null] } : i % 5 === 3 ? undefined : () => i);
    items[70000] = { toJSON: (k: string) => "key " + k };
    items[70001] = new Date(0);
    items[131071] = { toJSON: () => undefined };
    delete items[150000];
    const args = { title: "t", items, after: 1 };
    await doc.bridge.invoke("cmd", args);
    expect(appends).toBeGreaterThan(3);
    const message = JSON.parse(written) as Message;
    expect(message[constants.fieldArgs as string]).toEqual(JSON.parse(JSON.stringify(args)));
    expect((message[constants.fieldArgs as string] as { items: unknown[] }).items[70000]).toBe("key 70000");
    // Measured as written.
    const exact = loadDocument(echo, undefined, { maxMessageLength: written.length });
    expect(await outcome(exact.bridge.invoke("cmd", args))).toEqual({ value: JSON.parse(JSON.stringify(args)) });
    const under = loadDocument(echo, undefined, { maxMessageLength: written.length - 1 });
    expect(await outcome(under.bridge.invoke("cmd", args))).toHaveProperty("error");
  });

  test("a large answer settles its call only with the document's token, once; the reply after it is ignored", async () => {
    const doc = loadDocument(() => undefined);
    const call = outcome(doc.bridge.invoke("fetch_everything", {}));
    const message = JSON.parse(doc.posted[0]) as Message;
    const id = message[constants.fieldCall as string];
    const token = message[constants.fieldDocument as string] as string;
    // A page script knows the call numbers, not the token.
    for (const forged of [undefined, "", "0".repeat(32), token.toUpperCase(), { toString: () => token }]) {
      expect(doc.settleLarge(id, forged, { ok: true, value: "forged" })).toBe(false);
    }
    expect(doc.settleLarge(String(id), token, { ok: true, value: "forged" })).toBe(false);
    expect(doc.settleLarge(id, token, { ok: true, value: "large" })).toBe(true);
    expect(doc.settleLarge(id, token, { ok: true, value: "again" })).toBe(false);
    doc.later[0]({ ok: false, error: "answered through the module" });
    expect(await call).toEqual({ value: "large" });
  });

  test("a callback runs only for the program, with the document's token; a page script's loop over the ids runs none", async () => {
    const doc = loadDocument(echo);
    const fired = vi.fn();
    const ids = [doc.bridge.transformCallback((p) => fired("a", p)), doc.bridge.transformCallback((p) => fired("once", p), true)];
    await doc.bridge.invoke("cmd", {});
    const token = (JSON.parse(doc.posted[0]) as Message)[constants.fieldDocument as string];
    for (let id = 0; id <= 8; id++) {
      doc.run(id, { url: "kavro://forged" });
      doc.run(id, undefined, { url: "kavro://forged" });
      doc.run(id, "f".repeat(32), { url: "kavro://forged" });
    }
    expect(fired).not.toHaveBeenCalled();
    doc.run(ids[0], token, ["kavro://oauth-callback?code=c&state=s"]);
    doc.run(ids[1], token, 1);
    doc.run(ids[1], token, 2);
    expect(fired.mock.calls).toEqual([["a", ["kavro://oauth-callback?code=c&state=s"]], ["once", 1]]);
    doc.bridge.unregisterCallback(ids[0]);
    doc.run(ids[0], token, "after");
    expect(fired).toHaveBeenCalledTimes(2);
  });

  test("after a reload the new document has a token of its own: an answer meant for the old one settles none of its calls", async () => {
    const hold: Reply = () => undefined;
    const before = loadDocument(hold);
    void before.bridge.invoke("cmd", {});
    const old = JSON.parse(before.posted[0]) as Message;
    const after = loadDocument(hold);
    void after.bridge.invoke("cmd", {});
    const fresh = JSON.parse(after.posted[0]) as Message;
    const token = constants.fieldDocument as string;
    const call = constants.fieldCall as string;
    expect(fresh[call]).toBe(old[call]);
    expect(fresh[token]).not.toBe(old[token]);
    expect(after.settleLarge(fresh[call], old[token], { ok: true, value: 1 })).toBe(false);
    expect(after.settleLarge(fresh[call], fresh[token], { ok: true, value: 1 })).toBe(true);
  });

  test("the script is loaded once per document and its object cannot be replaced", () => {
    const doc = loadDocument(echo);
    const first = doc.bridge;
    new Function("window", "KAVRO_BRIDGE_CONSTANTS", bridgeSource)(doc.win, { ...constants, key: "other" });
    expect(doc.win[constants.bridgeGlobal as string]).toBe(first);
    expect(() => { "use strict"; (doc.win as Record<string, unknown>)[constants.bridgeGlobal as string] = {}; }).toThrow();
    expect(Object.isFrozen(first)).toBe(true);
  });
});
