// Benchmarks of the program against a bare shell of our own (the anchor) and against the JS
// PostgREST client, side by side in one run. Run through bench/run.sh (under Xvfb).
//
//   node bench.mjs [--smoke] [--only start,memory] [--out FILE]
//
// Environment: KAVRO_PROGRAM (a test build of the program), BENCH_ANCHOR (the anchor window),
// BENCH_BREAKDOWN (the native fetch breakdown); optional BENCH_BACKEND and BENCH_RUNS (below),
// BENCH_SHIPPING_PROGRAM (a build without the tests: its memory is measured too), and
// BENCH_LIST_BASELINE with BENCH_LIST_BASELINE_LABEL (a test build of older code: the record
// list is measured on it too, side by side). --smoke runs every benchmark once at its
// smallest size, to show that it still works; its figures mean nothing.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { PostgrestClient } from "@supabase/postgrest-js";

import { launch, makeProfile, waitFor, waitForBridge, sleep } from "../tests/e2e/lib/harness.mjs";
import { processesOf } from "../tests/e2e/lib/process.mjs";
import { groupSmaps, sideBySide } from "./smaps.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..");
const argv = process.argv.slice(2);
const smoke = argv.includes("--smoke");
const outIndex = argv.indexOf("--out");
const outFile = outIndex >= 0 ? argv[outIndex + 1] : null;
// --only: a comma-separated list of the parts to run (start, memory, bridge, bundle, fetch,
// largedata, list).
const onlyIndex = argv.indexOf("--only");
const only = onlyIndex >= 0 ? new Set(argv[onlyIndex + 1].split(",")) : null;
const part = (name) => only === null || only.has(name);

const PROGRAM = process.env.KAVRO_PROGRAM;
const SHIPPING = process.env.BENCH_SHIPPING_PROGRAM || null;
const ANCHOR = process.env.BENCH_ANCHOR;
const BREAKDOWN = process.env.BENCH_BREAKDOWN;
for (const [name, p] of [["KAVRO_PROGRAM", PROGRAM], ["BENCH_ANCHOR", ANCHOR], ["BENCH_BREAKDOWN", BREAKDOWN]]) {
  if (!p || !fs.existsSync(p)) throw new Error(`${name} does not name a file: ${p}`);
}

// Sizes: the full run, and the smallest that still shows each benchmark works.
const SIZES = smoke
  ? { startRuns: 1, batch: 20, batches: 2, memCalls: 200, fetchSizes: [20000], fetchRuns: 1, pageCalls: 5, bundleCalls: 3, settleMs: 500 }
  : { startRuns: 5, batch: 200, batches: 7, memCalls: 2000, fetchSizes: [20000, 100000], fetchRuns: 5, pageCalls: 60, bundleCalls: 30, settleMs: 3000 };
// BENCH_RUNS: repetitions of each fetch (fewer for a slow backend).
if (process.env.BENCH_RUNS) SIZES.fetchRuns = Math.max(1, Number(process.env.BENCH_RUNS));
// --only bridge: more and shorter batches than the whole run takes, so that a busy machine's
// bursts weigh less on the round trips.
if (only !== null && only.size === 1 && only.has("bridge") && !smoke) Object.assign(SIZES, { batch: 100, batches: 30 });
const PROJECTS = 50;
const PAGE_CAP = 1000;
// About one round trip to a hosted region, added to every request of the fetch benchmarks.
const HOSTED_DELAY_MS = 30;
const OPS_SELECT = JSON.parse(/export const OPS_RECORD_SELECT = ("[^"\n]*")/.exec(fs.readFileSync(path.join(root, "ui/src/bridge/nativeTypes.ts"), "utf8"))[1]);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};
const nowMs = () => performance.timeOrigin + performance.now();
const log = (...a) => console.error("[bench]", ...a);

// ---- the local backend, a private instance of our own -------------------------------------

// BENCH_BACKEND names another local backend folder (e.g. an older one, for "before" figures).
const BACKEND_DIR = process.env.BENCH_BACKEND ?? path.join(root, "tools/local_backend");
const stateDir = fs.mkdtempSync(path.join(process.env.TMPDIR ?? "/tmp", "kavro-bench-backend-"));
function fixture(action) {
  const r = spawnSync("/usr/bin/python3", [path.join(BACKEND_DIR, "fixture.py"), action, "--state-dir", stateDir],
    { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`local backend ${action} failed: ${r.stderr}`);
}
fixture("start");
// The suites' backend helpers, pointed at this instance.
process.env.KAVRO_TEST_BACKEND_STATE = path.join(stateDir, "state.json");
const { admin, backend, saveUser } = await import("../tests/e2e/lib/backend.mjs");
const sql = (text, params) => admin("POST", "sql", params ? { sql: text, params } : { sql: text });

// The backend as a hosted REST layer behaves: every response capped at PAGE_CAP rows, and
// with `delayMs` that much added to each request. `null` lifts both (the floor only).
async function hostedLike(delayMs = 0) {
  await admin("DELETE", "faults");
  if (delayMs === null) return;
  const rule = { path: "/rest/v1/", row_cap: PAGE_CAP };
  if (delayMs > 0) rule.delay_ms = delayMs;
  await admin("POST", "faults", rule);
}

async function seedProjects() {
  await sql(`INSERT INTO projects (name, description, creator_id)
             SELECT '基准项目 ' || g, '基准用的项目', 'ou_e2e' FROM generate_series(1, ${PROJECTS}) g`);
}

// A project of its own with n op records; gives its id.
async function seedRecords(n) {
  const [{ id }] = await sql("INSERT INTO projects (name, description, creator_id) VALUES (%s, '', 'ou_e2e') RETURNING id",
    [`取数项目 ${n}`]);
  await sql(`INSERT INTO ops_records (project_id, unit_id, description, handling, status, category, reporter, handler,
                                      submitted_at, created_at)
             SELECT %s, 'unit-' || (g %% 7), '第 ' || g || ' 条记录：打印机无法连接，报表导出缓慢', '重新安装驱动后恢复正常',
                    (ARRAY['待回复','处理中','已完成','搁置'])[1 + g %% 4], (ARRAY['操作','配置','数据','网络'])[1 + g %% 4],
                    '张三', '李四', now() - g * interval '1 minute', now() - g * interval '1 second'
             FROM generate_series(1, ${n}) g`, [id]);
  await sql("ANALYZE ops_records");
  return id;
}

// ---- processes -----------------------------------------------------------------------------

function processTable() {
  const table = new Map();
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      table.set(Number(name), ppid);
    } catch {
      // ended meanwhile
    }
  }
  return table;
}

