// End-to-end harness: the real program under Xvfb, driven through WebKitWebDriver.
//
// Every run gets private HOME / XDG folders, a time zone other than UTC+8 and the Chinese
// locale when the machine has it. The program is started by the driver through a small
// wrapper that records its exit code.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { Capabilities, WebDriver } from "selenium-webdriver";
import http from "selenium-webdriver/http/index.js";

import { findSecrets, noteErrorText } from "./secrets.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

export const WINDOW = { width: 1000, height: 700 };

/** The program under test: $KAVRO_PROGRAM, else the default test build. */
export function programPath() {
  const p = process.env.KAVRO_PROGRAM ?? path.resolve(here, "../../../build-test/src/app/kavro");
  if (!fs.existsSync(p)) throw new Error(`program not found: ${p} (set KAVRO_PROGRAM)`);
  return p;
}

/** Where suites save screenshots and logs. */
export function artifactsDir() {
  const dir = process.env.KAVRO_E2E_ARTIFACTS ?? path.resolve(here, "../../../test-artifacts/e2e");
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

function chineseLocale() {
  const r = spawnSync("locale", ["-a"], { encoding: "utf8" });
  const names = (r.stdout ?? "").split("\n").map((s) => s.trim());
  const found = names.find((n) => /^zh_CN\.utf-?8$/i.test(n));
  return found ?? null;
}

/**
 * A private profile: HOME, XDG data/config/cache/runtime folders, the environment the
 * program runs with. `extraEnv` is added on top. Setting `profile.program` makes `launch` and
 * `runDirect` start that program file instead of the test build (e.g. a private copy).
 */
export function makeProfile(name = "run", extraEnv = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `kavro-e2e-${name}-`));
  const dirs = {
    root,
    home: path.join(root, "home"),
    data: path.join(root, "home/.local/share"),
    config: path.join(root, "home/.config"),
    cache: path.join(root, "home/.cache"),
    runtime: path.join(root, "runtime"),
  };
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  fs.chmodSync(dirs.runtime, 0o700);
  const locale = chineseLocale();
  const env = {
    PATH: process.env.PATH,
    DISPLAY: process.env.DISPLAY,
    ...(process.env.XAUTHORITY ? { XAUTHORITY: process.env.XAUTHORITY } : {}),
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.runtime,
    TZ: "Europe/Berlin",
    LANG: locale ?? "C.UTF-8",
    NO_AT_BRIDGE: "1",
    GDK_BACKEND: "x11",
    // The web process may outlive the program for a moment; without a shader cache it writes
    // nothing into the profile that is about to be removed.
    MESA_SHADER_CACHE_DISABLE: "true",
    // No update check against the build's feed address; the update suite names its own feed.
    KAVRO_TEST_UPDATE_FEED: "off",
    ...extraEnv,
  };
  if (locale) env.LC_ALL = locale;
  // A sanitizer build of the program takes its options from the run's environment.
  for (const k of ["ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"]) if (process.env[k]) env[k] = process.env[k];
  if (process.env.KAVRO_TEST_BACKEND_STATE) env.KAVRO_TEST_BACKEND_STATE = process.env.KAVRO_TEST_BACKEND_STATE;
  // The benchmark measures the web-process module's fallbacks with this set (docs/bridge.md).
  if (process.env.KAVRO_TEST_ENGINE_FALLBACKS && !("KAVRO_TEST_ENGINE_FALLBACKS" in extraEnv)) {
    env.KAVRO_TEST_ENGINE_FALLBACKS = process.env.KAVRO_TEST_ENGINE_FALLBACKS;
  }
  return { dirs, env, exitFile: path.join(root, "exit-code"), cleanup: () => fs.rmSync(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }) };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, "127.0.0.1");
      s.once("connect", () => {
        s.end();
        resolve(true);
      });
      s.once("error", () => resolve(false));
    });
    if (ok) return;
    await sleep(100);
  }
  throw new Error(`WebKitWebDriver did not listen on port ${port}`);
}

