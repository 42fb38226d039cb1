// The shell: the page from the app protocol, the invoke bridge, the permission check, a
// second start handing over a sign-in link, history routes.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  collectEvents,
  events,
  invoke,
  launch,
  runDirect,
  screenshot,
  waitFor,
  waitForBridge,
  makeProfile,
} from "../lib/harness.mjs";
import { installNotingBrowser } from "../lib/notingbrowser.mjs";
import { programPid } from "../lib/process.mjs";

/** How often `text` occurs in `whole`. */
const occurrences = (whole, text) => whole.split(text).length - 1;

const BUSY = "[kavro] test: main thread busy for";
const FREE = "[kavro] test: main thread free";

/**
 * Keeps the running instance's main thread busy for `ms` and waits for the program's mark that
 * it is; gives a promise of the block's own answer and how many free marks came before it.
 */
async function blockMain(app, ms) {
  const busyBefore = occurrences(app.stdout(), BUSY);
  const freeBefore = occurrences(app.stdout(), FREE);
  const answered = app.driver.executeAsyncScript(
    "const [ms, done] = arguments; window.__KAVRO__.invoke('test_block_main', { ms }).then(() => done(true), (e) => done(String(e)));",
    ms,
  );
  await waitFor(() => occurrences(app.stdout(), BUSY) === busyBefore + 1, 20000, "the busy mark");
  return { answered, freeBefore };
}

/** Collects `event` from now on with one listener: registers it the first time, else empties the list. */
async function freshEvents(driver, event) {
  const listening = await driver.executeScript(
    "const all = window.__kavroEvents || {}; if (!all[arguments[0]]) return false; all[arguments[0]] = []; return true;",
    event,
  );
  if (!listening) await collectEvents(driver, event);
}