function descendants(pid) {
  const table = processTable();
  const out = [pid];
  for (let i = 0; i < out.length; i++) {
    for (const [child, parent] of table) if (parent === out[i]) out.push(child);
  }
  return out;
}

/** The pid of the program (or anchor) that a driver session started in this profile. */
function sessionPid(binary, profile) {
  const [pid] = processesOf(binary, `XDG_RUNTIME_DIR=${profile.dirs.runtime}`);
  if (pid === undefined) throw new Error(`no process of ${binary} in the profile`);
  return pid;
}

/** PSS of a process and every process below it (its web processes), MB. */
function pssMB(pid) {
  let kb = 0;
  const parts = {};
  for (const p of descendants(pid)) {
    try {
      const rollup = fs.readFileSync(`/proc/${p}/smaps_rollup`, "utf8");
      const m = /^Pss:\s+(\d+) kB/m.exec(rollup);
      if (!m) continue;
      kb += Number(m[1]);
      const comm = fs.readFileSync(`/proc/${p}/comm`, "utf8").trim();
      parts[comm] = (parts[comm] ?? 0) + Number(m[1]) / 1024;
    } catch {
      // ended meanwhile
    }
  }
  return { total: kb / 1024, parts };
}

/** The grouped mappings (smaps.mjs) of a process and every process below it, by process name
 *  (the top one "UI process"): { name: { group: { pss, ... } } }, PSS in MB. */
function groupedSmaps(pid) {
  const out = {};
  for (const p of descendants(pid)) {
    try {
      const name = p === pid ? "UI process" : fs.readFileSync(`/proc/${p}/comm`, "utf8").trim();
      const into = (out[name] ??= {});
      for (const [k, g] of Object.entries(groupSmaps(p))) into[k] = { pss: (into[k]?.pss ?? 0) + g.pss };
    } catch {
      // ended meanwhile
    }
  }
  return out;
}

// ---- the page side ---------------------------------------------------------------------------

// The page's bridge: the program's primitive, or the anchor's echo bridge.
const PAGE_API = "const api = window.__KAVRO__ || window.__ANCHOR__;";

/** Mean round trip per call (ms) of `batches` batches of `batch` sequential calls. */
async function bridgeBatches(driver, cmd, args, batch, batches) {
  return driver.executeAsyncScript(
    `${PAGE_API}
     const [cmd, args, batch, batches, done] = arguments;
     (async () => {
       const means = [];
       for (let b = 0; b < batches; b++) {
         const t0 = performance.now();
         for (let i = 0; i < batch; i++) await api.invoke(cmd, args);
         means.push((performance.now() - t0) / batch);
       }
       return means;
     })().then((m) => done({ ok: true, m }), (e) => done({ ok: false, error: String(e) }));`,
    cmd, args, batch, batches,
  ).then((r) => {
    if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
    return r.m;
  });
}

