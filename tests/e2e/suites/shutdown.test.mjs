// The end of the program while fetches are slow: closing the window while the backend takes
// its time over a plain and a paged fetch ends the program at once with exit status 0, and
// nothing in its error output says a task or a sanitizer tripped on the way out.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import test from "node:test";

import { admin, backend, saveUser } from "../lib/backend.mjs";
import { launch, makeProfile, programPath, sleep, waitFor, waitForBridge } from "../lib/harness.mjs";
import { processesOf, programPid } from "../lib/process.mjs";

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

/** What the program left in its runtime folder: its module's folder and its single instance's
 *  socket (the lock file may stay; the accessibility bus's folder is not the program's). */
function leftovers(profile) {
  return fs.readdirSync(profile.dirs.runtime, { withFileTypes: true })
    .filter((e) => e.name.startsWith("kavro-module-") || e.isSocket())
    .map((e) => e.name);
}

/** Ten calls that wait a minute on the worker pool, in flight. */
async function callsInFlight(driver) {
  await driver.executeScript(
    "for (let i = 0; i < 10; i++) window.__KAVRO__.invoke('test_sleep', { ms: 60000 }).catch(() => {});");
}

// Every way the program ends takes its module folder and its single instance's socket with it,
// with exit status 0; a signal of the desktop (logout) or the terminal ends it as closing its
// window does.
const WAYS = [
  ["closing the window with calls in flight", async (app) => {
    await callsInFlight(app.driver);
    await app.driver.close().catch(() => {});
  }],
  ["plugin:process|exit", async (app) => {
    await callsInFlight(app.driver);
    await app.driver.executeScript("window.__KAVRO__.invoke('plugin:process|exit', { code: 0 });").catch(() => {});
  }],
  ...["SIGTERM", "SIGINT", "SIGHUP"].map((signal) => [signal, async (app) => {
    await callsInFlight(app.driver);
    process.kill(programPid(app.profile), signal);
  }]),
];

for (const [way, end] of WAYS) {
  test(`${way} ends the program with exit 0 and leaves nothing of it in the runtime folder`, async () => {
    const profile = makeProfile("end");
    const app = await launch({ profile, keepProfile: true });
    try {
      await waitForBridge(app.driver);
      assert.equal(leftovers(profile).filter((n) => n.startsWith("kavro-module-")).length, 1, "the module's folder");
      await end(app);
      await waitFor(() => app.exitCode() !== null, 20000, "the program to end");
      assert.equal(app.exitCode(), 0, `exit ${app.exitCode()}; stderr:\n${app.stderr().slice(-4000)}`);
      assert.deepEqual(leftovers(profile), []);
    } finally {
      await app.stop();
      profile.cleanup();
    }
  });
}

test("a restart leaves nothing of the old program in the runtime folder; the new one ends the same way", async () => {
  const profile = makeProfile("restart");
  const app = await launch({ profile, keepProfile: true });
  let restarted = [];
  try {
    await waitForBridge(app.driver);
    const old = programPid(profile);
    await app.driver.executeScript("window.__KAVRO__.invoke('plugin:process|restart', {});").catch(() => {});
    await waitFor(() => app.exitCode() !== null, 20000, "the old program to end");
    assert.equal(app.exitCode(), 0, app.stderr().slice(-4000));
    restarted = await waitFor(() => {
      const pids = processesOf(programPath(), `HOME=${profile.dirs.home}`).filter((p) => p !== old);
      return pids.length > 0 ? pids : null;
    }, 20000, "the restarted program");
    // The new program's own folder, and none of the old one's.
    await waitFor(() => leftovers(profile).some((n) => n.startsWith(`kavro-module-${restarted[0]}-`)), 20000,
      "the new program's module folder");
    assert.deepEqual(leftovers(profile).filter((n) => n.startsWith(`kavro-module-${old}-`)), []);
    process.kill(restarted[0], "SIGTERM");
    await waitFor(() => processesOf(programPath(), `HOME=${profile.dirs.home}`).length === 0, 30000,
      "the restarted program to end on SIGTERM");
    assert.deepEqual(leftovers(profile), []);
  } finally {
    for (const pid of restarted) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // ended
      }
    }
    await app.stop();
    profile.cleanup();
  }
});

