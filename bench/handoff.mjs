// Where the time of a large reply goes: the whole-project fetch through the bridge against the
// command alone (the native breakdown) and against the page's own work on the same text, side
// by side in one run. Run under Xvfb with the environment of bench/run.sh:
//
//   KAVRO_PROGRAM=... BENCH_BREAKDOWN=... xvfb-run -a node handoff.mjs [ROWS] [RUNS]
//
// HANDOFF_ONLY=1 leaves out the page's own measurements (only the calls run, so the CPU times
// are the calls'); HANDOFF_PERF=FILE records the program and its web processes with perf
// meanwhile (HANDOFF_PERF_G=1: with call graphs).
//
// Prints one JSON object of medians (ms):
//   total        the call from the page, invoke to its value
//   command      the command alone, reply text included (the native breakdown)
//   handing      total - command: the reply's way to the page
//   handoff      the answer's way to the page measured in the same call: from the program's
//                mark of the command's end (a test-build mark, wall clock) to the page's
//                settled promise
//   handoff_per_parse  handoff / page_parse (one JSON.parse of the same text in the page)
//   page_parse   JSON.parse of the reply's text in the page (the floor of any hand-off)
//   page_error   the page's share of the error-message path: an Error made with U+0001 and the
//                envelope, its message sliced and parsed
//   page_script  a script `f(<envelope>)` run in the page (the engine's JSONP path)
//   ways         how many large answers the page's module settled, and how many went as text
//   cpu_per_call CPU time per call of the program's and the web process's main threads, and of
//                all their threads
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { launch, makeProfile, waitForBridge } from "../tests/e2e/lib/harness.mjs";
import { processesOf } from "../tests/e2e/lib/process.mjs";
import { privateBackend } from "./private_backend.mjs";

const ROWS = Number(process.argv[2] ?? 20000);
const RUNS = Number(process.argv[3] ?? 5);
const occurrences = (whole, part) => whole.split(part).length - 1;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const privateOne = await privateBackend("handoff");
const { admin, backend, saveUser } = privateOne;