/** The round trips side by side: batches of the anchor's echo, the program's immediate
 *  command and its task command taken in turn, so that a busy machine weighs on each alike.
 *  Gives each one's mean per call (ms) of every batch. */
async function bridgeRoundTrips(anchor, prog, batch, batches) {
  const out = { anchor: [], immediate: [], task: [] };
  // One batch of each first, not counted: every path's script is compiled and warm.
  await bridgeBatches(anchor, "echo", { value: "x" }, batch, 1);
  await bridgeBatches(prog, "test_echo", { value: "x" }, batch, 1);
  await bridgeBatches(prog, "test_sleep", { ms: 0 }, batch, 1);
  for (let b = 0; b < batches; b++) {
    out.anchor.push(...await bridgeBatches(anchor, "echo", { value: "x" }, batch, 1));
    out.immediate.push(...await bridgeBatches(prog, "test_echo", { value: "x" }, batch, 1));
    out.task.push(...await bridgeBatches(prog, "test_sleep", { ms: 0 }, batch, 1));
  }
  return out;
}

/** Times of single calls (ms) and the size of the last value (its length, or its records'). */
async function timedCalls(driver, cmd, args, n) {
  const r = await driver.executeAsyncScript(
    `${PAGE_API}
     const [cmd, args, n, done] = arguments;
     (async () => {
       const times = [];
       let size = 0;
       for (let i = 0; i < n; i++) {
         const t0 = performance.now();
         const v = await api.invoke(cmd, args);
         times.push(performance.now() - t0);
         size = Array.isArray(v) ? v.length : (v && Array.isArray(v.records) ? v.records.length : 0);
       }
       return { times, size };
     })().then((v) => done({ ok: true, v }), (e) => done({ ok: false, error: String(e) }));`,
    cmd, args, n,
  );
  if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
  return r.v;
}

/** Times (ms) of one JSON.parse in the page of the fetch's reply text: the floor of any hand-off. */
async function pageParse(driver, projectId, n) {
  const r = await driver.executeAsyncScript(
    `const [projectId, n, done] = arguments;
     window.__KAVRO__.invoke('feishu_fetch_ops_records', { projectId }).then((v) => {
       const text = JSON.stringify({ ok: true, value: v });
       const times = [];
       for (let i = 0; i < n; i++) {
         const t0 = performance.now();
         JSON.parse(text);
         times.push(performance.now() - t0);
       }
       done({ ok: true, times });
     }, (e) => done({ ok: false, error: String(e) }));`,
    projectId, n,
  );
  if (!r.ok) throw new Error(`page parse: ${r.error}`);
  return r.times;
}

/** Times (ms) of fetching the page's script bundle (or the anchor's script-sized file). */
async function bundleFetches(driver, url, n) {
  return driver.executeAsyncScript(
    `const [url, n, done] = arguments;
     (async () => {
       const src = url || document.querySelector('script[type=module]').src;
       const times = [];
       let bytes = 0;
       for (let i = 0; i < n; i++) {
         const t0 = performance.now();
         const b = await (await fetch(src)).arrayBuffer();
         times.push(performance.now() - t0);
         bytes = b.byteLength;
       }
       return { times, bytes };
     })().then(done, (e) => done({ error: String(e) }));`,
    url, n,
  );
}

// ---- the benchmarks --------------------------------------------------------------------------

/** Which build is measured: its type, whether it is a test build, and the commit. */
function buildLabel(program = PROGRAM) {
  const dir = path.resolve(path.dirname(program), "../..");
  let cache = "";
  try {
    cache = fs.readFileSync(path.join(dir, "CMakeCache.txt"), "utf8");
  } catch {
    // a program from elsewhere: only its path is known
  }
  const get = (k) => new RegExp(`^${k}:[A-Z]+=(.*)$`, "m").exec(cache)?.[1];
  const git = (args) => spawnSync("git", args, { cwd: root, encoding: "utf8" }).stdout?.trim();
  const dirty = git(["status", "--porcelain", "--untracked-files=no"]) ? " with changes" : "";
  const type = get("CMAKE_BUILD_TYPE") || "unknown type";
  const tests = get("KAVRO_TESTS");
  const kind = tests === undefined ? "" : /^(ON|TRUE|1)$/i.test(tests)
    ? "test build (test commands and WebDriver automation in)" : "shipping build";
  // The commit is known only for a program built from this tree.
  const inTree = !path.relative(root, dir).startsWith("..");
  const commit = inTree ? `commit ${git(["rev-parse", "--short", "HEAD"])}${dirty}` : "commit not known";
  return `${type} ${kind}, ${commit}, ${program}`;
}

const results = { smoke, sizes: SIZES, started: new Date().toISOString(), build: buildLabel(),
  shippingBuild: SHIPPING ? buildLabel(SHIPPING) : null, rows: [] };