// How a program ends once its session is closed. It ends by itself, in a second on a busy
// machine. One still running after SIGTERM_AFTER_MS is sent SIGTERM, as a desktop ends a
// program; it must then end with exit 0 within SIGTERM_GRACE_MS (the program ends in well
// under a second on the signal), else its suite fails. One whose process is not found then
// gets ENDS_WITHIN_MS more to end.
const SIGTERM_AFTER_MS = 20000;
const SIGTERM_GRACE_MS = 10000;
const ENDS_WITHIN_MS = 60000;
/** The file in the artifacts folder with one line for each program that needed the SIGTERM
 *  (`<time> <suite> pid <pid>: <how it ended>`); scripts/test.sh counts them. */
export const SIGTERM_RECORD = "sigterm-ends.txt";

// The profile (with its program file) of each driver that `launch` started: screenshots find
// the program's window through it.
const driven = new WeakMap();

/** Counts `driver`, a further session on the program of `app` (made by a suite), as one of the
 *  program's drivers, for screenshot(). */
export function drivesProgramOf(driver, app) {
  driven.set(driver, driven.get(app.driver));
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls `fn` until it gives a truthy value (returned) or `ms` pass (throws). */
export async function waitFor(fn, ms = 15000, what = "condition") {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}

/** Writes the profile's wrapper that runs `program` (with the wrapper's arguments), its output
 *  into the profile's logs and its exit status into `profile.exitFile`; gives its path. */
export function wrapperScript(profile, program) {
  const wrapper = path.join(profile.dirs.root, "launch.sh");
  fs.writeFileSync(
    wrapper,
    [
      "#!/bin/sh",
      `"${program}" "$@" >>"${profile.dirs.root}/stdout.log" 2>>"${profile.dirs.root}/stderr.log"`,
      // Written whole and then renamed: a reader never sees a file that is still empty.
      `echo $? >"${profile.exitFile}.part" && mv "${profile.exitFile}.part" "${profile.exitFile}"`,
      "",
    ].join("\n"),
    { mode: 0o755 },
  );
  return wrapper;
}

/**
 * Starts WebKitWebDriver and, through it, the program with `args`; `tz`, when given, is the
 * time zone of this start (else the profile's).
 * Gives { driver, profile, exitCode(), stdout(), stderr(), stop() }.
 */
export async function launch({ args = [], profile = makeProfile(), keepProfile = false, tz } = {}) {
  const port = await freePort();
  const driverProc = spawn("WebKitWebDriver", [`--port=${port}`], {
    env: tz ? { ...profile.env, TZ: tz } : profile.env,
    stdio: ["ignore", "ignore", "pipe"],
  });
  let driverLog = "";
  driverProc.stderr.on("data", (d) => (driverLog += d));
  await waitForPort(port, 15000);

  const program = profile.program ?? programPath();
  const caps = new Capabilities({
    "webkitgtk:browserOptions": { binary: wrapperScript(profile, program), args },
  });
  const executor = new http.Executor(new http.HttpClient(`http://127.0.0.1:${port}`));
  // The driver waits for the program forever when it never comes up: watch its exit file.
  let watchdog;
  const ended = new Promise((_, reject) => {
    watchdog = setInterval(() => {
      if (fs.existsSync(profile.exitFile)) {
        const read = (f) => {
          try {
            return fs.readFileSync(path.join(profile.dirs.root, f), "utf8");
          } catch {
            return "";
          }
        };
        reject(new Error(`the program ended before the session started (exit ${read("exit-code").trim()}): ${read("stderr.log")}`));
      }
    }, 200);
  });
  let driver;
  try {
    driver = WebDriver.createSession(executor, caps);
    await Promise.race([driver.getSession(), ended]);
  } catch (e) {
    driverProc.kill("SIGTERM");
    throw e;
  } finally {
    clearInterval(watchdog);
  }
  driven.set(driver, { ...profile, program });
  await driver.manage().setTimeouts({ script: 30000 });
  try {
    await driver.manage().window().setRect(WINDOW);
  } catch {
    // the program opens at this size itself
  }

  const read = (f) => {
    try {
      return fs.readFileSync(path.join(profile.dirs.root, f), "utf8");
    } catch {
      return "";
    }
  };
  return {
    driver,
    profile,
    driverLog: () => driverLog,
    stdout: () => read("stdout.log"),
    stderr: () => read("stderr.log"),
    /** The program's exit code once it ended, else null. */
    exitCode: () => {
      try {
        const text = fs.readFileSync(profile.exitFile, "utf8").trim();
        return /^\d+$/.test(text) ? Number(text) : null;
      } catch {
        return null;
      }
    },
    async stop() {
      // Kept for the failure text: a driver that could not close the window leaves the program
      // running, which is not the program's fault.
      let quitError = null;
      try {
        await driver.quit();
      } catch (e) {
        quitError = e; // the program may have ended already
      }
      driverProc.kill("SIGTERM");
      const failure = await awaitProgramEnd(profile, program, {
        note: quitError ? ` (closing the session failed: ${quitError.message ?? quitError})` : " (the session closed)",
      });
      // No key, code, state or token in what the program logged or in an error text.
      const hits = await findSecrets({ stdout: read("stdout.log"), stderr: read("stderr.log") });
      if (!keepProfile) profile.cleanup();
      if (hits.length > 0) throw new Error(`secrets in logs or error texts:\n${hits.join("\n")}`);
      if (failure) throw new Error(`${failure}\nstderr:\n${read("stderr.log").slice(-4000)}`);
    },
  };
}

/**
 * Waits for the program of `profile` (its program file `program`) to end once its session has
 * closed: by itself, or on the SIGTERM it is sent after `sigtermAfterMs`, with exit 0 within
 * `graceMs` of it. A program that does not end is killed (gdb's backtraces of its threads saved
 * first), so that its profile can go. Each SIGTERM is a line of SIGTERM_RECORD. Gives null when
 * the program ended so, else the failure's text, whose first line ends with `note`.
 */
export async function awaitProgramEnd(profile, program,
  { sigtermAfterMs = SIGTERM_AFTER_MS, graceMs = SIGTERM_GRACE_MS, endsWithinMs = ENDS_WITHIN_MS, note = "" } = {}) {
  const { killProgram, programPid } = await import("./process.mjs");
  const ended = () => fs.existsSync(profile.exitFile);
  const endsWithin = (ms) => waitFor(ended, ms, "the program's exit code").then(() => true, () => false);
  const killed = async (failure, pid) => {
    const text = `${failure}${note}\n${backtraces(pid)}`;
    killProgram({ ...profile, program });
    await endsWithin(15000);
    return text;
  };
  if (await endsWithin(sigtermAfterMs)) return null;
  // On a loaded machine a closed session now and then leaves the program's window open (the
  // program itself idles in its main loop, nothing in its output): it is ended as a desktop ends
  // it. The ends by closing the window are the shutdown suite's own cases.
  const pid = programPid({ ...profile, program });
  let signalled = false;
  try {
    if (pid !== null) process.kill(pid, "SIGTERM");
    signalled = pid !== null;
  } catch {
    // ended meanwhile
  }
  if (!signalled) {
    if (await endsWithin(endsWithinMs)) return null;
    return killed(`the program did not end within ${endsWithinMs / 1000} s after its session closed`, programPid({ ...profile, program }));
  }
  console.error(`[harness] the program (pid ${pid}) outlived its closed session by ${sigtermAfterMs / 1000} s: sent SIGTERM`);
  const record = (how) => fs.appendFileSync(path.join(artifactsDir(), SIGTERM_RECORD),
    `${new Date().toISOString()} ${path.basename(process.argv[1] ?? "node")} pid ${pid}: ${how}\n`);
  const sent = `the program outlived its closed session by ${sigtermAfterMs / 1000} s and was sent SIGTERM`;
  // Its wrapper writes the status as it ends (a moment later when the grace ran out meanwhile).
  if (await endsWithin(graceMs) || (!alive(pid) && await endsWithin(2000))) {
    const code = fs.readFileSync(profile.exitFile, "utf8").trim();
    record(`exit ${code}`);
    return code === "0" ? null : `${sent}; it ended with exit ${code}, not 0${note}`;
  }
  if (!alive(pid)) {
    record("ended, exit status unknown");
    return `${sent}; it ended, but with no exit status${note}`;
  }
  record(`not ended within ${graceMs / 1000} s, killed`);
  return killed(`${sent}; it did not end within ${graceMs / 1000} s of it`, pid);
}

/** Whether process `pid` still runs (a zombie no longer counts). */
function alive(pid) {
  try {
    return !/^\S+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return false;
  }
}

/** Where each thread of a program that does not end is waiting: gdb's backtraces, saved to the
 *  artifacts folder; gives a line that names the file (or why there is none). */
function backtraces(pid) {
  if (pid === null) return "backtraces: the program's process was not found";
  const r = spawnSync("gdb", ["-batch", "-p", String(pid), "-ex", "thread apply all bt"],
    { encoding: "utf8", timeout: 60000, maxBuffer: 16 * 1024 * 1024 });
  if (r.error) return `backtraces: gdb: ${r.error.message}`;
  const file = path.join(artifactsDir(), `hang-${pid}-backtraces.txt`);
  fs.writeFileSync(file, `${r.stdout}${r.stderr}`);
  return `backtraces of its threads: ${file}`;
}

/** Waits until the page at the app origin carries the bridge primitive. */
export async function waitForBridge(driver, ms = 20000) {
  await waitFor(
    () => driver.executeScript("return !!(window.__KAVRO__ && location.href.startsWith('kavro-app://localhost/'))"),
    ms,
    "the bridge primitive",
  );
}

/**
 * Calls a command through the real window's bridge primitive. Gives
 * { ok: true, value } or { ok: false, error, errorType } (errorType: typeof the rejection,
 * "Error" for an Error object).
 */
export async function invoke(driver, cmd, args) {
  const r = await driver.executeAsyncScript(
    `const [cmd, args, done] = arguments;
     window.__KAVRO__.invoke(cmd, args === null ? undefined : args).then(
       (value) => done({ ok: true, value: value === undefined ? null : value }),
       (error) => done({ ok: false, error: error instanceof Error ? String(error.message) : error,
                         errorType: error instanceof Error ? "Error" : typeof error }));`,
    cmd,
    args ?? null,
  );
  if (r && !r.ok) noteErrorText(r.error);
  return r;
}

/** Starts listening to `event` in the page; the payloads collect in window.__kavroEvents[event]. */
export async function collectEvents(driver, event) {
  const r = await driver.executeAsyncScript(
    `const [event, done] = arguments;
     window.__kavroEvents = window.__kavroEvents || {};
     window.__kavroEvents[event] = [];
     const handler = window.__KAVRO__.transformCallback((e) => window.__kavroEvents[event].push(e));
     window.__KAVRO__.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler })
       .then((id) => done({ ok: true, id }), (e) => done({ ok: false, error: String(e) }));`,
    event,
  );
  if (!r.ok) throw new Error(`listen failed: ${r.error}`);
  return r.id;
}

export async function events(driver, event) {
  return driver.executeScript("return (window.__kavroEvents || {})[arguments[0]] || [];", event);
}

/** Runs the program directly (no driver) with the profile's environment. */
export function runDirect({ args = [], profile, env = {}, timeoutMs = 30000 }) {
  return new Promise((resolve) => {
    const child = spawn(profile.program ?? programPath(), args, { env: { ...profile.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => (stdout += d));
    child.stderr.on("data", (d) => (stderr += d));
    const timer = setTimeout(() => child.kill("SIGKILL"), timeoutMs);
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

// Screenshots come from the X server, not from the driver: a capture of the program's window on
// the display shows what a person sees, of the window's size (the engine's own rendering of the
// page can be right while the window on the display does not repaint).

function x11(cmd, args, encoding = "utf8") {
  const r = spawnSync(cmd, args, { encoding, maxBuffer: 64 * 1024 * 1024 });
  if (r.error) throw new Error(`${cmd}: ${r.error.message} (scripts/bootstrap.sh installs it)`);
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(" ")} failed (${r.status}): ${String(r.stderr).trim()}`);
  return r.stdout;
}

/** The X window of the driver's window: the shown top-level window of the driven program's
 *  process with the driver's window size. */
async function programWindow(driver) {
  const profile = driven.get(driver);
  if (!profile) throw new Error("screenshot: the driver was not started by launch()");
  const { programPid } = await import("./process.mjs");
  const pid = programPid(profile);
  if (pid === null) throw new Error("screenshot: the program is not running");
  const { width, height } = await driver.manage().window().getRect();
  // "  0x60000e "title": ("kavro" "Kavro")  1000x700+0+0  +0+0" (a title may hold anything, the
  // geometry ends the line)
  const line = /^\s*(0x[0-9a-f]+)\s.*\s(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+[+-]-?\d+[+-]-?\d+\s*$/gm;
  for (const [, id, w, h] of x11("xwininfo", ["-root", "-children"]).matchAll(line)) {
    if (Number(w) !== width || Number(h) !== height) continue;
    const owner = /_NET_WM_PID\(CARDINAL\) = (\d+)/.exec(x11("xprop", ["-id", id, "_NET_WM_PID"]))?.[1];
    if (Number(owner) !== pid) continue;
    if (!/Map State: IsViewable/.test(x11("xwininfo", ["-id", id]))) continue;
    return id;
  }
  throw new Error(`screenshot: no shown ${width}x${height} window of the program (pid ${pid}) on display ${process.env.DISPLAY}`);
}

/** Captures X window `id` as an 8-bit RGB PNG (no time chunks: equal pixels give equal bytes). */
function captureWindow(id) {
  return x11("import", ["-silent", "-window", id, "-define", "png:exclude-chunks=date,time", "PNG24:-"], "buffer");
}

/**
 * Saves a screenshot of the program's window, as the display shows it, to the artifacts folder;
 * gives its path. The window's content follows the page's frames a moment later (a window that
 * has just opened may show its bare background for a while): the capture is repeated until two
 * in a row are the same and show more than one colour, for at most about three seconds.
 */
export async function screenshot(driver, name) {
  const file = path.join(artifactsDir(), `${name}.png`);
  const id = await programWindow(driver);
  const { pngColours } = await import("./page.mjs");
  // The page's next two frames first, so that what it shows now has been drawn; a page that
  // answers nothing (a failure shot) is captured as it stands.
  await Promise.race([
    driver.executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));"),
    sleep(2000),
  ]).catch(() => {});
  let shot = captureWindow(id);
  fs.writeFileSync(file, shot);
  for (let i = 0; i < 30; i++) {
    await sleep(100);
    const next = captureWindow(id);
    const same = next.equals(shot);
    shot = next;
    fs.writeFileSync(file, shot);
    if (same && pngColours(file, 2) !== 1) break;
  }
  return file;
}

/**
 * Ends a program started with `keepProfile`, then removes its profile once the program has
 * ended (it may still write to its folders while it shuts down after the session is gone).
 */
export async function stopAndRemoveProfile(app, profile) {
  await app.stop();  // fails when the program does not end
  await waitFor(() => {
    fs.rmSync(profile.dirs.root, { recursive: true, force: true });
    return true;
  }, 15000, "the profile folder to be removed").catch((e) => console.warn(`left ${profile.dirs.root}: ${e.message}`));
}
