// A garbage run through the real window's bridge: every program command with arguments of
// the wrong types, huge texts, deep nesting, NUL characters and lone surrogates, plus names
// that are no command. Every call must be settled exactly once, and the program must still
// answer at the end.
import assert from "node:assert/strict";
import test from "node:test";

import { admin, backend, saveUser } from "../lib/backend.mjs";
import { launch, makeProfile, waitFor, waitForBridge } from "../lib/harness.mjs";
import { commandArgs } from "../lib/nativeTypes.mjs";
import { installNotingBrowser } from "../lib/notingbrowser.mjs";

// The program's commands with their argument keys (the keys the page sends), as the native
// command table declares them: read from the page types generated from it, so a new command is
// in this run without a change here.
const COMMANDS = Object.fromEntries(Object.entries(commandArgs()).map(([cmd, args]) => [cmd, args.map(([key]) => key)]));

// Values given to every key of a command, as page code (built in the page, so that a huge
// text never crosses the driver).
const VALUES = [
  "5", "-1", "1.5", "true", "false", "null", "[]", "{}", "''", "' '", "'\\u0000'", "'a\\u0000b'",
  "18446744073709551616", "-9223372036854775809", "4294967296", "-0", "1e308", "[1, 'a', null]",
  "{ nested: { deeper: [] } }", "'\\ud800'", "'\\udfff x'", "'内容\\u2028'", "'\\uFFFF'",
  "Array.from({ length: 1000 }, (_, i) => i)",
];
const NESTED = (depth) => `(() => { let v = []; for (let i = 0; i < ${depth}; i++) v = [v]; return v; })()`;
const DEEP = [NESTED(100), NESTED(126), NESTED(1000), NESTED(5000)];
const HUGE = "'x'.repeat(10 * 1024 * 1024)";

function argsOf(keys, valueCode) {
  return `(() => { const v = ${valueCode}; const o = {}; for (const k of ${JSON.stringify(keys)}) o[k] = v; return o; })()`;
}

test("garbage through the bridge: every call answered once, the program alive",
  { skip: !backend && "no local backend", timeout: 15 * 60 * 1000 }, async () => {
    await admin("POST", "reset");
    const profile = makeProfile("garbage", { SUPABASE_URL: backend.http });
    saveUser(profile);
    // feishu_login_start opens the system browser: one that only notes the URL.
    installNotingBrowser(profile);
    const app = await launch({ profile });
    await app.driver.manage().setTimeouts({ script: 300000 });
    try {
      await waitForBridge(app.driver);
      // Each entry: [command name as page code, args as page code]; `undefined` args: none.
      const calls = [];
      for (const [cmd, keys] of Object.entries(COMMANDS)) {
        const name = JSON.stringify(cmd);
        calls.push([name, "undefined"], [name, "null"], [name, "{}"], [name, "[1, 2]"], [name, "'text'"]);
        for (const v of [...VALUES, ...DEEP]) calls.push([name, argsOf(keys.length ? keys : ["extra"], v)]);
        calls.push([name, argsOf(keys.length ? keys : ["extra"], HUGE)]);
      }
      for (const name of ["''", "'no_such_command'", "'plugin:'", "'plugin:nope|nope'", "'x'.repeat(1 << 20)",
        "'feishu_fetch_projects\\u0000'", "'\\ud800'"]) {
        calls.push([name, "{}"]);
      }

      // Batches in the page: each call counts its settlements; a second one is a fault.
      const batch = 16;
      const totals = { calls: 0, settled: 0, ok: 0, rejected: 0, twice: 0, nonText: 0 };
      for (let i = 0; i < calls.length; i += batch) {
        const part = calls.slice(i, i + batch);
        const huge = part.some(([, a]) => a.includes("repeat(10"));
        const group = huge ? part.map((c) => [c]) : [part];
        for (const g of group) {
          const source = `const done = arguments[arguments.length - 1];
            const out = { settled: 0, ok: 0, rejected: 0, twice: 0, nonText: 0 };
            const calls = [${g.map(([n, a]) => `[${n}, ${a}]`).join(",")}];
            let left = calls.length;
            // Once all are settled, one call on the worker pool and one on the main thread more:
            // a second answer to an earlier call would have come by the time both are back.
            const marker = () => Promise.allSettled([
              window.__KAVRO__.invoke('test_sleep', { ms: 0 }),
              window.__KAVRO__.invoke('test_echo', { value: 'marker' }),
            ]).then(() => done(out));
            for (const [cmd, args] of calls) {
              let seen = false;
              const settle = (ok, e) => {
                if (seen) { out.twice++; return; }
                seen = true; out.settled++;
                if (ok) out.ok++; else { out.rejected++; if (typeof e !== 'string') out.nonText++; }
                if (--left === 0) marker();
              };
              let p;
              try { p = window.__KAVRO__.invoke(cmd, args); } catch (e) { settle(false, String(e)); continue; }
              p.then(() => settle(true), (e) => settle(false, e));
            }`;
          let out;
          try {
            out = await app.driver.executeAsyncScript(source);
          } catch (e) {
            // The session is gone when the program is: say what it printed last, once it ended.
            await waitFor(() => app.exitCode() !== null, 10000, "the program to end").catch(() => {});
            throw new Error(`garbage call failed (${e.name}) during ${JSON.stringify(g.map(([n, a]) => [n, a.slice(0, 80)]))}; ` +
              `program exit ${app.exitCode()}; its stderr ends:\n${app.stderr().slice(-6000)}`);
          }
          totals.calls += g.length;
          for (const k of ["settled", "ok", "rejected", "twice", "nonText"]) totals[k] += out[k];
          assert.equal(out.settled, g.length, `a call of ${JSON.stringify(g.map(([n]) => n))} was not settled`);
          assert.equal(out.twice, 0, "a call was settled twice");
          assert.equal(app.exitCode(), null, `the program ended during ${JSON.stringify(g.map(([n, a]) => [n, a.slice(0, 80)]))}: ${app.stderr().slice(-2000)}`);
        }
      }
      assert.equal(totals.nonText, 0, "a rejection that is not an error text");

      const alive = await app.driver.executeAsyncScript(
        `const done = arguments[0]; window.__KAVRO__.invoke('test_echo', { value: 'alive' }).then(done, (e) => done('error ' + e));`);
      assert.equal(alive, "alive");
      assert.equal(app.exitCode(), null);
      console.log(`garbage run: ${totals.calls} calls, ${totals.settled} settled once, ${totals.ok} resolved, ${totals.rejected} rejected`);
    } finally {
      await app.stop();
    }
  });