function row(name, program, reference, goal, unit = "ms") {
  const ratio = program / reference;
  const met = goal === undefined ? null : goal(ratio, program);
  results.rows.push({ name, program, reference, ratio, unit, met });
  log(`${name}: ${program.toFixed(2)} vs ${reference.toFixed(2)} ${unit} (${ratio.toFixed(2)}x)`);
}

function profileFor(name) {
  const profile = makeProfile(`bench-${name}`, { SUPABASE_URL: backend.http });
  saveUser(profile);
  return profile;
}

/** Ends a started child and its web processes. The web processes hold the child's output
 *  pipes too: they end with it, or the bench would wait on the pipes of one that lingers. */
async function endTree(child) {
  const tree = descendants(child.pid).filter((p) => p !== child.pid);
  const ended = child.exitCode !== null || child.signalCode !== null ? Promise.resolve()
    : new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  await Promise.race([ended, sleep(5000)]);
  if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
  for (const p of tree) {
    try {
      process.kill(p, "SIGKILL");
    } catch {
      // ended already
    }
  }
  child.stdout.destroy();
  child.stderr.destroy();
}

/** One start: process start to the page's first command call (ms), and with `nextMarker` also
 *  to the first call after it that the marker names (null when none comes within 10 s). */
async function startOnce(binary, marker, nextMarker = null) {
  const profile = profileFor("start");
  const env = { ...profile.env, KAVRO_BENCH_START_MARK: "1", BENCH_START_MARK: "1" };
  const t0 = nowMs();
  const child = spawn(binary, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  const stampOf = (m) => Number(BigInt(m[1]) / 1000n) / 1000 - t0;
  try {
    const first = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no start mark from ${binary}: ${err.slice(-2000)}`)), 60000);
      child.stdout.on("data", (d) => {
        out += d;
        const m = new RegExp(`${marker} (\\d+)`).exec(out);
        if (m) {
          clearTimeout(timer);
          resolve(stampOf(m));
        }
      });
      child.on("exit", (code) => reject(new Error(`${binary} ended (${code}) before its first call: ${err.slice(-2000)}`)));
    });
    let next = null;
    if (nextMarker !== null) {
      const re = new RegExp(`${nextMarker} (\\d+)`);
      await waitFor(() => re.test(out), 10000, "the next call").catch(() => {});
      const m = re.exec(out);
      next = m ? stampOf(m) : null;
    }
    return { first, next };
  } finally {
    await endTree(child);
    profile.cleanup();
  }
}

async function benchStart() {
  const prog = [];
  const anchor = [];
  const firstScreen = [];
  for (let i = 0; i < SIZES.startRuns; i++) {
    anchor.push((await startOnce(ANCHOR, "\\[anchor\\] first message")).first);
    // The second call is the first screen's own (the projects list, for the saved user).
    const p = await startOnce(PROGRAM, "\\[kavro\\] first command", "\\[kavro\\] command 2 \\S+");
    prog.push(p.first);
    if (p.next !== null) firstScreen.push(p.next);
  }
  results.start = { program: prog, anchor, programFirstScreen: firstScreen };
  const spread = (xs) => `${Math.min(...xs).toFixed(0)}–${Math.max(...xs).toFixed(0)} ms`;
  log(`start runs: program ${spread(prog)}, anchor ${spread(anchor)}` +
    (firstScreen.length ? `; the first screen's first call ${median(firstScreen).toFixed(0)} ms (${spread(firstScreen)})` : ""));
  row("start to first command call", median(prog), median(anchor), (r) => r <= 1.0);
}

/** A process started without WebDriver, as a user starts it; ended with its web processes. */
async function plainProcess(binary, profile, env, ready) {
  const child = spawn(binary, [], { env: { ...profile.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", () => {});
  const stop = () => endTree(child);
  try {
    await waitFor(() => ready(out), 60000, `${binary} ready`);
  } catch (e) {
    await stop();
    throw e;
  }
  return { pid: child.pid, stop };
}

/** The build that ships (no test commands, no WebDriver): its memory on the projects page
 *  against the anchor's, both started as a user starts them. The page is taken as shown once
 *  the backend has answered its project list; then both settle as in the memory benchmark. */
async function benchShippingMemory() {
  const anchorProfile = profileFor("anchor-plain");
  const progProfile = profileFor("shipping");
  const procs = [];
  try {
    procs.push(await plainProcess(ANCHOR, anchorProfile, { BENCH_START_MARK: "1" },
      (out) => out.includes("[anchor] first message")));
    await admin("DELETE", "log");
    // The project list's request is in the log once it is answered or being answered; the
    // settling time below covers the page's render of it.
    const listed = async () => (await admin("GET", "log")).some((e) => e.method === "GET" &&
      e.path.startsWith("/rest/v1/projects"));
    let seen = false;
    procs.push(await plainProcess(SHIPPING, progProfile, {}, () => {
      if (!seen) listed().then((v) => (seen = seen || v), () => {});
      return seen;
    }));
    await sleep(SIZES.settleMs + 1000);
    const memAnchor = pssMB(procs[0].pid);
    const memProg = pssMB(procs[1].pid);
    results.shippingMemory = { anchor: memAnchor, program: memProg,
      groups: { anchor: groupedSmaps(procs[0].pid), program: groupedSmaps(procs[1].pid) } };
    row(`memory, projects page, shipping build, no driver (PSS)`, memProg.total, memAnchor.total,
      (r) => r <= 0.9, "MB");
  } finally {
    for (const p of procs) await p.stop();
    anchorProfile.cleanup();
    progProfile.cleanup();
  }
}

async function session(binary, name) {
  process.env.KAVRO_PROGRAM = binary;  // the harness's wrapper starts this file
  const profile = profileFor(name);
  const app = await launch({ profile });
  // A whole fetch of the largest size can outlast the driver's default 30 s on a busy machine.
  await app.driver.manage().setTimeouts({ script: 180000 });
  const pid = sessionPid(binary, profile);
  return { app, pid, driver: app.driver };
}

async function main() {
  await hostedLike();
  await seedProjects();
  if (part("start")) await benchStart();
  if (SHIPPING && part("memory")) await benchShippingMemory();
  if (part("largedata")) await benchLargeData();
  if (part("list")) await benchList();
  if (!["memory", "bridge", "bundle", "fetch"].some(part)) return;

  // One session each: memory first (fresh), then bridge, bundle, pages and fetches.
  const anchor = await session(ANCHOR, "anchor");
  const prog = await session(PROGRAM, "program");
  try {
    await waitFor(() => anchor.driver.executeScript("return !!window.__anchorReady"), 30000, "the anchor's page");
    await waitForBridge(prog.driver);
    await waitFor(() => prog.driver.executeScript(`return document.body.innerText.includes('基准项目 ${PROJECTS}')`),
      30000, "the projects page with its projects");
    if (part("memory")) await benchMemory(anchor, prog);
    if (part("bridge")) await benchBridge(anchor, prog);
    if (part("bundle")) await benchBundle(anchor, prog);
    if (part("fetch")) await benchFetch(prog);
  } finally {
    await anchor.app.stop();
    await prog.app.stop();
  }
}

/** A bench script of its own (handoff.mjs, upload.mjs) with `args`: its JSON line. */
function benchScript(script, args) {
  const r = spawnSync(process.execPath, [path.join(here, script), ...args.map(String)], {
    encoding: "utf8", env: { ...process.env, KAVRO_PROGRAM: PROGRAM, BENCH_BREAKDOWN: process.env.BENCH_BREAKDOWN },
    maxBuffer: 64 * 1024 * 1024, timeout: 900000 });
  if (r.status !== 0) throw new Error(`${script}: ${r.stderr}`);
  return JSON.parse(r.stdout.trim().split("\n").pop());
}

// Large data both ways, each with its own program and backend: a large answer handed to the
// page against one JSON.parse of its text there, and a manual at the size limit uploaded
// through the settings screen while the page draws and calls an immediate command.
async function benchLargeData() {
  results.largeData = { handoff: [], upload: null };
  // Enough calls at each size for a steady median: the page's own parse, the reference, varies
  // by half from call to call on a busy machine.
  for (const [rows, runs] of smoke ? [[2000, 1]] : [[20000, 9], [100000, 7]]) {
    const h = benchScript("handoff.mjs", [rows, runs]);
    results.largeData.handoff.push(h);
    // From the command's end to the page's settled promise.
    row(`hand-off of a ${h.mib} MiB answer vs one JSON.parse`, h.handoff, h.page_parse, (x) => x <= 1.5);
  }
  const mb = smoke ? 5 : 50;
  const u = benchScript("upload.mjs", [mb, smoke ? 1 : 2]);
  results.largeData.upload = u;
  row(`upload of a ${mb} MB manual: longest frame gap vs 200`, u.frame_gap, 200, (x) => x <= 1);
  row(`  slowest immediate call during it vs 100`, u.immediate, 100, (x) => x <= 1);
  row(`  memory growth (program + web) vs the file`, u.memory_growth, mb, (x) => x <= 5, "MB");
}

// The record list with many rows loaded (bench/list.mjs), its own program and backend: each
// key's time at a size against the same at 30 rows, and, with a baseline program, this code
// against the baseline at the same size.
async function benchList() {
  const sizes = smoke ? [30, 90] : [30, 2000, 5000];
  const l = benchScript("list.mjs", [sizes.join(","), smoke ? 1 : 2]);
  results.list = l;
  const labels = Object.keys(l.programs);
  const mine = labels[labels.length - 1];
  const goals = { Down: 50, PageDown: 50, Enter: 100, Escape: 100 };
  for (const label of labels) {
    const at = l.programs[label].sizes;
    const who = labels.length > 1 ? ` (${label})` : "";
    for (const n of sizes.slice(1)) {
      for (const key of ["Down", "PageDown", "Enter", "Escape"]) {
        // The goal is a time at the largest size, for this code.
        const goal = label === mine && n === sizes[sizes.length - 1] ? (_r, v) => v <= goals[key] : undefined;
        row(`list, ${key} at ${n} rows vs at ${sizes[0]}${who}`, at[n][key].median, at[sizes[0]][key].median, goal);
      }
    }
  }
  if (labels.length > 1) {
    const [base] = labels;
    for (const n of sizes) {
      for (const key of ["Down", "PageDown", "Enter", "Escape"]) {
        row(`list, ${key} at ${n} rows: ${mine} vs ${base}`, l.programs[mine].sizes[n][key].median,
          l.programs[base].sizes[n][key].median);
      }
    }
  }
}

async function benchMemory(anchor, prog) {
  await sleep(SIZES.settleMs);
  const memAnchor = pssMB(anchor.pid);
  const memProg = pssMB(prog.pid);
  const groups = { anchor: groupedSmaps(anchor.pid), program: groupedSmaps(prog.pid) };
  await bridgeBatches(anchor.driver, "echo", { value: "x" }, SIZES.memCalls, 1);
  await bridgeBatches(prog.driver, "test_echo", { value: "x" }, SIZES.memCalls, 1);
  await sleep(SIZES.settleMs);
  const memAnchorCalls = pssMB(anchor.pid);
  const memProgCalls = pssMB(prog.pid);
  results.memory = { anchor: memAnchor, program: memProg, anchorAfterCalls: memAnchorCalls, programAfterCalls: memProgCalls,
    groups };
  row(`memory, projects page with ${PROJECTS} projects (PSS)`, memProg.total, memAnchor.total, (r) => r <= 0.9, "MB");
  row(`memory after ${SIZES.memCalls} bridge calls (PSS)`, memProgCalls.total, memAnchorCalls.total, (r) => r <= 0.9, "MB");
}

async function benchBridge(anchor, prog) {
  const trips = await bridgeRoundTrips(anchor.driver, prog.driver, SIZES.batch, SIZES.batches);
  results.bridge = trips;
  const spread = (xs) => `${Math.min(...xs).toFixed(3)}–${Math.max(...xs).toFixed(3)} ms`;
  log(`round trips per batch: echo ${spread(trips.anchor)}, immediate ${spread(trips.immediate)}, ` +
    `task ${spread(trips.task)}`);
  // Each batch against the echo batch just before it: the ratios' median and spread.
  const paired = (xs) => xs.map((x, i) => x / trips.anchor[i]).sort((a, b) => a - b);
  const pairedText = (xs) => `${median(xs).toFixed(2)}x (middle half ${xs[Math.floor(xs.length / 4)].toFixed(2)}–` +
    `${xs[Math.floor((3 * xs.length) / 4)].toFixed(2)}x)`;
  results.bridgePaired = { immediate: paired(trips.immediate), task: paired(trips.task) };
  log(`round trips batch by batch against the echo: immediate ${pairedText(results.bridgePaired.immediate)}, ` +
    `task ${pairedText(results.bridgePaired.task)}`);
  row("bridge round trip, immediate command", median(trips.immediate), median(trips.anchor), (r) => r <= 1.2);
  row("bridge round trip, task command", median(trips.task), median(trips.anchor), (r) => r <= 1.2);
}

async function benchBundle(anchor, prog) {
  const bundleP = await bundleFetches(prog.driver, null, SIZES.bundleCalls);
  const bundleA = await bundleFetches(anchor.driver, `/assets/bundle.js?bytes=${bundleP.bytes}`, SIZES.bundleCalls);
  if (bundleA.error || bundleP.error) throw new Error(`bundle fetch: ${bundleA.error ?? bundleP.error}`);
  results.bundle = { anchor: bundleA, program: bundleP };
  row(`script bundle served (${bundleP.bytes} bytes), p50`, median(bundleP.times), median(bundleA.times));
}

async function benchFetch(prog) {
  results.fetch = [];
  for (const n of SIZES.fetchSizes) {
    const projectId = await seedRecords(n);
    await hostedLike();
    const page = await timedCalls(prog.driver, "feishu_fetch_ops_records_page",
      { projectId, statusFilter: "all", offset: 0, limit: 30 }, SIZES.pageCalls);
    if (page.size !== 30) throw new Error(`first page gave ${page.size} records`);
    const hosted = n === SIZES.fetchSizes[0];  // the delayed runs cost minutes at larger sizes
    if (hosted) {
      results.firstPage = page.times;
      row("first page of 30 records, p50", median(page.times), 10, (_r, v) => v < 10);
    }
    const r = { rows: n, program: [], programDelayed: [], client: [], clientDelayed: [], unpaged: [],
      parallelPages: [], largestPage: [] };
    const programFetch = async () => {
      const p = await timedCalls(prog.driver, "feishu_fetch_ops_records", { projectId }, 1);
      if (p.size !== n) throw new Error(`the program fetched ${p.size} of ${n} records`);
      return p.times[0];
    };
    // One fetch of each kind untimed first: the first after seeding finds the database's and
    // the program's caches cold (a second or more), which would weigh on a median of few runs.
    await programFetch();
    await jsClientPaging(projectId, n);
    for (let i = 0; i < SIZES.fetchRuns; i++) {
      if (hosted) {
        await hostedLike(HOSTED_DELAY_MS);
        r.programDelayed.push(await programFetch());
        r.clientDelayed.push(await jsClientPaging(projectId, n));
      }
      await hostedLike();
      r.program.push(await programFetch());
      r.client.push(await jsClientPaging(projectId, n));
      r.parallelPages.push(await parallelPages(projectId, n));
      r.largestPage.push(await largestPage(projectId, n));
      await hostedLike(null);
      r.unpaged.push(await unpagedRequest(projectId, n));
    }
    await hostedLike();
    r.breakdown = breakdown(projectId, SIZES.fetchRuns);
    r.breakdown.handing_to_page_ms = Math.max(0, median(r.program) - r.breakdown.command_ms);
    r.pageParse = await pageParse(prog.driver, projectId, SIZES.fetchRuns);
    results.fetch.push(r);
    if (hosted) {
      row(`fetch ${n} records, ${HOSTED_DELAY_MS} ms a request: program vs JS client paging`,
        median(r.programDelayed), median(r.clientDelayed), (x) => x <= 1 / 3);
    }
    row(`fetch ${n} records, loopback: program vs the floor`, median(r.program), median(r.unpaged), (x) => x <= 1.3);
    row(`  loopback: JS client paging vs the floor`, median(r.client), median(r.unpaged));
    row(`  handing ${(r.breakdown.reply_bytes / 1048576).toFixed(1)} MiB to the page vs one JSON.parse of it`,
      r.breakdown.handing_to_page_ms, median(r.pageParse), hosted ? (_x, v) => v < 100 : undefined);
    row(`  (backend) ${n / PAGE_CAP} pages at once vs its deepest page alone`, median(r.parallelPages),
      median(r.largestPage));
    row(`  (backend) ${n / PAGE_CAP} pages at once vs the floor`, median(r.parallelPages), median(r.unpaged));
  }
}

// ---- the references of the fetch ------------------------------------------------------------

const headers = { apikey: backend.key, Authorization: `Bearer ${backend.key}` };

/** The JS client as a web client pages: 1,000 rows at a time, one page after another. */
async function jsClientPaging(projectId, n) {
  const client = new PostgrestClient(`${backend.http}/rest/v1`, { headers });
  const t0 = performance.now();
  const rows = [];
  for (let offset = 0; ; offset += PAGE_CAP) {
    const { data, error } = await client.from("ops_records").select(OPS_SELECT).eq("project_id", projectId)
      .order("created_at", { ascending: false }).order("id", { ascending: false })
      .range(offset, offset + PAGE_CAP - 1);
    if (error) throw new Error(`JS client: ${error.message}`);
    rows.push(...data);
    if (data.length < PAGE_CAP) break;
  }
  const ms = performance.now() - t0;
  if (rows.length !== n) throw new Error(`the JS client fetched ${rows.length} of ${n} rows`);
  return ms;
}

const opsUrl = (projectId, extra = "") =>
  `${backend.http}/rest/v1/ops_records?select=${OPS_SELECT}&project_id=eq.${encodeURIComponent(projectId)}` +
  `&order=created_at.desc,id.desc${extra}`;

/** The floor: one request for every row, read and parsed, without the row cap or any delay:
 *  the cost of moving the rows once, not a way any client could fetch them from a hosted
 *  backend. */
async function unpagedRequest(projectId, n) {
  const t0 = performance.now();
  const rows = await (await fetch(opsUrl(projectId), { headers })).json();
  const ms = performance.now() - t0;
  if (rows.length !== n) throw new Error(`the unpaged request gave ${rows.length} of ${n} rows`);
  return ms;
}

/** Every page at once: how far the backend serves in parallel. */
async function parallelPages(projectId, n) {
  const t0 = performance.now();
  const pages = await Promise.all(Array.from({ length: Math.ceil(n / PAGE_CAP) }, (_, k) =>
    fetch(opsUrl(projectId, `&limit=${PAGE_CAP}&offset=${k * PAGE_CAP}`), { headers }).then((r) => r.json())));
  const ms = performance.now() - t0;
  const got = pages.reduce((s, p) => s + p.length, 0);
  if (got !== n) throw new Error(`the parallel pages gave ${got} of ${n} rows`);
  return ms;
}

/** The deepest page alone (the last in the order: the offset walk makes it the slowest). */
async function largestPage(projectId, n) {
  const k = Math.ceil(n / PAGE_CAP) - 1;
  const t0 = performance.now();
  const rows = await (await fetch(opsUrl(projectId, `&limit=${PAGE_CAP}&offset=${k * PAGE_CAP}`), { headers })).json();
  const ms = performance.now() - t0;
  if (rows.length !== n - k * PAGE_CAP) throw new Error(`the largest page gave ${rows.length} rows`);
  return ms;
}

function breakdown(projectId, runs) {
  const r = spawnSync(BREAKDOWN, [backend.http, backend.key, projectId, String(runs)], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`fetch breakdown failed: ${r.stderr}`);
  return JSON.parse(r.stdout.trim().split("\n").pop());
}

// ---- the table ---------------------------------------------------------------------------------

function printTable() {
  const lines = [];
  const pad = (s, n) => String(s).padEnd(n);
  const num = (v) => (Number.isFinite(v) ? (v >= 100 ? v.toFixed(0) : v.toFixed(2)) : "-");
  lines.push(pad("benchmark", 56) + pad("program", 11) + pad("reference", 11) + pad("ratio", 8) + "goal");
  for (const r of results.rows) {
    const goal = r.met === null ? "" : r.met ? "met" : "NOT met";
    lines.push(pad(r.name, 56) + pad(`${num(r.program)} ${r.unit}`, 11) + pad(`${num(r.reference)} ${r.unit}`, 11) +
      pad(`${r.ratio.toFixed(2)}x`, 8) + goal);
  }
  for (const f of results.fetch ?? []) {
    const b = f.breakdown;
    lines.push(`fetch ${f.rows}: program ${num(median(f.program))} ms = command ${num(b.command_ms)} + handing to ` +
      `the page ${num(b.handing_to_page_ms)} (reply ${(b.reply_bytes / 1048576).toFixed(1)} MiB); network alone ` +
      `${num(b.network_ms)}; on one thread: JSON read ${num(b.read_ms)}, records ${num(b.build_ms)}, reply text ` +
      `${num(b.write_ms)}; JS client ${num(median(f.client))}, floor (one unpaged request) ${num(median(f.unpaged))}`);
  }
  const parts = (m) => Object.entries(m.parts).map(([k, v]) => `${k} ${v.toFixed(0)}`).join(", ");
  if (results.memory) {
    lines.push(`memory (MB): program ${parts(results.memory.program)}; anchor ${parts(results.memory.anchor)}`);
  }
  if (results.shippingMemory) {
    lines.push(`memory, build that ships (MB): program ${parts(results.shippingMemory.program)}; anchor ` +
      `${parts(results.shippingMemory.anchor)}`);
  }
  // Where the web process's memory goes, program against anchor (the build that ships when
  // measured, else the test build).
  const grouped = (results.shippingMemory ?? results.memory)?.groups;
  const web = (g) => Object.keys(g).find((k) => k.startsWith("WebKitWebProc"));
  if (grouped && web(grouped.program) && web(grouped.anchor)) {
    lines.push(...sideBySide(`web process on the projects page${results.shippingMemory ? ", build that ships" : ""} ` +
      "(PSS, MB)", grouped.program[web(grouped.program)], grouped.anchor[web(grouped.anchor)]));
  }
  lines.push(`measured: ${results.build}`);
  if (results.shippingBuild) lines.push(`  and the build that ships: ${results.shippingBuild}`);
  else lines.push("  (every row from the test build: set BENCH_SHIPPING_PROGRAM for the memory of the build that ships)");
  if (smoke) lines.push("(smoke run: every benchmark once at its smallest size; the figures mean nothing)");
  console.log(lines.join("\n"));
}

let failed = null;
try {
  await main();
} catch (e) {
  failed = e;
} finally {
  try {
    fixture("stop");
  } finally {
    fs.rmSync(stateDir, { recursive: true, force: true });
  }
}
if (failed) {
  console.error(failed);
  process.exit(1);
}
results.finished = new Date().toISOString();
printTable();
if (outFile) {
  fs.mkdirSync(path.dirname(outFile), { recursive: true });
  fs.writeFileSync(outFile, JSON.stringify(results, null, 2) + "\n");
  console.log(`results: ${path.relative(process.cwd(), outFile)}`);
}
process.exit(0);