let app;
try {
  await admin("DELETE", "faults");
  await admin("POST", "faults", { path: "/rest/v1/", row_cap: 1000 });
  const [{ id: projectId }] = await admin("POST", "sql", {
    sql: "INSERT INTO projects (name, description, creator_id) VALUES ('交接', '', 'ou_e2e') RETURNING id" });
  await admin("POST", "sql", { sql: `INSERT INTO ops_records (project_id, unit_id, description, handling, status,
      category, reporter, handler, submitted_at, created_at)
    SELECT %s, 'unit-' || (g %% 7), '第 ' || g || ' 条记录：打印机无法连接，报表导出缓慢', '重新安装驱动后恢复正常',
      (ARRAY['待回复','处理中','已完成','搁置'])[1 + g %% 4], (ARRAY['操作','配置','数据','网络'])[1 + g %% 4],
      '张三', '李四', now() - g * interval '1 minute', now() - g * interval '1 second'
    FROM generate_series(1, ${ROWS}) g`, params: [projectId] });

  const profile = makeProfile("handoff", { SUPABASE_URL: backend.http });
  saveUser(profile);
  app = await launch({ profile });
  await app.driver.manage().setTimeouts({ script: 180000 });
  await waitForBridge(app.driver);
  // CPU time (ms) of the program's and its web processes' main threads, and of every thread.
  const [uiPid] = processesOf(process.env.KAVRO_PROGRAM, `XDG_RUNTIME_DIR=${profile.dirs.runtime}`);
  const webPids = spawnSync("pgrep", ["-P", String(uiPid)], { encoding: "utf8" }).stdout.trim().split("\n").filter(Boolean);
  const ticks = (pid, tid) => {
    try {
      const st = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8");
      const f = st.slice(st.lastIndexOf(")") + 2).split(" ");
      return (Number(f[11]) + Number(f[12])) * 10;
    } catch { return 0; }
  };
  const allTicks = (pid) => fs.readdirSync(`/proc/${pid}/task`).reduce((sum, t) => sum + ticks(pid, t), 0);
  const cpu = () => ({ ui_main: ticks(uiPid, uiPid), ui_all: allTicks(uiPid),
    web_main: webPids.reduce((s2, p) => s2 + ticks(p, p), 0), web_all: webPids.reduce((s2, p) => s2 + allTicks(p), 0) });
  const cpu0 = cpu();
  let perf = null;
  if (process.env.HANDOFF_PERF) {
    const [pid] = processesOf(process.env.KAVRO_PROGRAM, `XDG_RUNTIME_DIR=${profile.dirs.runtime}`);
    const kids = spawnSync("pgrep", ["-P", String(pid)], { encoding: "utf8" }).stdout.trim().split("\n").filter(Boolean);
    perf = spawn("perf", ["record", ...(process.env.HANDOFF_PERF_G ? ["--call-graph", "dwarf,16384"] : []), "-o", process.env.HANDOFF_PERF, "-p", [pid, ...kids].join(",")], { stdio: "inherit" });
    await new Promise((res) => setTimeout(res, 1000));
  }
  const r = await app.driver.executeAsyncScript(
    `const [projectId, runs, only, done] = arguments;
     (async () => {
       const out = { total: [], page_parse: [], page_error: [], page_script: [], bytes: 0, rows: 0 };
       for (let i = 0; i < runs; i++) {
         const t0 = performance.now();
         const v = await window.__KAVRO__.invoke('feishu_fetch_ops_records', { projectId });
         out.total.push(performance.now() - t0);
         (out.stamps = out.stamps || []).push([performance.timeOrigin + t0, performance.timeOrigin + performance.now()]);
         const list = Array.isArray(v) ? v : v.records;
         out.rows = list.length;
         if (only) continue;
         const text = JSON.stringify(v);
         const envelope = '{"ok":true,"value":' + text + '}';
         out.bytes = new TextEncoder().encode(envelope).length;
         let t = performance.now();
         JSON.parse(text);
         out.page_parse.push(performance.now() - t);
         t = performance.now();
         const m = String(new Error('\\u0001' + envelope).message);
         if (m.charCodeAt(0) === 1) JSON.parse(m.slice(1));
         out.page_error.push(performance.now() - t);
         let got = null;
         window.__handoffSink = (e) => { got = e; };
         const s = document.createElement('script');
         s.textContent = 'window.__handoffSink(' + envelope + ')';
         t = performance.now();
         document.head.appendChild(s);
         out.page_script.push(performance.now() - t);
         s.remove();
         if (!got || JSON.stringify(got.value).length !== text.length) throw new Error('script path lost the value');
       }
       return out;
     })().then((v) => done({ ok: true, v }), (e) => done({ ok: false, error: String(e) }));`,
    projectId, RUNS, !!process.env.HANDOFF_ONLY);
  const cpu1 = cpu();
  const cpuPerCall = Object.fromEntries(Object.keys(cpu0).map((k) => [k, Math.round((cpu1[k] - cpu0[k]) / RUNS)]));
  if (perf) {
    perf.kill("SIGINT");
    await new Promise((res) => perf.once("exit", res));
  }
  if (!r.ok) throw new Error(r.error);
  if (r.v.rows !== ROWS) throw new Error(`fetched ${r.v.rows} of ${ROWS}`);
  const b = spawnSync(process.env.BENCH_BREAKDOWN, [backend.http, backend.key, String(projectId), String(RUNS)],
    { encoding: "utf8" });
  if (b.status !== 0) throw new Error(`breakdown: ${b.stderr}`);
  const command = JSON.parse(b.stdout.trim().split("\n").pop()).command_ms;
  const total = median(r.v.total);
  // The program's marks of each large answer's command end, in the calls' order.
  const ready = [...app.stdout().matchAll(/large answer [^\n]*\(ready at ([\d.]+)\)/g)].map((m) => Number(m[1]));
  const handoffs = ready.length >= RUNS ? r.v.stamps.map(([, end], i) => end - ready[ready.length - RUNS + i]) : [];
  const handoff = handoffs.length ? median(handoffs) : null;
  const pageParse = r.v.page_parse.length ? median(r.v.page_parse) : null;
  console.log(JSON.stringify({
    rows: ROWS, mib: +(r.v.bytes / 1048576).toFixed(1), total: +total.toFixed(1), command: +command.toFixed(1),
    handing: +(total - command).toFixed(1),
    handoff: handoff === null ? null : +handoff.toFixed(1),
    handoff_per_parse: handoff === null || !pageParse ? null : +(handoff / pageParse).toFixed(2),
    handoffs: handoffs.map((x) => +x.toFixed(0)), page_parse: r.v.page_parse.length ? +median(r.v.page_parse).toFixed(1) : null,
    page_error: r.v.page_error.length ? +median(r.v.page_error).toFixed(1) : null, page_script: r.v.page_script.length ? +median(r.v.page_script).toFixed(1) : null,
    cpu_per_call: cpuPerCall, totals: r.v.total.map((x) => +x.toFixed(0)),
    stamps: r.v.stamps, log: app.stderr().split("\n").filter((l) => l.includes("[handoff")),
    ways: { module: occurrences(app.stdout(), "large answer settled by the module"),
      text: occurrences(app.stdout(), "large answer sent as text") },
  }));
} finally {
  await app?.stop().catch(() => {});
  privateOne.stop();
}
