// Sign-in end to end: the login start opens the local authorisation page in a test browser
// (the default http handler of the private profile), which sends it to the redirect page and
// on to the callback link; the desktop opens that link with the handler the program registered
// (a second instance, which hands it to the first), the page receives "deep-link://new-url", the exchange
// with its code and state signs the user in, and a restart still finds the user.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import test from "node:test";

import { IDENTIFIER, admin, backend, invokeJson } from "../lib/backend.mjs";
import { installTestBrowser, signInEnv } from "../lib/testbrowser.mjs";
import { events, collectEvents, invoke, launch, makeProfile, waitFor, waitForBridge } from "../lib/harness.mjs";

const REPEATED = "该授权码已处理过，请勿重复操作";

// Key order survives: the value crosses the driver as JSON text. Errors are plain texts.
async function call(driver, cmd, args = {}) {
  const { errorType, ...r } = await invokeJson(driver, cmd, args);
  if (!r.ok) assert.equal(errorType, "string", `${cmd} rejected with a non-text`);
  return r;
}

const USER = {
  name: "端到端用户",
  en_name: "E2E User",
  avatar_url: "https://example.cn/a.png",
  open_id: "ou_e2e_signin",
  union_id: "on_e2e_signin",
  email: "e2e@example.cn",
};

test("sign-in through the browser, the deep link and the exchange; remembered after a restart",
  { skip: !backend && "no local backend" }, async () => {
    await admin("POST", "reset");
    await admin("POST", "oauth/user", USER);
    const profile = makeProfile("signin", signInEnv(backend));
    const browser = installTestBrowser(profile);
    const browserLog = browser.log;
    let app = await launch({ profile, keepProfile: true });
    try {
      await waitForBridge(app.driver);
      assert.deepEqual(await call(app.driver, "feishu_get_saved_user"), { ok: true, value: null });
      await collectEvents(app.driver, "deep-link://new-url");

      assert.deepEqual(await call(app.driver, "feishu_login_start"), { ok: true, value: null });

      // The browser got the authorisation page, and the link came back into this instance.
      const received = await waitFor(async () => {
        const got = await events(app.driver, "deep-link://new-url");
        return got.length > 0 ? got : null;
      }, 30000, "the deep-link event");
      const link = received[0].payload[0];
      const u = new URL(link);
      assert.equal(u.protocol, "kavro:");
      assert.equal(u.host, "oauth-callback");
      const code = u.searchParams.get("code");
      const state = u.searchParams.get("state");
      assert.match(state, /^[A-Za-z0-9]{32}$/);

      const opened = browserLog().split("\n").find((l) => l.startsWith("open "))?.slice(5) ?? "";
      assert.equal(
        opened,
        `${backend.http}/open-apis/authen/v1/authorize?client_id=cli_local_kavro` +
          `&redirect_uri=${encodeURIComponent(`${backend.http}/oauth/redirect`).replace(/[!'()*]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase())}` +
          `&response_type=code&state=${state}`,
      );
      // The authorisation page went by the redirect page; the desktop took the link, and the
      // second instance it started handed it over.
      assert.deepEqual(browser.redirects(), [`${backend.http}/oauth/redirect?code=${encodeURIComponent(code)}&state=${state}`]);
      assert.deepEqual(browser.links(), [link]);
      await waitFor(() => browser.handedOver() === 1, 15000, "the desktop to open the link");
      await waitFor(() => app.stdout().includes("second instance opened with"), 15000, "the second instance to hand over");
      const mimeapps = fs.readFileSync(path.join(profile.dirs.config, "mimeapps.list"), "utf8");
      const handler = /^x-scheme-handler\/kavro=(.+\.desktop);?$/m.exec(mimeapps)?.[1];
      assert.ok(handler, mimeapps);
      assert.match(fs.readFileSync(path.join(profile.dirs.data, "applications", handler), "utf8"), /^Exec=.*kavro"? %u$/m);

      // The exchange with that code and state. The sign-in screen listens to the same event and
      // may have sent it first: then this call is the repeat and the sign-in is already done.
      const r = await call(app.driver, "feishu_login_exchange", { code, state });
      if (r.ok) {
        assert.deepEqual(Object.keys(r.value),
          ["name", "en_name", "avatar_url", "open_id", "union_id", "email", "access_token"]);
        assert.equal(r.value.open_id, USER.open_id);
        assert.match(r.value.access_token, /^u-/);
      } else {
        assert.equal(r.error, REPEATED);
      }
      const saved = await waitFor(async () => {
        const s = await call(app.driver, "feishu_get_saved_user");
        return s.ok && s.value ? s.value : null;
      }, 15000, "the saved user");
      assert.equal(saved.name, USER.name);
      assert.equal(saved.email, USER.email);
      assert.match(saved.access_token, /^u-/);

      // On disk the token is sealed; in the log line the state is not shown.
      const file = fs.readFileSync(path.join(profile.dirs.data, IDENTIFIER, "feishu_user.json"), "utf8");
      assert.equal(file.includes(saved.access_token), false);
      assert.match(JSON.parse(file).access_token, /^kvsealed:v1:/);
      assert.equal((fs.statSync(path.join(profile.dirs.data, IDENTIFIER, "feishu_user.json")).mode & 0o777), 0o600);
      assert.match(app.stderr(), /\[kavro\] opening auth URL: .*&state=\*\*\*\n/);
      assert.equal(app.stderr().includes(state), false);

      // The backend's users row (the file is written just before the upsert goes out).
      const list = await waitFor(async () => {
        const rows = await admin("POST", "sql", { sql: "select open_id, name, email, access_token from users" });
        return rows.length > 0 ? rows : null;
      }, 15000, "the users row");
      assert.equal(list.length, 1);
      assert.equal(list[0].open_id, USER.open_id);
      assert.equal(list[0].name, USER.name);
      assert.equal(list[0].access_token, saved.access_token);
      const upserts = (await admin("GET", "log")).filter((e) => e.path.startsWith("/rest/v1/users"));
      assert.equal(upserts.length, 1);
      assert.equal(JSON.parse(upserts[0].body).union_id, undefined);

      // A second delivery of the same link is refused as a repeat.
      const again = await call(app.driver, "feishu_login_exchange", { code, state });
      assert.deepEqual(again, { ok: false, error: REPEATED });
      await app.stop();  // the first run ended (a failure otherwise)
      fs.rmSync(profile.exitFile, { force: true });

      // A new start of the program is signed in.
      app = await launch({ profile, keepProfile: true });
      await waitForBridge(app.driver);
      const after = await call(app.driver, "feishu_get_saved_user");
      assert.ok(after.ok, after.error);
      assert.deepEqual(after.value, saved);

      // Signing out forgets the user.
      assert.deepEqual(await call(app.driver, "feishu_logout"), { ok: true, value: null });
      assert.deepEqual(await call(app.driver, "feishu_get_saved_user"), { ok: true, value: null });
    } finally {
      await app.stop();  // fails when the program does not end
      try {
        profile.cleanup();
      } catch {
        // a late writer in the profile's cache: the temporary folder is left behind
      }
    }
  });