describe("shell", () => {
  let app;
  let opened;
  let moduleFolder;
  before(async () => {
    const profile = makeProfile("shell");
    opened = installNotingBrowser(profile);
    app = await launch({ profile });
    await waitForBridge(app.driver);
  });
  after(async () => {
    await app?.stop();
    // The program removes the module's folder when it ends.
    if (moduleFolder) assert.equal(fs.existsSync(moduleFolder), false, `${moduleFolder} left behind`);
  });

  test("the page loads from the app protocol with its module script", async () => {
    const d = app.driver;
    assert.equal(await d.getCurrentUrl(), "kavro-app://localhost/");
    const page = await d.executeScript(`
      const s = document.querySelector('script[type="module"]');
      return { crossorigin: s && s.hasAttribute('crossorigin'), src: s && s.src,
               rendered: document.getElementById('root').childElementCount > 0 };`);
    assert.equal(page.crossorigin, true);
    assert.match(page.src, /^kavro-app:\/\/localhost\/assets\/.+\.js$/);
    await waitFor(() => d.executeScript("return document.getElementById('root').childElementCount > 0"), 15000,
                  "the interface to render");
    const fetched = await d.executeAsyncScript(`
      const done = arguments[0];
      fetch('/vite.svg').then(async (r) => done({ status: r.status, type: r.headers.get('content-type') }),
                              (e) => done({ error: String(e) }));`);
    assert.deepEqual(fetched, { status: 200, type: "image/svg+xml" });
    await screenshot(d, "shell-start");
  });

  test("invoke round-trips a program command and rejects unknown names with plain text", async () => {
    const d = app.driver;
    assert.deepEqual(await invoke(d, "test_echo", { value: "衡川 \"quoted\" \\ </script>" }), {
      ok: true,
      value: "衡川 \"quoted\" \\ </script>",
    });
    for (const name of ["no_such_command", "Test_echo", " test_echo"]) {
      assert.deepEqual(await invoke(d, name, {}), {
        ok: false,
        error: `Command ${name} not found`,
        errorType: "string",
      });
    }
    // An argument error is the registry's text, as a plain string too.
    const bad = await invoke(d, "test_echo", { value: 5 });
    assert.equal(bad.errorType, "string");
    assert.match(bad.error, /^invalid args `value` for command `test_echo`: invalid type: integer `5`, expected a string/);
  });

  test("calls in flight settle each with its own reply", async () => {
    const replies = await app.driver.executeAsyncScript(`
      const done = arguments[0];
      Promise.all([
        window.__KAVRO__.invoke('test_sleep', { ms: 300 }).then(() => 'slow'),
        window.__KAVRO__.invoke('test_echo', { value: 'fast' }),
        window.__KAVRO__.invoke('test_sleep', { ms: -1 }).catch((e) => typeof e),
      ]).then(done, (e) => done(String(e)));`);
    assert.deepEqual(replies, ["slow", "fast", "string"]);
  });

  test("large replies arrive whole and equal; their errors reject with the text; many at once settle once each", async () => {
    await app.driver.manage().setTimeouts({ script: 120000 });
    const r = await app.driver.executeAsyncScript(`
      const done = arguments[0];
      const api = window.__KAVRO__;
      // Every kind of character a reply carries: CJK, quotes, backslashes, control characters,
      // the line and paragraph separators, characters outside the BMP, markup.
      const piece = '衡川 "quoted" \\\\ \\n\\r\\t \\u0000\\u0001\\u001f\\u007f \\u2028\\u2029 😀 </script> {"a":[1]} ';
      // At least \`bytes\` of UTF-8 (whole pieces: no pair of surrogates cut in two).
      const text = (bytes, salt) => (salt + piece).repeat(Math.ceil(bytes / (salt + piece).length));
      const out = { sizes: [], errors: [], many: null };
      (async () => {
        // Just over the size the hand-off changes at, large, and one naming __proto__.
        for (const [bytes, salt] of [[70 * 1024, 'a'], [1024 * 1024, 'b'], [8 * 1024 * 1024, 'c'], [300 * 1024, '__proto__']]) {
          const value = text(bytes, salt);
          const got = await api.invoke('test_echo', { value });
          out.sizes.push({ bytes, equal: got === value, over: new TextEncoder().encode(value).length >= bytes });
        }
        // A large answer of ASCII alone (handed over as it is, not as UTF-16).
        const ascii = 'plain "ASCII" \\\\ \\n {"a":[1]} '.repeat(80000);
        out.ascii = (await api.invoke('test_echo', { value: ascii })) === ascii;
        // Large errors (an unknown command's name comes back in its text), below and above the
        // size from which answers go through the web-process module.
        for (const bytes of [200 * 1024, 400 * 1024]) {
          const name = 'no_such_' + text(bytes, 'e');
          await api.invoke(name, {}).then(() => out.errors.push('resolved'),
            (e) => out.errors.push(typeof e === 'string' && e === 'Command ' + name + ' not found' ? 'text' : typeof e));
        }
        // Many large and small calls in flight at once, each settled once with its own value:
        // more answers above that size than may be on their way through the module at once.
        const calls = [];
        const counts = [];
        for (let i = 0; i < 60; i++) {
          const value = i % 3 === 2 ? 'small ' + i : text(i % 3 === 0 ? 300 * 1024 : 150 * 1024, 'n' + i + ' ');
          counts.push(0);
          calls.push(api.invoke('test_echo', { value }).then((v) => { counts[i]++; return v === value; },
                                                             () => { counts[i]++; return false; }));
        }
        const equal = await Promise.all(calls);
        await new Promise((res) => setTimeout(res, 300));
        out.many = { equal: equal.every(Boolean), once: counts.every((c) => c === 1) };
        return out;
      })().then(done, (e) => done({ failed: String(e) }));`);
    assert.deepEqual(r, {
      sizes: [
        { bytes: 70 * 1024, equal: true, over: true },
        { bytes: 1024 * 1024, equal: true, over: true },
        { bytes: 8 * 1024 * 1024, equal: true, over: true },
        { bytes: 300 * 1024, equal: true, over: true },
      ],
      ascii: true,
      errors: ["text", "text"],
      many: { equal: true, once: true },
    });
    // The window still answers small calls the ordinary way.
    assert.deepEqual(await invoke(app.driver, "test_echo", { value: "after" }), { ok: true, value: "after" });
  });

  test("large answers come through the program's module in the web process; no script of the page settles a call that way", async () => {
    const pid = programPid(app.profile);
    assert.notEqual(pid, null);
    // The module sits in a folder of its own under the runtime folder, the user's alone.
    const folders = fs.readdirSync(app.profile.dirs.runtime).filter((n) => n.startsWith("kavro-module-"));
    assert.equal(folders.length, 1, `module folders: ${folders}`);
    const folder = path.join(app.profile.dirs.runtime, folders[0]);
    assert.equal(fs.statSync(folder).mode & 0o777, 0o700);
    assert.deepEqual(fs.readdirSync(folder), ["libkavro-reply-module.so"]);
    assert.equal(fs.statSync(path.join(folder, "libkavro-reply-module.so")).mode & 0o777, 0o500);
    moduleFolder = folder;
    // The page's web process has it loaded.
    const children = spawnSync("pgrep", ["-P", String(pid)], { encoding: "utf8" }).stdout.trim().split("\n").filter(Boolean);
    const loaded = children.filter((c) => {
      try {
        return fs.readFileSync(`/proc/${c}/maps`, "utf8").includes(path.join(folder, "libkavro-reply-module.so"));
      } catch {
        return false;
      }
    });
    assert.ok(loaded.length >= 1, `no web process of ${children} maps the module`);

    await app.driver.manage().setTimeouts({ script: 60000 });
    const byModule = occurrences(app.stdout(), "[kavro] test: large answer settled by the module");
    const r = await app.driver.executeAsyncScript(`
      const done = arguments[0];
      const api = window.__KAVRO__;
      (async () => {
        // A call waits; the page's own scripts try every call number with tokens of their own.
        const slow = api.invoke('test_sleep', { ms: 300 }).then(() => 'answered', (e) => 'failed: ' + e);
        let accepted = 0;
        for (let id = 1; id <= 2000; id++) {
          for (const token of ['', 'guess', undefined, null, 0, id]) {
            if (api.__settleLarge(id, token, { ok: true, value: 'forged' })) accepted++;
          }
        }
        const big = 'x'.repeat(600 * 1024);
        const echoed = await api.invoke('test_echo', { value: big });
        return { accepted, slow: await slow, echoed: echoed === big };
      })().then(done, (e) => done({ failed: String(e) }));`);
    assert.deepEqual(r, { accepted: 0, slow: "answered", echoed: true });
    // The large echo went through the module (the program's test mark says so).
    await waitFor(() => occurrences(app.stdout(), "[kavro] test: large answer settled by the module") === byModule + 1,
      10000, "the module's settling of the large echo");
  });

  test("a large answer for a page that was reloaded meanwhile reaches no call of the new page", async () => {
    await app.driver.manage().setTimeouts({ script: 60000 });
    // The answer is on its way while the page goes; the new page's calls get their own answers.
    await app.driver.executeScript(`
      window.__kavroOldPage = true;
      const big = 'y'.repeat(4 * 1024 * 1024);
      for (let i = 0; i < 4; i++) window.__KAVRO__.invoke('test_echo', { value: big + i });
      setTimeout(() => location.reload(), 0);`);
    await waitFor(async () => {
      try {
        return await app.driver.executeScript("return document.readyState === 'complete' && !!window.__KAVRO__ && !window.__kavroOldPage;");
      } catch {
        return false;
      }
    }, 20000, "the reloaded page");
    await waitForBridge(app.driver);
    const r = await app.driver.executeAsyncScript(`
      const done = arguments[0];
      const api = window.__KAVRO__;
      Promise.all(Array.from({ length: 12 }, (_, i) => api.invoke('test_echo', { value: i % 2 ? 'z'.repeat(300 * 1024) + i : 'small' + i })
        .then((v) => v === (i % 2 ? 'z'.repeat(300 * 1024) + i : 'small' + i))))
        .then((all) => done(all.every(Boolean)), (e) => done(String(e)));`);
    assert.equal(r, true);
  });

  test("plugin commands pass the permission tables or fail with the ACL text", async () => {
    const d = app.driver;
    for (const name of ["plugin:window|set_size", "plugin:window|close", "plugin:opener|open_path", "plugin:fs|read_file"]) {
      assert.deepEqual(await invoke(d, name, {}), {
        ok: false,
        error: `Command ${name} not allowed by ACL`,
        errorType: "string",
      });
    }
    assert.deepEqual(await invoke(d, "plugin:window|title", {}), { ok: true, value: "衡川凯沃" });
    assert.deepEqual(await invoke(d, "plugin:app|version", {}), { ok: true, value: "0.2.13" });
    assert.deepEqual(await invoke(d, "plugin:deep-link|get_current", {}), { ok: true, value: null });
    const opener = await invoke(d, "plugin:opener|open_url", { url: "file:///etc/passwd" });
    assert.equal(opener.ok, false);
    assert.equal(opener.errorType, "string");
    const menu = await invoke(d, "plugin:menu|new", {});
    assert.equal(menu.ok, false);
    assert.match(menu.error, /not supported/);
  });

  test("a second start hands its link over, exits 0, and the page gets the event", async () => {
    const d = app.driver;
    await collectEvents(d, "deep-link://new-url");
    const link = "kavro://oauth-callback?code=a&state=b";
    const second = await runDirect({ args: [link], profile: app.profile, timeoutMs: 20000 });
    assert.equal(second.code, 0, second.stderr);
    const got = await waitFor(async () => {
      const list = await events(d, "deep-link://new-url");
      return list.length > 0 ? list : null;
    }, 10000, "the deep-link event");
    assert.equal(got.length, 1);
    assert.equal(got[0].event, "deep-link://new-url");
    assert.deepEqual(got[0].payload, [link]);
    assert.deepEqual(await invoke(d, "plugin:deep-link|get_current", {}), { ok: true, value: [link] });
    // The running instance's line shows the link without its secrets.
    await waitFor(() => app.stdout().includes("second instance opened with"), 5000, "the second-instance line");
    assert.match(app.stdout(), /\[kavro\] second instance opened with \[".*kavro", "kavro:\/\/oauth-callback\?code=\*\*\*&state=\*\*\*"\], deep link event should re-fire\n/);
    assert.doesNotMatch(app.stdout(), /code=a/);

    // Without a link: no event, the line with the program alone.
    const plain = await runDirect({ profile: app.profile, timeoutMs: 20000 });
    assert.equal(plain.code, 0);
    await waitFor(() => app.stdout().split("second instance opened with").length === 3, 5000, "the second line");
    assert.equal((await events(d, "deep-link://new-url")).length, 1);
  });

  // The program runs a page callback with the document's token, which no script of the page
  // sees: a page script that runs the ids one by one, with a forged payload, fires neither its
  // own callback nor the interface's; the program's own event still comes.
  test("a page script's run of callbacks fires none; the program's event still reaches its listener", async () => {
    const d = app.driver;
    const listening = await collectEvents(d, "deep-link://new-url");
    const fired = await d.executeScript(`
      const api = window.__KAVRO__;
      window.__kavroForged = [];
      const own = api.transformCallback((p) => window.__kavroForged.push(p));
      const forged = { event: 'deep-link://new-url', id: 1, payload: ['kavro://oauth-callback?code=forged&state=forged'] };
      for (let id = 0; id <= own + 8; id++) {
        api.__run(id, forged);
        api.__run(id, '0123456789abcdef0123456789abcdef', forged);
        api.__run(id, undefined, forged);
      }
      return window.__kavroForged.length;`);
    assert.equal(fired, 0);
    assert.deepEqual(await events(d, "deep-link://new-url"), []);
    const link = "kavro://oauth-callback?code=c&state=d";
    const second = await runDirect({ args: [link], profile: app.profile, timeoutMs: 20000 });
    assert.equal(second.code, 0, second.stderr);
    const got = await waitFor(async () => {
      const list = await events(d, "deep-link://new-url");
      return list.length > 0 ? list : null;
    }, 10000, "the deep-link event");
    // Each listener of the page (an earlier test's too) got the link, and nothing else.
    for (const e of got) assert.deepEqual(e.payload, [link]);
    assert.deepEqual(await invoke(d, "plugin:event|unlisten", { event: "deep-link://new-url", eventId: listening }),
      { ok: true, value: null });
  });

  // The running instance's main thread busy for a while (a long task on it): the second
  // start's one message waits and is acted on once; a start that cannot hand over within its
  // wait says so and fails, and its message is not acted on later; a long link goes whole.
  test("a second start is handed over once, even while the running instance is busy", async () => {
    const d = app.driver;
    await freshEvents(d, "deep-link://new-url");
    const lines = () => occurrences(app.stdout(), "second instance opened with");
    const before = lines();
    const masked = () => occurrences(app.stdout(), "code=***&state=***");
    const maskedBefore = masked();
    const link = "kavro://oauth-callback?code=busy&state=once";
    const busy = await blockMain(app, 8000);
    // The second start begins while the running instance is still busy.
    assert.equal(occurrences(app.stdout(), FREE), busy.freeBefore, "the main thread was free before the second start");
    const second = await runDirect({ args: [link], profile: app.profile, timeoutMs: 60000 });
    assert.equal(second.code, 0, second.stderr);
    assert.equal(await busy.answered, true);
    await waitFor(() => lines() === before + 1, 10000, "the second-instance line");
    // It was acted on once the main thread was free again.
    const out = app.stdout();
    assert.ok(out.lastIndexOf(FREE) < out.lastIndexOf("second instance opened with"), "handed over while busy");
    const got = await waitFor(async () => {
      const list = await events(d, "deep-link://new-url");
      return list.length > 0 ? list : null;
    }, 10000, "the deep-link event");
    assert.deepEqual(got[0].payload, [link]);
    // A later start without a link is acted on too: by then the first one's message had every
    // chance to be acted on a second time.
    const plain = await runDirect({ profile: app.profile, timeoutMs: 30000 });
    assert.equal(plain.code, 0, plain.stderr);
    await waitFor(() => lines() === before + 2, 10000, "the later start's line");
    assert.equal(masked(), maskedBefore + 1, "the link's line once");
    assert.deepEqual((await events(d, "deep-link://new-url")).map((e) => e.payload), [[link]]);
  });

  test("a second start that cannot hand over fails, and is not acted on afterwards", async () => {
    const d = app.driver;
    await freshEvents(d, "deep-link://new-url");
    const lines = () => occurrences(app.stdout(), "second instance opened with");
    const before = lines();
    const busy = await blockMain(app, 6000);
    const second = await runDirect({
      args: ["kavro://oauth-callback?code=late&state=gone"],
      profile: app.profile,
      env: { KAVRO_TEST_HANDOVER_WAIT_MS: "1500" },
      timeoutMs: 30000,
    });
    assert.notEqual(second.code, 0);
    assert.match(second.stderr, /another instance is running but did not take this start's arguments: the running instance did not answer within 2 s/);
    // It gave up while the running instance was still busy.
    assert.equal(occurrences(app.stdout(), FREE), busy.freeBefore, "the main thread was free before the start gave up");
    assert.equal(await busy.answered, true);
    assert.deepEqual(await invoke(d, "test_echo", { value: "awake" }), { ok: true, value: "awake" });

    // A link far longer than one socket buffer is handed over whole; it comes after the one
    // that gave up, so once it is acted on, that one would have been too.
    const long = "kavro://oauth-callback?code=" + "c".repeat(100 * 1024) + "&state=s";
    const third = await runDirect({ args: [long], profile: app.profile, timeoutMs: 30000 });
    assert.equal(third.code, 0, third.stderr);
    const got = await waitFor(async () => {
      const list = await events(d, "deep-link://new-url");
      return list.length > 0 ? list : null;
    }, 10000, "the long link's event");
    await waitFor(() => lines() >= before + 1, 10000, "the long link's line");
    assert.deepEqual(got.map((e) => e.payload), [[long]]);
    assert.equal(lines(), before + 1);
    assert.doesNotMatch(app.stdout(), /code=late|state=gone/);
  });

  test("a history route survives a reload and keeps the bridge", async () => {
    const d = app.driver;
    await d.executeScript("history.pushState({}, '', '/project/42/batch')");
    await d.navigate().refresh();
    await waitForBridge(d);
    assert.equal(await d.getCurrentUrl(), "kavro-app://localhost/project/42/batch");
    assert.deepEqual(await invoke(d, "test_echo", { value: "after reload" }), { ok: true, value: "after reload" });
  });

  test("the page never leaves the app origin", async () => {
    const d = app.driver;
    await d.executeScript("window.__kavroStay = 'same page'; location.href = 'https://example.invalid/'");
    // A link the user clicks after it goes to the default browser: once it got there, the
    // navigation asked for before it has been decided too.
    await d.executeScript(`
      const a = document.createElement('a');
      a.id = 'kavro-outside'; a.href = 'https://example.invalid/clicked'; a.textContent = 'outside';
      document.body.appendChild(a);`);
    await d.findElement({ id: "kavro-outside" }).click();
    await waitFor(() => opened().includes("https://example.invalid/clicked"), 20000, "the clicked link in the default browser");
    assert.match(await d.getCurrentUrl(), /^kavro-app:\/\/localhost\//);
    assert.equal(await d.executeScript("return window.__kavroStay ?? null"), "same page");
    // A navigation by script is refused, not handed to the browser.
    assert.deepEqual(opened(), ["https://example.invalid/clicked"]);
  });
});
