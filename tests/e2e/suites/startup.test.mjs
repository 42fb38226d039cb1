// Start-up and the end of the process.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { invoke, launch, makeProfile, runDirect, waitFor, waitForBridge } from "../lib/harness.mjs";

describe("start-up", () => {
  test("a context that fails to build ends with 101 and its line, before any check", async () => {
    const profile = makeProfile("ctx-fail");
    try {
      const r = await runDirect({ profile, env: { KAVRO_TEST_CONTEXT_FAILURE: "1" } });
      assert.equal(r.code, 101);
      assert.match(r.stderr, /The generated application context failed during creation/);
      // Nothing ran after it: no scheme registration, no instance lock.
      assert.equal(fs.existsSync(path.join(profile.dirs.data, "applications")), false);
      assert.deepEqual(fs.readdirSync(profile.dirs.runtime), []);
    } finally {
      profile.cleanup();
    }
  });

  test("a scheme registration that fails ends the setup with 101", async () => {
    const profile = makeProfile("setup-fail");
    try {
      // A file where the applications folder must go.
      fs.writeFileSync(path.join(profile.dirs.data, "applications"), "not a folder");
      const r = await runDirect({ profile });
      assert.equal(r.code, 101);
      assert.match(r.stderr, /Failed to setup app: error encountered during setup hook: cannot create .*applications/);
    } finally {
      profile.cleanup();
    }
  });

  test("the start registers the kavro scheme for the user", async () => {
    const app = await launch();
    try {
      await waitForBridge(app.driver);
      const entry = fs.readFileSync(
        path.join(app.profile.dirs.data, "applications", fs.readdirSync(path.join(app.profile.dirs.data, "applications"))[0]),
        "utf8",
      );
      assert.match(entry, /^MimeType=x-scheme-handler\/kavro;$/m);
      assert.match(entry, /^Exec=".*kavro" %u$/m);
      const list = fs.readFileSync(path.join(app.profile.dirs.config, "mimeapps.list"), "utf8");
      assert.match(list, /\[Default Applications\]\nx-scheme-handler\/kavro=.+\.desktop;/);
    } finally {
      await app.stop();
    }
  });

  test("closing the window ends the process with 0 promptly while a task still waits", async () => {
    const app = await launch();
    try {
      await waitForBridge(app.driver);
      // A task that would wait for ten minutes.
      await app.driver.executeScript("window.__KAVRO__.invoke('test_sleep', { ms: 600000 }); return true;");
      assert.deepEqual(await invoke(app.driver, "test_echo", { value: "x" }), { ok: true, value: "x" });
      await app.driver.close().catch(() => {});
      const code = await waitFor(() => {
        const c = app.exitCode();
        return c === null ? null : { c };
      }, 10000, "the program to end");
      assert.equal(code.c, 0);
    } finally {
      await app.stop();
    }
  });
});
