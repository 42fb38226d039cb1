// The page's web process and the documents of the main window: a web process that dies (killed
// as the kernel's memory killer does) gives way to a new one that loads the interface at its
// first route; the calls of a document that is gone (the process died, a reload) are let go;
// a web process that dies three times within a minute ends the reloading with a message.
//
// The driver's session ends with the page's web process ("session deleted because of page
// crash"): a new session attaches to the running program through its automation server, as the
// driver does for a browser that runs already.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import { after, before, describe, test } from "node:test";

import { Capabilities, WebDriver } from "selenium-webdriver";
import * as http from "selenium-webdriver/http/index.js";

import { drivesProgramOf, freePort, launch, makeProfile, programPath, screenshot, sleep, waitFor, waitForBridge } from "../lib/harness.mjs";
import { find } from "../lib/page.mjs";
import { installNotingBrowser } from "../lib/notingbrowser.mjs";
import { killProgram, processesOf, programPid } from "../lib/process.mjs";

/** How often `text` occurs in `whole`. */
const occurrences = (whole, text) => whole.split(text).length - 1;

const RELOADED = "[kavro] the web process of window main ended (it crashed or was killed): its page is loaded again";
const GIVEN_UP = "[kavro] the web process of window main ended (it crashed or was killed) a third time within a minute";

/** The live WebKit processes among the children of `pid` whose name starts with `prefix`. */
function webkitChildren(pid, prefix = "WebKit") {
  const out = [];
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, "utf8");
      const comm = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const [state, ppid] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      // A killed one stays a zombie until the program has reaped it.
      if (Number(ppid) === pid && state !== "Z" && comm.startsWith(prefix)) out.push({ pid: Number(name), comm });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

/** The live web processes the program started (its children named WebKitWebProcess). */
const webProcesses = (pid) => webkitChildren(pid, "WebKitWebProces").map((p) => p.pid);

/** CPU time (user + system, in clock ticks) of process `pid` so far. */
function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return Number(fields[11]) + Number(fields[12]);
}

const TICKS_PER_SECOND = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim());

/**
 * Kills the page's web process with SIGKILL and waits for the program's line that says so
 * (`line`, one more than before); gives the killed process's pid.
 */
async function killWebProcess(app, line) {
  const pid = programPid(app.profile);
  assert.notEqual(pid, null, "the program is running");
  const before = occurrences(app.stderr(), line);
  const procs = webProcesses(pid);
  assert.equal(procs.length, 1, `one web process, found ${procs.join(", ")}`);
  killed.add(app);
  process.kill(procs[0], "SIGKILL");
  await waitFor(() => occurrences(app.stderr(), line) === before + 1, 20000, `"${line}"`);
  return procs[0];
}

/**
 * A new driver session on the running program of `app` (the one `launch` made has ended with
 * the web process), at the automation server the first driver started it with. Gives
 * { driver, end() }: end() closes the window, which ends the program, and the driver.
 */
async function attach(app) {
  const pid = programPid(app.profile);
  const server = fs.readFileSync(`/proc/${pid}/environ`, "utf8").split("\0")
    .find((e) => e.startsWith("WEBKIT_INSPECTOR_SERVER="))?.split("=")[1];
  assert.ok(server, "the program's automation server");
  const port = await freePort();
  const proc = spawn("WebKitWebDriver", [`--port=${port}`], { env: app.profile.env, stdio: "ignore" });
  let driver;
  await waitFor(async () => {
    try {
      driver = await WebDriver.createSession(new http.Executor(new http.HttpClient(`http://127.0.0.1:${port}`)),
        new Capabilities({ "webkitgtk:browserOptions": { targetAddress: server } }));
      await driver.getSession();
      return true;
    } catch {
      return false;
    }
  }, 20000, "a driver session on the running program");
  await driver.manage().setTimeouts({ script: 30000 });
  drivesProgramOf(driver, app);
  attached.add(proc);
  return {
    driver,
    // Lets go of a session that ended with the web process.
    async detach() {
      proc.kill("SIGTERM");
      attached.delete(proc);
    },
    async end() {
      await driver.close().catch(() => {});
      await waitFor(() => app.exitCode() !== null, 30000, "the program to end with its window");
      proc.kill("SIGTERM");
      attached.delete(proc);
    },
  };
}
const attached = new Set();
// The programs whose first driver session ended with a web process.
const killed = new WeakSet();
process.on("exit", () => attached.forEach((p) => p.kill("SIGKILL")));

