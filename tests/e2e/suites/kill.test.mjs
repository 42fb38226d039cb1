// kill -9 at random moments while the program saves its local files over and over: the AI
// settings (save_ai_config) and the signed-in user (the sign-in exchange). After every kill
// each file holds either its old or its new content, whole, and the program starts again and
// reads it; the next start removes the temporary files the killed ones left, before any save.
//
// KAVRO_E2E_KILLS sets the number of kills of the AI settings (default 18; the long run is
// KAVRO_E2E_KILLS=1000); the saved user gets a third of that, at least 6.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import test from "node:test";

import { IDENTIFIER, admin, backend, invokeJson as invoke } from "../lib/backend.mjs";
import { launch, makeProfile, sleep, waitFor, waitForBridge } from "../lib/harness.mjs";
import { installNotingBrowser } from "../lib/notingbrowser.mjs";
import { killProgram } from "../lib/process.mjs";
import { signInEnv } from "../lib/testbrowser.mjs";

const KILLS = Number(process.env.KAVRO_E2E_KILLS ?? 18);
const USER_KILLS = Math.max(6, Math.floor(KILLS / 3));

// A seeded generator, so that a failing run can be repeated (KAVRO_E2E_SEED).
let seed = Number(process.env.KAVRO_E2E_SEED ?? 20261216);
function random() {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
}

function dataDir(profile) {
  return path.join(profile.dirs.data, IDENTIFIER);
}

/** The temporary files of saves in the data folder, and of the key's creation (the first save
 *  seals the API key) in the secret store's folder. */
function tempFiles(profile) {
  const inFolder = (dir, shape) => {
    try {
      return fs.readdirSync(dir).filter((n) => shape.test(n));
    } catch {
      return [];
    }
  };
  return [
    ...inFolder(dataDir(profile), /\.tmp-/),
    ...inFolder(path.join(profile.dirs.config, IDENTIFIER, "secret-store"), /^master\.key\.new-/),
  ];
}

async function start(profile) {
  fs.rmSync(profile.exitFile, { force: true });
  const app = await launch({ profile, keepProfile: true });
  await waitForBridge(app.driver);
  // The page runs only after the single instance's start, where what killed saves left goes.
  assert.deepEqual(tempFiles(profile), [], "the start left the killed saves' temporary files");
  return app;
}

async function killAndWait(app) {
  assert.ok(killProgram(app.profile), "the program was not found to kill");
  await waitFor(() => app.exitCode() !== null, 20000, "the killed program's exit");
  assert.equal(app.exitCode(), 137, "the program did not end by the kill");
  await app.stop();
}