/** The signals process `pid` ignores, from its status (bit n - 1 for signal n). */
function ignoredSignals(pid) {
  const mask = /^SigIgn:\s*([0-9a-f]+)$/m.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
  return mask ? BigInt(`0x${mask[1]}`) : 0n;
}

/** Whether process `pid` has a live web process among its children. */
function hasWebProcess(pid) {
  return fs.readdirSync("/proc").some((name) => {
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, "utf8");
      const [state, ppid] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      return Number(ppid) === pid && state !== "Z" && stat.includes("(WebKitWebProces)");
    } catch {
      return false;
    }
  });
}

// Started as `nohup` starts a program (a signal ignored before it runs), the program keeps the
// ignore: that signal leaves it running, and SIGTERM still ends it with exit 0.
const IGNORED = [["SIGHUP", "HUP", 1], ["SIGINT", "INT", 2]];
for (const [signal, trapName, number] of IGNORED) {
  test(`a program started with ${signal} ignored survives ${signal}; SIGTERM still ends it with exit 0`, async () => {
    const profile = makeProfile("ignored");
    const child = spawn("/bin/sh", ["-c", `trap '' ${trapName}; exec "$0"`, programPath()],
      { env: profile.env, stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d));
    let exit = null;
    const ended = new Promise((resolve) => child.on("exit", (code, sig) => resolve((exit = { code, sig }))));
    try {
      // Up with its window and page.
      await waitFor(() => exit !== null || hasWebProcess(child.pid), 30000, "the program's web process");
      assert.equal(exit, null, stderr);
      assert.ok(ignoredSignals(child.pid) & (1n << BigInt(number - 1)), `${signal} ignored in the program`);
      process.kill(child.pid, signal);
      await sleep(1500);
      assert.equal(exit, null, `ended by ${signal}: ${JSON.stringify(exit)}; stderr:\n${stderr.slice(-4000)}`);
      assert.ok(ignoredSignals(child.pid) & (1n << BigInt(number - 1)), `${signal} still ignored`);
      process.kill(child.pid, "SIGTERM");
      await waitFor(() => exit !== null, 20000, "the program to end on SIGTERM");
      assert.deepEqual(await ended, { code: 0, sig: null }, stderr.slice(-4000));
    } finally {
      if (exit === null) {
        child.kill("SIGKILL");
        await ended;
      }
      profile.cleanup();
    }
  });
}

test("a restart of a program started with SIGHUP ignored keeps the ignore in the new program", async () => {
  const profile = makeProfile("ignored-restart");
  // Started through the driver as `nohup` would start it.
  const starter = `${profile.dirs.root}/nohup.sh`;
  fs.writeFileSync(starter, `#!/bin/sh\ntrap '' HUP\nexec "${programPath()}" "$@"\n`, { mode: 0o755 });
  profile.program = starter;
  const app = await launch({ profile, keepProfile: true });
  const ours = () => processesOf(programPath(), `HOME=${profile.dirs.home}`);
  let restarted = [];
  try {
    await waitForBridge(app.driver);
    const [old] = ours();
    assert.ok(ignoredSignals(old) & 1n, "SIGHUP ignored in the program");
    await app.driver.executeScript("window.__KAVRO__.invoke('plugin:process|restart', {});").catch(() => {});
    await waitFor(() => app.exitCode() !== null, 20000, "the old program to end");
    assert.equal(app.exitCode(), 0, app.stderr().slice(-4000));
    restarted = await waitFor(() => {
      const pids = ours().filter((p) => p !== old);
      return pids.length > 0 && hasWebProcess(pids[0]) ? pids : null;
    }, 30000, "the restarted program with its page");
    assert.ok(ignoredSignals(restarted[0]) & 1n, "SIGHUP ignored in the restarted program");
    process.kill(restarted[0], "SIGHUP");
    await sleep(1500);
    assert.deepEqual(ours(), restarted, "the restarted program ended on SIGHUP");
    process.kill(restarted[0], "SIGTERM");
    await waitFor(() => ours().length === 0, 20000, "the restarted program to end on SIGTERM");
  } finally {
    for (const pid of ours()) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // ended
      }
    }
    await app.stop();
    profile.cleanup();
  }
});
