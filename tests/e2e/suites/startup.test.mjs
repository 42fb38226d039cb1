// Start-up and the end of the process.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { spawn, spawnSync } from "node:child_process";
import { describe, test } from "node:test";

import { IDENTIFIER } from "../lib/backend.mjs";
import { invoke, launch, makeProfile, programPath, runDirect, sleep, waitFor, waitForBridge } from "../lib/harness.mjs";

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
      // The single instance's socket, made before the setup, went with the failed start.
      const sockets = fs.readdirSync(profile.dirs.runtime, { withFileTypes: true }).filter((e) => e.isSocket());
      assert.deepEqual(sockets.map((e) => e.name), []);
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

/** Starts the program of `profile` without a driver; `ended` settles with its exit. */
function startDirect(profile, args = []) {
  const child = spawn(profile.program ?? programPath(), args, { env: profile.env, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const ended = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal, stderr })));
  return { child, ended };
}

/** Waits for `run` to end, killing it after `ms`. */
async function endOf(run, ms = 30000) {
  const timer = setTimeout(() => run.child.kill("SIGKILL"), ms);
  const r = await run.ended;
  clearTimeout(timer);
  return r;
}

const LOCK = `${IDENTIFIER}.lock`;

/** What a start left in its runtime folder besides its lock file, of the program's own: its
 *  socket, its module's folder (the session bus, dconf and accessibility folders that the
 *  toolkit may make there are not the program's). */
function leftInRuntime(profile) {
  return fs.readdirSync(profile.dirs.runtime, { withFileTypes: true })
    .filter((e) => e.name !== LOCK && (e.name.startsWith(IDENTIFIER) || e.name.startsWith("kavro-") || e.isSocket()))
    .map((e) => e.name);
}

/** True once the process `pid` runs the program's own code: it has caught SIGTERM, or it has
 *  opened its lock file, whichever comes first. Before that the system's loader maps its
 *  libraries, and a signal takes the default action, which no program can change. */
function programRuns(pid, profile) {
  try {
    const caught = /^SigCgt:\s*([0-9a-f]+)$/m.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
    if (caught && (BigInt(`0x${caught[1]}`) >> 14n) & 1n) return true; // bit 15 - 1: SIGTERM
    const lock = path.join(profile.dirs.runtime, LOCK);
    return fs.readdirSync(`/proc/${pid}/fd`).some((fd) => {
      try {
        return fs.readlinkSync(`/proc/${pid}/fd/${fd}`) === lock;
      } catch {
        return false;
      }
    });
  } catch {
    return false; // not started, or ended
  }
}

describe("signals during the start", () => {
  // Spread over a start on a loaded machine: before the context is built, around the single
  // instance's socket, the toolkit's and the web context's start, the window and the page.
  const CASES = [
    ["SIGTERM", 0], ["SIGINT", 0], ["SIGHUP", 0],
    ["SIGTERM", 30], ["SIGINT", 120], ["SIGHUP", 300],
    ["SIGTERM", 600], ["SIGINT", 1100], ["SIGHUP", 2000],
  ];
  for (const [signal, ms] of CASES) {
    test(`${signal} ${ms} ms into the start ends it with 0 and leaves only the lock file`, async () => {
      const profile = makeProfile("start-signal");
      try {
        const run = startDirect(profile);
        const stopAt = Date.now() + 20000;
        while (!programRuns(run.child.pid, profile)) {
          assert.ok(Date.now() < stopAt, "the program did not start its own code");
          await new Promise((r) => setImmediate(r));
        }
        if (ms > 0) await sleep(ms);
        run.child.kill(signal);
        const r = await endOf(run);
        assert.equal(r.signal, null, `ended by ${r.signal}; stderr:\n${r.stderr.slice(-2000)}`);
        assert.equal(r.code, 0, r.stderr.slice(-2000));
        assert.deepEqual(leftInRuntime(profile), []);
      } finally {
        profile.cleanup();
      }
    });
  }

  test("a later start that waits on a busy instance ends with 0 on SIGTERM, at once", async () => {
    const profile = makeProfile("start-signal-later", { KAVRO_TEST_HANDOVER_WAIT_MS: "60000" });
    const first = startDirect(profile);
    try {
      await waitFor(() => fs.existsSync(path.join(profile.dirs.runtime, `${IDENTIFIER}.sock`)), 30000, "the first instance's socket");
      // The first instance answers nobody while it is stopped.
      process.kill(first.child.pid, "SIGSTOP");
      const later = startDirect(profile, ["kavro://oauth-callback?code=c&state=s"]);
      await waitFor(() => programRuns(later.child.pid, profile), 20000, "the later start");
      await sleep(500);
      const sent = Date.now();
      later.child.kill("SIGTERM");
      const r = await endOf(later);
      assert.equal(r.signal, null, r.stderr);
      assert.equal(r.code, 0, r.stderr);
      assert.ok(Date.now() - sent < 10000, "the later start went on waiting");
      process.kill(first.child.pid, "SIGCONT");
      first.child.kill("SIGTERM");
      assert.equal((await endOf(first)).code, 0);
      assert.deepEqual(leftInRuntime(profile), []);
    } finally {
      try {
        process.kill(first.child.pid, "SIGCONT");
        first.child.kill("SIGKILL");
      } catch {
        // ended
      }
      profile.cleanup();
    }
  });
});

