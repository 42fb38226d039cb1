import assert from "node:assert/strict";
import test from "node:test";
import { admin, backend, saveUser } from "../lib/backend.mjs";
import { launch, makeProfile, waitForBridge } from "../lib/harness.mjs";
test("repro", { timeout: 15 * 60 * 1000 }, async () => {
  const profile = makeProfile("repro", { SUPABASE_URL: backend.http });
  saveUser(profile);
  const app = await launch({ profile });
  await app.driver.manage().setTimeouts({ script: 300000 });
  try {
    await waitForBridge(app.driver);
    for (let i = 0; i < Number(process.env.N ?? 10); i++) {
      const cmd = process.env.CMD ?? "feishu_create_op_record";
      const out = await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
        const v = 'x'.repeat(10 * 1024 * 1024); const o = {};
        for (const k of ["projectId", "unitId", "description", "handling", "status", "category", "reporter", "handler", "submittedAt", "conversationId"]) o[k] = v;
        window.__KAVRO__.invoke(${JSON.stringify(cmd)}, o).then((r) => done('ok ' + String(r).length), (e) => done('err ' + String(e).length + ' ' + String(e).slice(0, 200)));`);
      console.log(i, out, app.exitCode());
    }
  } catch (e) { console.log("FAIL", e.name, app.exitCode(), app.stderr().slice(-3000)); throw e; }
  finally { await app.stop(); }
});
