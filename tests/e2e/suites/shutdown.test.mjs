// The end of the program while fetches are slow: closing the window while the backend takes
// its time over a plain and a paged fetch ends the program at once with exit status 0, and
// nothing in its error output says a task or a sanitizer tripped on the way out.
import assert from "node:assert/strict";
import test from "node:test";

import { admin, backend, saveUser } from "../lib/backend.mjs";
import { launch, makeProfile, waitFor, waitForBridge } from "../lib/harness.mjs";

// Far longer than the wait for the program to end below: the answers never come in time.
const SLOW_MS = 60000;

test("closing the window during slow fetches ends the program with exit 0",
  { skip: !backend && "no local backend" }, async () => {
    await admin("POST", "reset");
    for (const path of ["/rest/v1/projects", "/rest/v1/ops_records"]) {
      await admin("POST", "faults", { path, delay_ms: SLOW_MS });
    }
    const profile = makeProfile("shutdown", { SUPABASE_URL: backend.http });
    saveUser(profile);
    const app = await launch({ profile });
    let ended = false;
    try {
      await waitForBridge(app.driver);
      await app.driver.executeScript(
        `window.__kavroSettled = 0;
         for (const [cmd, args] of arguments[0]) {
           window.__KAVRO__.invoke(cmd, args).then(() => window.__kavroSettled++, () => window.__kavroSettled++);
         }`,
        [["feishu_fetch_projects", {}], ["feishu_fetch_ops_records", { projectId: "shutdown-project" }]]);
      await waitFor(async () => (await admin("GET", "log")).filter((e) => e.fault !== undefined).length >= 2,
        30000, "both slow fetches to reach the backend");
      assert.equal(await app.driver.executeScript("return window.__kavroSettled;"), 0, "a slow fetch was answered");

      await app.driver.close().catch(() => {});
      await waitFor(() => app.exitCode() !== null, 20000, "the program to end after the window closed");
      ended = true;
      assert.equal(app.exitCode(), 0, `exit ${app.exitCode()}; stderr:\n${app.stderr().slice(-4000)}`);
      assert.doesNotMatch(app.stderr(), /task ended with an exception|AddressSanitizer|runtime error:/);
    } finally {
      await app.stop();
      await admin("DELETE", "faults");
      if (!ended) assert.fail(`the program did not end; stderr:\n${app.stderr().slice(-4000)}`);
    }
  });
