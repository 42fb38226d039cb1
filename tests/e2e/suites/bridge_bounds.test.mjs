// The bridge's bounds in the real window: what a message costs the program is bounded by its
// length whatever it holds, the page measures every shape before it writes it out and refuses
// one over the bound without holding its own drawing, and every call settles however many
// large messages come at once.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe, test } from "node:test";

import { launch, makeProfile, waitForBridge } from "../lib/harness.mjs";
import { programPid } from "../lib/process.mjs";

const occurrences = (whole, text) => whole.split(text).length - 1;
const MiB = 1024 * 1024;
const TOO_LARGE = /^bridge refused: message too large \((?:at least )?\d+ (?:characters|values), at most \d+\)$/;
const TOO_DEEP = "bridge refused: message too large (at least 128 levels, at most 127)";
// The most a message may cost the program: four times the longest message's JSON, and 200 MB.
const BOUND_MB = (4 * 96 * MiB) / MiB + 200;

// The page's side of a measurement: a call of `command` with the arguments `makeSource` makes runs while
// the page's tasks are timed (the longest gap between two timer tasks: what a frame waits for) and
// small immediate calls go to the program one after the other. An echo's time is counted without
// the page's own gaps within it, so that what is left is the program's. Gives the call's outcome,
// how often it settled, and the figures.
const measured = (command, makeSource) => `
  const done = arguments[0];
  const api = window.__KAVRO__;
  const args = (${makeSource})();
  const ticks = [];
  let running = true;
  const tick = () => { ticks.push(performance.now()); if (running) setTimeout(tick, 0); };
  tick();
  const echoes = [];
  (async () => {
    let i = 0;
    while (running) {
      const start = performance.now();
      const value = 'echo ' + i++;
      const got = await api.invoke('test_echo', { value });
      echoes.push({ start, end: performance.now(), ok: got === value });
      await new Promise((r) => setTimeout(r, 10));
    }
  })();
  (async () => {
    await new Promise((r) => setTimeout(r, 100));
    let settled = 0;
    const got = await api.invoke(${JSON.stringify(command)}, args).then((v) => { settled++; return { value: typeof v === 'string' ? v.slice(0, 200) : v }; },
                                  (e) => { settled++; return { error: String(e) }; });
    // Long enough for a second settle, and for echoes after it.
    await new Promise((r) => setTimeout(r, 600));
    running = false;
    await new Promise((r) => setTimeout(r, 50));
    const gaps = [];
    for (let k = 1; k < ticks.length; k++) if (ticks[k] - ticks[k - 1] > 20) gaps.push([ticks[k - 1], ticks[k]]);
    const within = (s, e) => gaps.reduce((sum, [a, b]) => sum + Math.max(0, Math.min(b, e) - Math.max(a, s)), 0);
    const echoMs = echoes.map((x) => x.end - x.start - within(x.start, x.end));
    return {
      got, settled,
      longestGapMs: Math.max(0, ...gaps.map(([a, b]) => b - a)),
      slowestEchoMs: Math.max(0, ...echoMs),
      echoes: echoes.length, echoesOk: echoes.every((x) => x.ok),
    };
  })().then(done, (e) => done({ failed: String(e) }));`;

/** The program's peak resident size (MB) since `resetPeak`. */
const peakMB = (pid) => Number(/VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))[1]) / 1024;
const resetPeak = (pid) => fs.writeFileSync(`/proc/${pid}/clear_refs`, "5");

