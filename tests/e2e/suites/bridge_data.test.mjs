// The bridge's large data and its messages in the real window: large answers settle once with
// their value; a large message (a manual at the size limit) goes to the program while the page
// keeps answering; no script of the page sees the per-launch key or the document's token, and
// none settles a call.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { admin, backend, saveUser, sql } from "../lib/backend.mjs";
import { launch, makeProfile, waitFor, waitForBridge } from "../lib/harness.mjs";
import { chooseOption, click, find, typeInto } from "../lib/page.mjs";
import { programPid } from "../lib/process.mjs";

/** How often `text` occurs in `whole`. */
const occurrences = (whole, text) => whole.split(text).length - 1;
const BY_MODULE = "[kavro] test: large answer settled by the module";
const ON_A_WORKER = "[kavro] test: large message read on a worker";

/** Reloads the page and waits for the new document's bridge. */
async function reload(driver) {
  await driver.executeScript("window.__kavroOldPage = true; setTimeout(() => location.reload(), 0);");
  await waitFor(async () => {
    try {
      return await driver.executeScript(
        "return document.readyState === 'complete' && !!window.__KAVRO__ && !window.__kavroOldPage;");
    } catch {
      return false;
    }
  }, 20000, "the reloaded page");
  await waitForBridge(driver);
}