/**
 * Ends the program of `app` through its window. The driver `launch` made may have ended with a
 * web process, and a session attached later (`session`) may have too: a new one closes the
 * window, and a program that still runs then is killed, so that a failure of the test shows
 * rather than the program's wait for a session that is gone.
 */
async function endProgram(app, session) {
  try {
    await session?.detach();
    const sessionGone = killed.has(app);
    if (sessionGone && app.exitCode() === null && programPid(app.profile) !== null) await (await attach(app)).end();
  } catch (e) {
    console.warn(`ending the program through its window: ${e.message}`);
    killProgram(app.profile);
  }
  await app.stop();
}

/** Starts `n` calls of test_sleep (`ms` each) that the page does not wait for. */
async function callsInFlight(driver, n, ms) {
  await driver.executeScript(
    "const [n, ms] = arguments; for (let i = 0; i < n; i++) window.__KAVRO__.invoke('test_sleep', { ms }).catch(() => {});",
    n,
    ms,
  );
}

describe("web process", () => {
  let app;
  let opened;
  let session = null;  // the driver attached after the first one ended with the web process
  before(async () => {
    const profile = makeProfile("webprocess");
    opened = installNotingBrowser(profile);
    app = await launch({ profile });
    await waitForBridge(app.driver);
  });
  after(async () => {
    if (app) await endProgram(app, session);
  });

  // How the page goes: each leaves the program without the calls of the document that went.
  const GOING = [
    ["a reload", "location.reload()"],
    ["a navigation to another page", "location.assign('/projects')"],
  ];
  for (const [name, go] of GOING) {
    test(`${name} with calls in flight leaves no pending call behind; their late answers are dropped`, async () => {
      const d = app.driver;
      const mark = "[kavro] test: document replaced: ";
      const marks = () => app.stdout().split("\n").filter((l) => l.startsWith(mark));
      await callsInFlight(d, 5, 1500);
      // The calls reach the program before the page goes: a call made after them is answered.
      assert.equal(await d.executeAsyncScript(
        "const done = arguments[0]; window.__KAVRO__.invoke('test_echo', { value: 'after' }).then(done, (e) => done(String(e)));"),
        "after");
      const before = marks().length;
      await d.executeScript(go);
      await waitFor(() => marks().length > before, 15000, "the release mark of the document that went");
      assert.equal(marks()[before], `${mark}5 calls released, 0 waiting`);
      await waitForBridge(d);
      // Their answers come meanwhile and find nothing; the next document starts with none.
      await sleep(2500);
      const again = marks().length;
      await d.executeScript("location.reload()");
      await waitFor(() => marks().length > again, 15000, "the next reload's release mark");
      assert.equal(marks()[again], `${mark}0 calls released, 0 waiting`);
      await waitForBridge(d);
    });
  }

  test("killed twice, the web process comes back each time at the first route; a click then calls its command; the program idles", async () => {
    let d = app.driver;
    const mark = "[kavro] test: web process ended: ";
    const marks = () => app.stdout().split("\n").filter((l) => l.startsWith(mark));
    await d.executeScript("history.pushState(null, '', '/elsewhere')");
    assert.equal(await d.getCurrentUrl(), "kavro-app://localhost/elsewhere");
    for (let round = 0; round < 2; round++) {
      await callsInFlight(d, 3, 30000);
      const before = marks().length;
      await killWebProcess(app, RELOADED);
      // The dead document's calls went with it.
      assert.equal(marks()[before], `${mark}3 calls released, 0 waiting`);
      await session?.detach();
      session = await attach(app);
      d = session.driver;
      await waitForBridge(d);
      assert.equal(await d.getCurrentUrl(), "kavro-app://localhost/");
      await find(d, "button.kv-login-btn", "使用飞书登录", 20000);
    }
    assert.equal(occurrences(app.stderr(), "[kavro] the web process"), 2, app.stderr());

    // A real click on the sign-in button: its command opens the authorisation page.
    assert.deepEqual(opened(), []);
    const button = await find(d, "button.kv-login-btn", "使用飞书登录");
    await button.click();
    await waitFor(() => opened().length === 1, 20000, "the sign-in page in the default browser");
    assert.match(opened()[0], /\/open-apis\/authen\/v1\/authorize\?/);
    await screenshot(d, "webprocess-after-two-deaths");
    // Back to the idle sign-in card (the waiting one turns a spinner, which keeps painting).
    await (await find(d, ".kv-login-page button", "取消")).click();
    await find(d, "button.kv-login-btn", "使用飞书登录");

    // Neither the program nor its new web process keeps a processor busy.
    const pid = programPid(app.profile);
    const procs = [pid, ...webProcesses(pid)];
    await sleep(1000);
    const start = procs.map(cpuTicks);
    const seconds = 3;
    await sleep(seconds * 1000);
    const used = procs.map((p, i) => (cpuTicks(p) - start[i]) / TICKS_PER_SECOND);
    const share = used.reduce((a, b) => a + b, 0) / seconds;
    assert.ok(share < 0.25, `program and web process used ${used.join(" s, ")} s of CPU in ${seconds} s`);
  });
});

