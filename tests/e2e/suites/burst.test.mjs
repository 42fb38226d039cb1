// Bursts of backend calls from the page: thousands of calls in flight at once, each answered
// by a worker thread through the main loop. Every call must be settled exactly once with the
// backend's rows, and the program must live through every round.
import assert from "node:assert/strict";
import test from "node:test";

import { admin, backend, saveUser } from "../lib/backend.mjs";
import { launch, makeProfile, waitForBridge } from "../lib/harness.mjs";

// Rounds of calls in flight at once (KAVRO_BURST_ROUNDS runs more, the sizes repeating).
const ROUNDS = Number(process.env.KAVRO_BURST_ROUNDS ?? 3);
const BURSTS = [2000, 1000, 500];

test("bursts of backend calls: each answered once, the program alive",
  { skip: !backend && "no local backend", timeout: 20 * 60 * 1000 }, async () => {
    await admin("POST", "reset");
    const profile = makeProfile("burst", { SUPABASE_URL: backend.http });
    saveUser(profile);
    const app = await launch({ profile });
    await app.driver.manage().setTimeouts({ script: 600000 });
    try {
      await waitForBridge(app.driver);
      const save = await app.driver.executeAsyncScript(
        `const done = arguments[0];
         window.__KAVRO__.invoke('feishu_save_nickname_map', { nickname: '阿强', realName: '王强' })
           .then(() => done('ok'), (e) => done('error ' + e));`);
      assert.equal(save, "ok");

      for (let round = 0; round < ROUNDS; round++) {
        const count = BURSTS[round % BURSTS.length];
        const started = Date.now();
        let out;
        try {
          out = await app.driver.executeAsyncScript(
            `const [count, done] = arguments;
             const out = { settled: 0, ok: 0, rejected: 0, twice: 0, wrong: 0, firstError: null };
             let left = count;
             for (let i = 0; i < count; i++) {
               let seen = false;
               const settle = (ok, v) => {
                 if (seen) { out.twice++; return; }
                 seen = true; out.settled++;
                 if (ok) {
                   out.ok++;
                   if (!Array.isArray(v) || !v.some((m) => m.nickname === '阿强' && m.real_name === '王强')) out.wrong++;
                 } else {
                   out.rejected++;
                   if (out.firstError === null) out.firstError = String(v);
                 }
                 if (--left === 0) setTimeout(() => done(out), 50);
               };
               window.__KAVRO__.invoke('feishu_fetch_nickname_maps', {}).then((v) => settle(true, v), (e) => settle(false, e));
             }`,
            count);
        } catch (e) {
          await new Promise((r) => setTimeout(r, 2000));
          throw new Error(`round ${round} (${count} calls) failed (${e.name}); program exit ${app.exitCode()}; ` +
            `its stderr ends:\n${app.stderr().slice(-6000)}`);
        }
        assert.equal(out.settled, count, `round ${round}: not every call was settled`);
        assert.equal(out.twice, 0, `round ${round}: a call was settled twice`);
        assert.equal(out.rejected, 0, `round ${round}: ${out.rejected} calls failed, the first: ${out.firstError}`);
        assert.equal(out.wrong, 0, `round ${round}: a reply without the saved map`);
        assert.equal(app.exitCode(), null, `round ${round}: the program ended: ${app.stderr().slice(-2000)}`);
        console.log(`round ${round}: ${count} calls settled once in ${Math.round((Date.now() - started) / 1000)} s`);
      }

      const alive = await app.driver.executeAsyncScript(
        `const done = arguments[0]; window.__KAVRO__.invoke('test_echo', { value: 'alive' }).then(done, (e) => done('error ' + e));`);
      assert.equal(alive, "alive");
      assert.equal(app.exitCode(), null);
    } finally {
      await app.stop();
    }
  });