describe("temporary files of interrupted saves", () => {
  const SAVED = ["ai_config.json", "feishu_user.json"];

  /** Holds an flock on `file` in a process of its own, as a live writer does; `release` ends it. */
  async function holdLock(file) {
    const holder = spawn("flock", ["--exclusive", file, "sleep", "600"], { stdio: "ignore" });
    await waitFor(() => spawnSync("flock", ["--exclusive", "--nonblock", file, "true"]).status === 1, 10000,
      "the holder's lock");
    return { release: () => holder.kill("SIGKILL") };
  }

  test("the start removes what killed saves left, and nothing else", async () => {
    const profile = makeProfile("stale-temps");
    const dir = path.join(profile.dirs.data, IDENTIFIER);
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    const outside = path.join(profile.dirs.root, "outside.json");
    fs.writeFileSync(outside, "another program's file");
    const stale = SAVED.map((name) => `.${name}.tmp-a1B2c3`);
    const kept = [
      ".ai_config.json.tmp-a1B2c", // not a name the save makes
      ".ai_config.json.tmp-a1B2c34",
      "ai_config.json.tmp-a1B2c3",
      ".notes.json.tmp-a1B2c3", // another file's
      ".ai_config.json.swp",
      "ai_config.json",
    ];
    for (const name of [...stale, ...kept]) fs.writeFileSync(path.join(dir, name), "{}");
    // A link that looks like a temporary file: neither it nor what it names goes.
    fs.symlinkSync(outside, path.join(dir, ".feishu_user.json.tmp-L1nk00"));
    kept.push(".feishu_user.json.tmp-L1nk00");
    // A save in flight in another process: its file is locked.
    const live = path.join(dir, ".feishu_user.json.tmp-L1ve00");
    fs.writeFileSync(live, "half");
    const writer = await holdLock(live);
    kept.push(".feishu_user.json.tmp-L1ve00");
    const run = startDirect(profile);
    try {
      // The module's folder is made after the single instance's start, where the files go.
      await waitFor(() => fs.readdirSync(profile.dirs.runtime).some((n) => n.startsWith("kavro-module-")), 30000,
        "the program's start");
      assert.deepEqual(fs.readdirSync(dir).sort(), [...kept].sort());
      assert.equal(fs.readFileSync(outside, "utf8"), "another program's file");
      run.child.kill("SIGTERM");
      assert.equal((await endOf(run)).code, 0);
    } finally {
      writer.release();
      run.child.kill("SIGKILL");
      profile.cleanup();
    }
  });

  test("a later start that hands over to the running instance removes none of its files", async () => {
    const profile = makeProfile("stale-temps-later");
    const dir = path.join(profile.dirs.data, IDENTIFIER);
    const first = startDirect(profile);
    try {
      await waitFor(() => fs.readdirSync(profile.dirs.runtime).some((n) => n.startsWith("kavro-module-")), 30000,
        "the first instance's start");
      // What the running instance may be writing (not locked here: only the order keeps it).
      fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
      const inFlight = SAVED.map((name) => `.${name}.tmp-R2n9xQ`);
      for (const name of inFlight) fs.writeFileSync(path.join(dir, name), "half");
      const later = await runDirect({ profile, args: ["kavro://oauth-callback?code=c&state=s"] });
      assert.equal(later.code, 0, later.stderr);
      assert.deepEqual(fs.readdirSync(dir).filter((n) => n.includes(".tmp-")).sort(), [...inFlight].sort());
      first.child.kill("SIGTERM");
      assert.equal((await endOf(first)).code, 0);
    } finally {
      first.child.kill("SIGKILL");
      profile.cleanup();
    }
  });
});