test("a web process that dies three times within a minute ends the reloading with a message in the window", async () => {
  const profile = makeProfile("webprocess-three");
  installNotingBrowser(profile);
  const app = await launch({ profile });
  let session = null;
  try {
    let d = app.driver;
    await waitForBridge(d);
    for (let i = 0; i < 2; i++) {
      await killWebProcess(app, RELOADED);
      await session?.detach();
      session = await attach(app);
      d = session.driver;
      await waitForBridge(d);
    }
    await killWebProcess(app, GIVEN_UP);
    await session.detach();
    session = await attach(app);
    d = session.driver;
    await waitFor(async () => (await d.getCurrentUrl()) === "about:blank", 15000, "the message page");
    const text = await find(d, "#kavro-given-up", undefined, 15000);
    assert.match(await text.getText(), /一分钟内意外退出了三次/);
    assert.equal(await d.executeScript("return typeof window.__KAVRO__"), "undefined");
    // Nor the program's module's functions: it defines them in the application's documents only.
    assert.equal(await d.executeScript("return typeof window.__kavroLargeMessages"), "undefined");
    await screenshot(d, "webprocess-given-up");
    // No loop: the page is not loaded again, now or when the message's own process dies.
    await killWebProcess(app, "[kavro] the web process of window main ended (it crashed or was killed) while it showed why");
    await sleep(2000);
    assert.equal(occurrences(app.stderr(), RELOADED), 2, app.stderr());
    assert.equal(occurrences(app.stderr(), "[kavro] the web process"), 4, app.stderr());
    assert.equal(webProcesses(programPid(app.profile)).length, 0, "no web process started again");
    assert.equal(app.exitCode(), null, "the program runs on");
    await session.detach();
    session = await attach(app);
  } finally {
    await endProgram(app, session);
  }
});

/** Whether process `pid` still runs (a zombie no longer counts). */
function running(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    return false;
  }
}

// What the page does when the program ends: nothing, or an endless loop of its own script
// (which keeps its web process from reading anything the program sent or closed).
const PAGES = [
  ["an idle page", null],
  ["a page in an endless loop", "for (;;) {}"],
  // (Its values are let go again after a while, so that a web process left behind cannot take
  // the machine's memory.)
  ["a page that allocates without end",
    "let a = []; for (;;) { a.push({ a: new Array(1000).fill(a.length) }); if (a.length > 2000) a = []; }"],
];

