// Large command replies: the bridge fetches them from a one-time path of the app origin. The
// value arrives whole; the path answers once; unknown paths, other methods and other origins
// get nothing; small replies stay on the message path.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { invoke, launch, waitForBridge } from "../lib/harness.mjs";

/** The large-reply paths the page's bridge has read so far (seen where it reads the body). */
async function replyFetches(driver) {
  return driver.executeScript(`
    if (!window.__largeSeen) {
      window.__largeSeen = [];
      const json = Response.prototype.json;
      Response.prototype.json = function () {
        if (this.url.includes('/__reply/')) window.__largeSeen.push(this.url);
        return json.call(this);
      };
    }
    return window.__largeSeen.slice();`);
}

/** Fetches `url` from the page: its status, or the error. */
async function pageFetch(driver, url, init = {}) {
  return driver.executeAsyncScript(
    `const [url, init, done] = arguments;
     fetch(url, init).then(async (r) => done({ status: r.status, body: await r.text() }),
                           (e) => done({ error: String(e) }));`,
    url, init);
}

describe("large replies", () => {
  let app;
  before(async () => {
    app = await launch();
    await waitForBridge(app.driver);
  });
  after(async () => {
    await app?.stop();
  });

  test("a large reply arrives whole, from a path that answers only once", async () => {
    const d = app.driver;
    // Every kind of character the reply's text must carry unchanged.
    const value = "记录 \"quoted\" \\ back\nslash \u0001 \u2028 😀 ".repeat(40000);
    const before = await replyFetches(d);
    const r = await invoke(d, "test_echo", { value });
    assert.equal(r.ok, true, r.error);
    assert.equal(r.value.length, value.length);
    assert.ok(r.value === value, "the value came back changed");
    const fetched = (await replyFetches(d)).filter((u) => !before.includes(u));
    assert.equal(fetched.length, 1, `large-reply fetches: ${fetched}`);
    assert.match(fetched[0], /^kavro-app:\/\/localhost\/__reply\/[0-9a-f]{32}$/);
    // Reused: the path is gone.
    const again = await pageFetch(d, fetched[0]);
    assert.equal(again.status, 404, JSON.stringify(again));
  });

  test("unknown ids and other methods are refused", async () => {
    const d = app.driver;
    for (const path of ["/__reply/", "/__reply/0123456789abcdef0123456789abcdef"]) {
      const r = await pageFetch(d, path);
      assert.ok(r.status === 404 || r.status === 403, `${path}: ${JSON.stringify(r)}`);
    }
    const posted = await pageFetch(d, "/__reply/0123456789abcdef0123456789abcdef", { method: "POST", body: "{}" });
    assert.equal(posted.status, 403, JSON.stringify(posted));
  });

  test("a frame of another origin cannot read the path", async () => {
    const d = app.driver;
    const r = await d.executeAsyncScript(`
      const done = arguments[0];
      const frame = document.createElement('iframe');
      frame.sandbox = 'allow-scripts';  // an opaque origin, not the app's
      const timer = setTimeout(() => done({ outcome: 'frame never ran' }), 10000);
      window.addEventListener('message', (e) => {
        if (e.source !== frame.contentWindow) return;
        clearTimeout(timer);
        frame.remove();
        done(e.data);
      });
      frame.srcdoc = "<script>fetch('kavro-app://localhost/__reply/0123456789abcdef0123456789abcdef')" +
        ".then(async (r) => parent.postMessage({ outcome: 'read', status: r.status, body: await r.text() }, '*')," +
        "(e) => parent.postMessage({ outcome: 'refused' }, '*'));<\\/script>";
      document.body.appendChild(frame);`);
    assert.notEqual(r.outcome, "read", JSON.stringify(r));
  });

  test("small replies stay on the message path", async () => {
    const d = app.driver;
    const before = await replyFetches(d);
    const r = await invoke(d, "test_echo", { value: "small" });
    assert.equal(r.ok, true, r.error);
    assert.equal(r.value, "small");
    assert.deepEqual((await replyFetches(d)).filter((u) => !before.includes(u)), []);
  });
});