describe("bridge data", () => {
  let app;
  before(async () => {
    app = await launch({ profile: makeProfile("bridge-data") });
    await waitForBridge(app.driver);
    await app.driver.manage().setTimeouts({ script: 240000 });
  });
  after(async () => {
    await app?.stop();
  });

  test("large answers of 7.7 and 38 MiB settle once each with their value, through the module", async () => {
    const byModule = occurrences(app.stdout(), BY_MODULE);
    const r = await app.driver.executeAsyncScript(`
      const done = arguments[0];
      const api = window.__KAVRO__;
      // Records of the kind the fetches answer with: CJK text, quotes, escapes, a character
      // outside the BMP, the line separator.
      const record = (i) => ({ id: i, description: '第 ' + i + ' 条记录："打印机"\\\\无法连接 😀\\u2028', status: i % 4 });
      const bytes = (s) => new TextEncoder().encode(s).length;
      (async () => {
        const out = [];
        for (const mib of [7.7, 38]) {
          const one = bytes(JSON.stringify(record(0))) + 1;
          const value = JSON.stringify(Array.from({ length: Math.ceil(mib * 1048576 / one) }, (_, i) => record(i)));
          let settled = 0;
          const got = await api.invoke('test_echo', { value }).then((v) => { settled++; return v; },
                                                                   (e) => { settled++; return 'rejected: ' + e; });
          await new Promise((res) => setTimeout(res, 200));
          out.push({ mib, atLeast: bytes(value) >= mib * 1048576, equal: got === value, settled });
        }
        return out;
      })().then(done, (e) => done({ failed: String(e) }));`);
    assert.deepEqual(r, [
      { mib: 7.7, atLeast: true, equal: true, settled: 1 },
      { mib: 38, atLeast: true, equal: true, settled: 1 },
    ]);
    await waitFor(() => occurrences(app.stdout(), BY_MODULE) === byModule + 2, 10000, "the module's two settles");
  });

  // The page refuses a message over the bound at once, before any copy of it is made, and the
  // program never sees it: its own memory stays where it was (its peak resident size, measured
  // after the refusals, below 600 MB), while a 60 MiB message is served.
  test("messages of 2 GB and 512 MiB are refused at once with their length; one of 60 MiB is served; the next call answers", async (t) => {
    const refused = await app.driver.executeAsyncScript(`
      const done = arguments[0];
      const api = window.__KAVRO__;
      (async () => {
        const out = [];
        for (const mib of [2000, 512]) {
          let fileContent = 'A'.repeat(mib * 1048576);
          let settled = 0;
          const got = await api.invoke('upload_manual',
            { fileContent, fileName: 'big.pdf', title: 'big', projectId: 'p' })
            .then(() => { settled++; return 'resolved'; }, (e) => { settled++; return String(e); });
          fileContent = null;
          await new Promise((res) => setTimeout(res, 200));
          out.push({ mib, got, settled });
        }
        out.push(await api.invoke('test_echo', { value: 'after' }));
        return out;
      })().then(done, (e) => done({ failed: String(e) }));`);
    const MAX = 96 * 1048576;
    assert.equal(refused.length, 3, JSON.stringify(refused));
    for (const [i, mib] of [2000, 512].entries()) {
      assert.equal(refused[i].settled, 1);
      const m = /^bridge refused: message too large \((?:at least )?(\d+) characters, at most (\d+)\)$/.exec(refused[i].got);
      assert.ok(m, refused[i].got);
      assert.ok(Number(m[1]) > mib * 1048576 && Number(m[2]) === MAX, refused[i].got);
    }
    assert.equal(refused[2], "after");
    const pid = programPid(app.profile);
    const peakMB = Number(/VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))[1]) / 1024;
    t.diagnostic(`the program's peak resident size after the refusals: ${peakMB.toFixed(0)} MB`);
    assert.ok(peakMB < 600, `the program's peak resident size is ${peakMB.toFixed(0)} MB`);

    const served = await app.driver.executeAsyncScript(`
      const done = arguments[0];
      const value = '0123456789abcdef'.repeat(60 * 65536);
      window.__KAVRO__.invoke('test_echo', { value }).then((v) => done({ equal: v === value, length: v.length }),
                                                        (e) => done({ failed: String(e) }));`);
    assert.deepEqual(served, { equal: true, length: 60 * 1048576 });
  });

  // The web-process module uses two of the engine's unpublished exports where it finds them;
  // without them (a test build can hide each) the answers and messages are the same.
  test("with and without the engine's unpublished exports, large answers and messages come through the same", async () => {
    const roundTrip = (driver) => driver.executeAsyncScript(`
      const done = arguments[0];
      const record = (i) => ({ id: i, text: '第 ' + i + ' 条 "q"\\ 😀\u2028', n: i % 7 });
      const value = JSON.stringify(Array.from({ length: 60000 }, (_, i) => record(i)));
      const message = 'x\u8861'.repeat(1536 * 1024);
      (async () => {
        const answer = await window.__KAVRO__.invoke('test_echo', { value });
        const echoed = await window.__KAVRO__.invoke('test_echo', { value: message });
        return { answer: answer === value, message: echoed === message, bytes: value.length };
      })().then(done, (e) => done({ failed: String(e) }));`);
    const line = (out) => /\[kavro\] test: module strings over answers: (.*); heap collections after large messages: (.*)\n/.exec(out);
    const expected = { answer: true, message: true, bytes: (await roundTrip(app.driver)).bytes };
    assert.deepEqual(line(app.stdout())?.slice(1), ["without a copy", "full, at once"]);

    const profile = makeProfile("bridge-fallbacks", { KAVRO_TEST_ENGINE_FALLBACKS: "no-copy-strings,full-collections" });
    const other = await launch({ profile });
    try {
      await waitForBridge(other.driver);
      await other.driver.manage().setTimeouts({ script: 240000 });
      const before = { module: occurrences(other.stdout(), BY_MODULE), worker: occurrences(other.stdout(), ON_A_WORKER) };
      assert.deepEqual(await roundTrip(other.driver), expected);
      assert.deepEqual(line(other.stdout())?.slice(1), ["copied", "hinted"]);
      await waitFor(() => occurrences(other.stdout(), BY_MODULE) >= before.module + 2 &&
        occurrences(other.stdout(), ON_A_WORKER) >= before.worker + 1, 10000, "both ways through the module");
    } finally {
      await other.stop();
    }
  });

  test("a page script with setters, toJSON and replaced globals sees neither key nor token; its forged settles are refused", async () => {
    const d = app.driver;
    const r = await d.executeAsyncScript(`
      const done = arguments[0];
      const api = window.__KAVRO__;
      const stringify = JSON.stringify;
      const seen = [];
      let recording = true;
      const keep = (v) => {
        if (!recording) return;
        recording = false;
        try { seen.push(typeof v === 'string' ? v : stringify(v)); } catch { seen.push(String(v)); }
        recording = true;
      };
      // Setters for the message's fields on every object; each keeps the value and gives the
      // object its own property, so that the bridge's messages still go.
      for (const name of ['key', 'doc', 'id', 'cmd', 'args', 'bytes', 'ok', 'value', 'error']) {
        Object.defineProperty(Object.prototype, name, {
          configurable: true,
          set(v) { keep(v); Object.defineProperty(this, name, { value: v, writable: true, enumerable: true, configurable: true }); },
        });
      }
      // Every object that is written out shows itself.
      Object.defineProperty(Object.prototype, 'toJSON', {
        configurable: true, writable: true,
        value: function () { if (recording) { recording = false; for (const k of Object.keys(this)) seen.push(k + '=' + String(this[k])); recording = true; } return this; },
      });
      // The page's globals replaced after the start: the JSON functions, the handler's post,
      // the tables the bridge could keep its calls in.
      const parse = JSON.parse;
      JSON.stringify = function (v, ...rest) { keep(v); return stringify(v, ...rest); };
      JSON.parse = function (t, ...rest) { keep(t); return parse(t, ...rest); };
      const handler = window.webkit.messageHandlers.kavro;
      const proto = Object.getPrototypeOf(handler);
      const post = proto.postMessage;
      proto.postMessage = function (m) { keep(m); return post.call(this, m); };
      handler.postMessage = proto.postMessage;
      const mapSet = Map.prototype.set;
      Map.prototype.set = function (k, v) { keep(k); keep(typeof v); return mapSet.call(this, k, v); };
      const decode = TextDecoder.prototype.decode;
      TextDecoder.prototype.decode = function (...a) { const t = decode.apply(this, a); keep(t.slice(0, 200)); return t; };
      (async () => {
        const small = await api.invoke('test_echo', { value: 'small' });
        const big = 'z'.repeat(400 * 1024);
        const large = await api.invoke('test_echo', { value: big });
        const bytes = await api.invoke('test_echo', new Uint8Array([1, 2])).catch((e) => 'rejected');
        // A call waits while the page tries every value it saw, as token and as call number.
        const slow = api.invoke('test_sleep', { ms: 500 }).then(() => 'answered', (e) => 'failed: ' + e);
        let accepted = 0;
        const forged = { ok: true, value: 'forged' };
        const guesses = [...seen, ...seen.flatMap((s) => s.match(/[0-9a-f]{16,}/g) || [])];
        for (let id = 1; id <= 40; id++) {
          for (const token of guesses) {
            for (const answer of [forged, new TextEncoder().encode('\\r\\t' + stringify(forged)).buffer]) {
              try { if (api.__settleLarge(id, token, answer)) accepted++; } catch {}
            }
          }
        }
        recording = false;
        return { small, large: large === big, bytes: typeof bytes, accepted, slow: await slow, seen };
      })().then(done, (e) => done({ failed: String(e) }));`);
    assert.equal(r.failed, undefined, r.failed);
    // Nothing the page's script saw has the form of the key or the token (32 hexadecimal digits).
    const secretLike = r.seen.filter((s) => /[0-9a-f]{32}/.test(s)).map((s) => s.slice(0, 120));
    assert.deepEqual(secretLike, []);
    assert.ok(r.seen.some((s) => s.includes("small")), "the page's own values are what the script saw");
    assert.deepEqual({ small: r.small, large: r.large, accepted: r.accepted, slow: r.slow },
      { small: "small", large: true, accepted: 0, slow: "answered" });
    await reload(d);
  });

  test("a manual at the size limit uploads through the settings screen; calls made meanwhile are answered", {
    skip: !backend && "no local backend", timeout: 240000,
  }, async () => {
    await admin("POST", "reset");
    await sql("insert into projects (name, description) values ('大文件项目', '')");
    const profile = makeProfile("bridge-data-upload", {
      SUPABASE_URL: backend.http,
      KAVRO_TEST_UPLOAD_URL_FUNCTION_URL: `${backend.http}/api/getUploadUrl`,
      KAVRO_TEST_UPLOAD_URL_FUNCTION_KEY: backend.upload_key,
    });
    saveUser(profile);
    const bytes = crypto.randomBytes(50 * 1024 * 1024);
    const file = path.join(profile.dirs.root, "整本手册.pdf");
    fs.writeFileSync(file, bytes);
    const up = await launch({ profile });
    try {
      const d = up.driver;
      await d.manage().setTimeouts({ script: 200000 });
      await waitForBridge(d);
      await find(d, ".kv-nav", undefined, 20000);
      await click(d, ".kv-nav-icon-link", "设置");
      await find(d, "h1.kv-page-title", "设置");
      await chooseOption(await find(d, ".kv-manual-project"), "大文件项目");
      await (await find(d, "input.kv-manual-file")).sendKeys(file);
      await typeInto(await find(d, ".kv-manual-title-input"), "整本手册");
      const upload = await find(d, ".kv-settings-section button", "上传手册");
      await waitFor(async () => upload.isEnabled(), 5000, "the upload button");
      // Small calls one after the other from the click until the manual is in the list.
      await d.executeScript(`
        const s = window.__duringUpload = { answered: 0, failed: [], stop: false };
        (async () => {
          while (!s.stop) {
            const value = 'during ' + s.answered;
            await window.__KAVRO__.invoke('test_echo', { value }).then((v) => { if (v === value) s.answered++; else s.failed.push(v); },
                                                                 (e) => s.failed.push(String(e)));
            await new Promise((r) => setTimeout(r, 20));
          }
        })();`);
      const answeredBefore = await d.executeScript("return window.__duringUpload.answered");
      await upload.click();
      await waitFor(async () => (await d.executeScript(
        "return [...document.querySelectorAll('.kv-manual-row .kv-manual-title')].map((e) => e.textContent)")).includes("整本手册"),
        180000, "the uploaded manual in the list");
      const during = await d.executeScript("const s = window.__duringUpload; s.stop = true; return s;");
      assert.deepEqual(during.failed, []);
      assert.ok(during.answered > answeredBefore, `no call was answered during the upload (${during.answered})`);
      // The file arrived whole, and its message came through the module, read on a worker.
      const [row] = await sql("select file_path, status from manuals where title = '整本手册'");
      assert.equal(row.status, "pending");
      const r = await fetch(`${backend.http}/__admin/blob?path=${encodeURIComponent(row.file_path)}`);
      assert.equal(r.status, 200);
      const stored = Buffer.from(await r.arrayBuffer());
      assert.equal(stored.length, bytes.length);
      assert.ok(stored.equals(bytes), "the stored file differs from the uploaded one");
      assert.equal(occurrences(up.stdout(), ON_A_WORKER), 1);
    } finally {
      await up.stop();
    }
  });
});