/** Runs `script` in the page of `app`; a driver that gives no answer in 10 s fails the test. */
async function runInPage(app, script) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error("the driver gave no answer for the page's script")), 10000);
  });
  try {
    await Promise.race([app.driver.executeScript(script), late]);
  } finally {
    clearTimeout(timer);
  }
}

/** The state letter of process `pid` ("R" while it runs on a processor), or null once gone. */
function stateOf(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0];
  } catch {
    return null;
  }
}

// How the program ends, after the page's loop (if any) has started; or (a third entry) asked by
// the page itself, its loop right after.
const ENDS = [
  ["closing the window", (app) => app.driver.close().catch(() => {})],
  ...["SIGTERM", "SIGINT", "SIGHUP"].map((signal) => [signal, (app) => process.kill(programPid(app.profile), signal)]),
  ["plugin:process|exit", null,
    "window.__KAVRO__.invoke('plugin:process|exit', { code: 0 }).catch(() => {});"],
  ["plugin:process|restart", null, "window.__KAVRO__.invoke('plugin:process|restart', {}).catch(() => {});"],
];

const CASES = [
  ...ENDS.map((end) => [end, PAGES[0]]),
  ...ENDS.map((end) => [end, PAGES[1]]),
  [ENDS[1], PAGES[2]],
];

describe("the program's end", () => {
  for (const [[end, how, asked], [page, script]] of CASES) {
    test(`${end} with ${page} takes the program's web processes with it`, async () => {
      const profile = makeProfile("webprocess-end");
      const app = await launch({ profile });
      let children = [];
      try {
        await waitForBridge(app.driver);
        const pid = programPid(app.profile);
        children = webkitChildren(pid);
        const page = children.find((c) => c.comm.startsWith("WebKitWebProces"));
        assert.ok(page, `a web process: ${JSON.stringify(children)}`);
        if (asked) {
          // The page asks for the end and goes on with its loop at once (the driver then has
          // no answer for its script).
          app.driver.executeScript(`${asked} ${script ?? ""}`).catch(() => {});
        } else {
          if (script) {
            // Started a little after the driver's script, so that the driver has its answer.
            await runInPage(app, `setTimeout(() => { ${script} }, 300);`);
            // Its loop runs (its timer has fired, and the web process keeps a processor): an end
            // before that would find the page idle.
            await sleep(1000);
            await waitFor(() => {
              const states = [];
              for (let i = 0; i < 5; i++) states.push(stateOf(page.pid));
              return states.every((st) => st === "R");
            }, 10000, "the page's loop to run");
          }
          await how(app);
        }
        await waitFor(() => app.exitCode() !== null, 20000, "the program to end");
        assert.equal(app.exitCode(), 0, app.stderr().slice(-4000));
        // Within a second or two of the program's end, none of its WebKit processes runs.
        await waitFor(() => children.every((c) => !running(c.pid)), 2000,
          `the program's WebKit processes to end (${JSON.stringify(children)})`)
          .catch(() => assert.fail(`still running after the program ended: ${
            JSON.stringify(children.filter((c) => running(c.pid)))}`));
      } finally {
        // A restart's new program ends on SIGTERM, with its own web processes.
        const restarted = processesOf(programPath(), `HOME=${profile.dirs.home}`);
        for (const pid of restarted) process.kill(pid, "SIGTERM");
        await waitFor(() => processesOf(programPath(), `HOME=${profile.dirs.home}`).length === 0, 20000,
          "the restarted program to end").catch(() => restarted.forEach((pid) => {
          try {
            process.kill(pid, "SIGKILL");
          } catch {
            // ended
          }
        }));
        for (const c of children) {
          if (running(c.pid)) {
            try {
              process.kill(c.pid, "SIGKILL");
            } catch {
              // ended
            }
          }
        }
        await app.stop();
      }
    });
  }
});