test("kill -9 during repeated saves of the AI settings and of the signed-in user",
  { skip: !backend && "no local backend", timeout: 20 * 60 * 1000 }, async () => {
    await admin("POST", "reset");
    const profile = makeProfile("kill", signInEnv(backend));
    // The suite makes the sign-in codes itself: the browser only notes the URL (its state).
    const opened = installNotingBrowser(profile);
    const file = path.join(profile.dirs.data, IDENTIFIER, "ai_config.json");
    const userFile = path.join(profile.dirs.data, IDENTIFIER, "feishu_user.json");
    let lastDone = -1; // the highest save known to have finished before a kill
    let leftovers = 0;
    let app;
    try {
      // ---- the AI settings ----
      for (let k = 0; k < KILLS; k++) {
        app = await start(profile);
        // The file on disk is an earlier save, whole: the old or the new content.
        const loaded = await invoke(app.driver, "load_ai_config", {});
        assert.ok(loaded.ok, `kill ${k}: the settings do not load: ${loaded.error}`);
        if (k > 0 && !(lastDone === -1 && !fs.existsSync(file))) {
          const m = /^m-(\d+)$/.exec(loaded.value.model);
          assert.ok(m, `kill ${k}: unexpected model ${loaded.value.model}`);
          const n = Number(m[1]);
          assert.ok(n >= lastDone, `kill ${k}: save ${n} is older than the finished save ${lastDone}`);
          assert.equal(loaded.value.api_key, `sk-kill-${n}`, `kill ${k}: key and model of different saves`);
          assert.equal(loaded.value.endpoint, `http://127.0.0.1:1/${n}`);
          const text = fs.readFileSync(file, "utf8");
          assert.deepEqual(Object.keys(JSON.parse(text)), ["endpoint", "api_key", "model"]);
        }
        // Saves in a loop in the page; the page notes each one that finished.
        const base = k * 100000;
        await app.driver.executeScript(
          `const base = arguments[0];
           window.__kavroDone = -1;
           (async () => {
             for (let n = base; ; n++) {
               const r = await window.__KAVRO__.invoke('save_ai_config',
                 { endpoint: 'http://127.0.0.1:1/' + n, apiKey: 'sk-kill-' + n, model: 'm-' + n }).then(() => true, () => false);
               if (!r) return;
               window.__kavroDone = n;
             }
           })();`, base);
        await sleep(30 + Math.floor(random() * 600));
        const done = await app.driver.executeScript("return window.__kavroDone;");
        lastDone = Math.max(lastDone, done);
        await killAndWait(app);
        leftovers += tempFiles(profile).length;
      }

      // ---- the signed-in user, written by each sign-in exchange ----
      let exchanges = 0;
      for (let k = 0; k < USER_KILLS; k++) {
        app = await start(profile);
        const saved = await invoke(app.driver, "feishu_get_saved_user", {});
        assert.ok(saved.ok, `user kill ${k}: the saved user does not load: ${saved.error}`);
        if (k > 0) {
          assert.ok(saved.value === null || /^ou_kill_\d+$/.test(saved.value.open_id),
            `user kill ${k}: unexpected user ${JSON.stringify(saved.value)}`);
          if (fs.existsSync(userFile)) JSON.parse(fs.readFileSync(userFile, "utf8"));
        }
        const stopAt = Date.now() + 200 + Math.floor(random() * 1500);
        while (Date.now() < stopAt) {
          const before = opened().length;
          const s = await invoke(app.driver, "feishu_login_start", {});
          assert.ok(s.ok, s.error);
          const url = await waitFor(() => (opened().length > before ? opened()[before] : null), 15000, "the opened URL");
          const state = new URL(url).searchParams.get("state");
          const n = exchanges++;
          const code = `kill-code-${n}`;
          await admin("POST", "oauth/codes", {
            code, times: 1,
            user: { name: `用户${n}`, en_name: `User ${n}`, avatar_url: "", open_id: `ou_kill_${n}`, union_id: `on_kill_${n}`, email: "", access_token: `u-kill-token-${n}` },
          });
          // Not awaited at the end: the kill comes while an exchange (and its save) may run.
          const pending = invoke(app.driver, "feishu_login_exchange", { code, state });
          pending.catch(() => {});
          if (Date.now() + 100 >= stopAt) {
            await sleep(Math.floor(random() * 40));
            break;
          }
          const r = await pending;
          assert.ok(r.ok, `exchange ${n}: ${r.error}`);
        }
        await killAndWait(app);
        leftovers += tempFiles(profile).length;
      }

      // A last start: both files read, one more save of each, and no temporary file is left.
      app = await start(profile);
      assert.ok((await invoke(app.driver, "load_ai_config", {})).ok);
      assert.ok((await invoke(app.driver, "feishu_get_saved_user", {})).ok);
      assert.ok((await invoke(app.driver, "save_ai_config", { endpoint: "http://127.0.0.1:1/", apiKey: "sk-last", model: "m-last" })).ok);
      const before = opened().length;
      assert.ok((await invoke(app.driver, "feishu_login_start", {})).ok);
      const url = await waitFor(() => (opened().length > before ? opened()[before] : null), 15000, "the opened URL");
      await admin("POST", "oauth/codes", {
        code: "kill-code-last", times: 1,
        user: { name: "最后", en_name: "Last", avatar_url: "", open_id: "ou_kill_last", union_id: "on_kill_last", email: "", access_token: "u-kill-token-last" },
      });
      const last = await invoke(app.driver, "feishu_login_exchange", { code: "kill-code-last", state: new URL(url).searchParams.get("state") });
      assert.ok(last.ok, last.error);
      await waitFor(() => tempFiles(profile).length === 0, 10000, "the temporary files to go");
      console.log(`kills survived: ${KILLS} during AI settings saves, ${USER_KILLS} during sign-in saves ` +
        `(${exchanges} exchanges); temporary files left by kills and removed by the next start: ${leftovers}`);
    } finally {
      if (app) await app.stop();
      try {
        profile.cleanup();
      } catch {
        // a late writer in the profile's cache
      }
    }
  });