describe("bridge bounds", () => {
  let app;
  let pid;
  before(async () => {
    app = await launch({ profile: makeProfile("bridge-bounds") });
    await waitForBridge(app.driver);
    await app.driver.manage().setTimeouts({ script: 240000 });
    pid = programPid(app.profile);
  });
  after(async () => {
    await app?.stop();
  });

  // Each shape's JSON is over the bound; the page finds so without handing it over.
  test("20 Mi small objects, 200 long arguments, a 48 MiB ArrayBuffer, 512 MiB nested, 24 Mi control characters: refused with the same text, the page drawing meanwhile", async (t) => {
    const shapes = {
      // First, before the others leave the page's heap to collect.
      "20 Mi small objects": "() => ({ value: Array.from({ length: 20 * 1048576 }, (_, i) => ({ a: i })) })",
      "200 arguments of 1 Mi - 1 characters":
        "() => { const s = 'a'.repeat(1048575); const a = {}; for (let i = 0; i < 200; i++) a['a' + i] = s; return a; }",
      "a 48 MiB ArrayBuffer": "() => new ArrayBuffer(48 * 1048576)",
      "512 MiB in a nested object": "() => ({ value: { nested: ['A'.repeat(512 * 1048576)] } })",
      "24 Mi control characters": "() => ({ value: '\\u0001'.repeat(24 * 1048576) })",
    };
    for (const [name, make] of Object.entries(shapes)) {
      const r = await app.driver.executeAsyncScript(measured("test_echo", make));
      assert.equal(r.failed, undefined, r.failed);
      t.diagnostic(`${name}: ${r.got.error}; the page's longest gap ${r.longestGapMs.toFixed(0)} ms`);
      assert.equal(r.settled, 1, name);
      assert.match(r.got.error ?? "", TOO_LARGE, name);
      // Loose: the machine is busy. Written out whole, these held the page for seconds.
      assert.ok(r.longestGapMs < 1000, `${name}: the page was held for ${r.longestGapMs.toFixed(0)} ms`);
    }
  });

  // 80 Mi characters of JSON each, under the length bound: the program reads the first no
  // further than its bound on values, the second as bytes.
  test("40 Mi zeros among save_ai_config's arguments, and a 40 MiB ArrayBuffer: each settled once, the program's peak within 4x the JSON + 200 MB, its main thread free", async (t) => {
    const shapes = [
      { name: "40 Mi zeros", json: 2 * 40 * MiB, refused: true,
        make: "() => ({ config: { endpoint: 'http://127.0.0.1:1', apiKey: 'k', model: 'm' }, extra: new Array(40 * 1048576).fill(0) })" },
      { name: "a 40 MiB ArrayBuffer", json: 2 * 40 * MiB, refused: false,
        make: "() => new ArrayBuffer(40 * 1048576)" },
    ];
    for (const shape of shapes) {
      resetPeak(pid);
      const r = await app.driver.executeAsyncScript(measured("save_ai_config", shape.make));
      assert.equal(r.failed, undefined, r.failed);
      const peak = peakMB(pid);
      const bound = (4 * shape.json) / MiB + 200;
      t.diagnostic(`${shape.name}: ${JSON.stringify(r.got)}; the program's peak ${peak.toFixed(0)} MB (bound ${bound.toFixed(0)} MB); ` +
        `slowest echo ${r.slowestEchoMs.toFixed(0)} ms of ${r.echoes}; the page's longest gap ${r.longestGapMs.toFixed(0)} ms`);
      assert.equal(r.settled, 1, shape.name);
      // Refused by the bound on values, or read (as bytes) and refused by the command.
      if (shape.refused) assert.match(r.got.error ?? "", TOO_LARGE, shape.name);
      else assert.match(r.got.error ?? "", /^invalid args/, shape.name);
      assert.ok(peak <= bound, `${shape.name}: the program's peak is ${peak.toFixed(0)} MB`);
      assert.ok(r.echoesOk && r.echoes > 0, shape.name);
      // Loose: the machine is busy. Without the bounds the program held its main thread for seconds.
      assert.ok(r.slowestEchoMs < 1000, `${shape.name}: an echo took ${r.slowestEchoMs.toFixed(0)} ms`);
    }
  });

  // A value that gives a short text when first read and 95 Mi control characters (570 Mi
  // characters as JSON) afterwards: the page reads it once, as it writes it, so the message is
  // the short one.
  test("a getter, a Proxy and a toJSON that change after their first read: the message is what was read, the program's peak within the bound", async (t) => {
    const later = "'\\u0001'.repeat(95 * 1048576)";
    const shapes = {
      "a getter": `() => { let reads = 0; return { get value() { return ++reads === 1 ? 'a' : ${later}; } }; }`,
      "a Proxy's get trap": `() => { let reads = 0; return new Proxy({ value: 'a' }, { get(t, k, r) {
        return k === 'value' && ++reads > 1 ? ${later} : Reflect.get(t, k, r); } }); }`,
      "a toJSON": `() => { let reads = 0; return { value: { toJSON() { return ++reads === 1 ? 'a' : ${later}; } } }; }`,
    };
    for (const [name, make] of Object.entries(shapes)) {
      resetPeak(pid);
      const r = await app.driver.executeAsyncScript(measured("test_echo", make));
      assert.equal(r.failed, undefined, r.failed);
      const peak = peakMB(pid);
      t.diagnostic(`${name}: ${JSON.stringify(r.got).slice(0, 120)}; the program's peak ${peak.toFixed(0)} MB; ` +
        `the page's longest gap ${r.longestGapMs.toFixed(0)} ms`);
      assert.equal(r.settled, 1, name);
      assert.deepEqual(r.got, { value: "a" }, name);
      assert.ok(peak <= BOUND_MB, `${name}: the program's peak is ${peak.toFixed(0)} MB`);
    }
  });

  // Nesting is bounded in the page as in the program, and found in time linear in what was
  // read: a million levels, and a toJSON that gives a new object holding itself each time.
  test("a value a million levels deep and a recursing toJSON: refused with the bridge's text, the page drawing meanwhile", async (t) => {
    const shapes = {
      "a million levels": "() => { let v = []; for (let i = 0; i < 1e6; i++) v = i % 2 ? [v] : { v }; return { value: v }; }",
      "a recursing toJSON": "() => { const again = () => ({ toJSON: () => ({ again: again() }) }); return { value: again() }; }",
    };
    for (const [name, make] of Object.entries(shapes)) {
      const r = await app.driver.executeAsyncScript(measured("test_echo", make));
      assert.equal(r.failed, undefined, r.failed);
      t.diagnostic(`${name}: ${JSON.stringify(r.got)}; the page's longest gap ${r.longestGapMs.toFixed(0)} ms; ` +
        `slowest echo ${r.slowestEchoMs.toFixed(0)} ms of ${r.echoes}`);
      assert.equal(r.settled, 1, name);
      assert.deepEqual(r.got, { error: TOO_DEEP }, name);
      assert.ok(r.echoesOk && r.echoes > 0, name);
    }
  });

  // The page's texts come to the program as JSON.stringify writes them: a lone surrogate as its
  // escape, which the program reads as U+FFFD, whichever way the message came; so it is
  // stored, and read back. (The large way's padding is an argument the command does not read:
  // the saved settings stay small.)
  test("a lone surrogate, the ordinary way and the large way: read and stored as U+FFFD", async () => {
    const staged = occurrences(app.stdout(), "[kavro] test: large message read on a worker");
    const r = await app.driver.executeAsyncScript(`
      const done = arguments[0];
      const api = window.__KAVRO__;
      const long = 'x'.repeat(1048576);
      const out = {};
      (async () => {
        for (const [way, pad] of [['ordinary', ''], ['large', long]]) {
          const echoed = await api.invoke('test_echo', { value: pad + '\\ud83d|\\ude00|\\ud800\\ud83d\\ude00' });
          out[way + ' echo'] = echoed === pad + '\\ufffd|\\ufffd|\\ufffd\\ud83d\\ude00';
          await api.invoke('save_ai_config', { endpoint: 'http://127.0.0.1:1/', apiKey: 'k\\udc00', model: 'm\\ud800', padding: pad });
          const saved = await api.invoke('load_ai_config', {});
          out[way + ' stored'] = saved.model === 'm\\ufffd' && JSON.stringify(saved).includes('k\\ufffd');
        }
      })().then(() => done(out), (e) => done({ failed: String(e) }));`);
    assert.deepEqual(r, { "ordinary echo": true, "ordinary stored": true, "large echo": true, "large stored": true });
    assert.equal(occurrences(app.stdout(), "[kavro] test: large message read on a worker") - staged, 2);
  });

  test("eight large messages at once: all go through the module in turn and settle once with their value", async () => {
    const staged = occurrences(app.stdout(), "[kavro] test: large message read on a worker");
    const r = await app.driver.executeAsyncScript(`
      const done = arguments[0];
      const api = window.__KAVRO__;
      const values = Array.from({ length: 8 }, (_, i) => String(i) + '衡'.repeat(2 * 1048576));
      let settled = 0;
      Promise.all(values.map((value) => api.invoke('test_echo', { value })
        .then((v) => { settled++; return v === value; }, (e) => { settled++; return String(e); })))
        .then(async (got) => { await new Promise((r) => setTimeout(r, 500)); done({ got, settled }); },
              (e) => done({ failed: String(e) }));`);
    assert.deepEqual(r, { got: Array(8).fill(true), settled: 8 });
    assert.equal(occurrences(app.stdout(), "[kavro] test: large message read on a worker") - staged, 8);
    assert.equal(occurrences(app.stdout(), "[kavro] test: large ordinary message read on a worker"), 0);
  });
});
