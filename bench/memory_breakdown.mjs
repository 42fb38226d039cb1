// Where the memory of the program on the projects page goes, set against the anchor's: both
// started side by side, the program showing the projects page with 50 projects, then each
// process's /proc/PID/smaps read and its mappings grouped (fonts, the engine's libraries, GL,
// anonymous memory by the size of its reservation, ...), PSS in MB. Run under Xvfb:
//
//   xvfb-run -a -s "-screen 0 1280x800x24" node bench/memory_breakdown.mjs \
//     --program build/src/app/kavro --anchor build/bench/kavro_bench_anchor [--runs 2] [--driver]
//     [--dump DIR] [--shot FILE] [--env NAME=VALUE ...] [--anchor-env NAME=VALUE ...]
//
// Without --driver both are started as a user starts them (the benchmark's row of the build
// that ships); with it, through WebKitWebDriver as the benchmark's test-build row. --dump
// keeps each process's smaps and smaps_rollup; --env adds to the program's environment (to try
// an engine setting), --anchor-env to the anchor's; --shot saves a picture of the screen. The
// runs alternate which of the two starts first. PSS shares each page of a library or font
// among every process that maps it, on the whole machine: the figures of both fall while other
// web engine processes run (another program's tests), their ratio less so.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { groupSmaps, largestFiles, sideBySide } from "./smaps.mjs";
import { makeProfile, launch, waitFor, waitForBridge, sleep } from "../tests/e2e/lib/harness.mjs";
import { processesOf } from "../tests/e2e/lib/process.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..");
const argv = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : fallback;
};
const PROGRAM = path.resolve(opt("--program", process.env.KAVRO_PROGRAM ?? ""));
const ANCHOR = path.resolve(opt("--anchor", process.env.BENCH_ANCHOR ?? ""));
const RUNS = Number(opt("--runs", "1"));
const DRIVER = argv.includes("--driver");
const DUMP = opt("--dump", null);
const SETTLE_MS = Number(opt("--settle", "4000"));
const SHOT = opt("--shot", null);  // a PNG of the screen once settled (the program's window on top)
const envOf = (flag) => Object.fromEntries(argv.flatMap((a, i) => (argv[i - 1] === flag ? [a.split(/=(.*)/s).slice(0, 2)] : [])));
const EXTRA_ENV = envOf("--env");
const ANCHOR_ENV = envOf("--anchor-env");
const PROJECTS = 50;
for (const [n, p] of [["--program", PROGRAM], ["--anchor", ANCHOR]]) {
  if (!fs.existsSync(p)) throw new Error(`${n} does not name a file: ${p}`);
}

const stateDir = fs.mkdtempSync(path.join(process.env.TMPDIR ?? "/tmp", "kavro-membreak-backend-"));
const fixture = (action) => {
  const r = spawnSync("/usr/bin/python3", [path.join(root, "tools/local_backend/fixture.py"), action, "--state-dir", stateDir],
    { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`local backend ${action} failed: ${r.stderr}`);
};
fixture("start");
process.env.KAVRO_TEST_BACKEND_STATE = path.join(stateDir, "state.json");
const { admin, backend, saveUser } = await import("../tests/e2e/lib/backend.mjs");

function children(pid) {
  const out = [pid];
  const parents = new Map();
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, "utf8");
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // ended meanwhile
    }
  }
  for (let i = 0; i < out.length; i++) for (const [c, p] of parents) if (p === out[i]) out.push(c);
  return out;
}

/** Each process of the tree: { role (its comm; the top one "UI process"), pid, groups, rollup }. */
function snapshot(pid, label) {
  const procs = [];
  for (const p of children(pid)) {
    try {
      const comm = fs.readFileSync(`/proc/${p}/comm`, "utf8").trim();
      const rollup = fs.readFileSync(`/proc/${p}/smaps_rollup`, "utf8");
      const pss = Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0) / 1024;
      const role = p === pid ? "UI process" : comm;
      procs.push({ role, pid: p, pss, groups: groupSmaps(p), files: largestFiles(p) });
      if (DUMP) {
        fs.mkdirSync(DUMP, { recursive: true });
        // (a /proc file has no size: copyFile would copy nothing)
        fs.writeFileSync(path.join(DUMP, `${label}-${role}-${p}.smaps`), fs.readFileSync(`/proc/${p}/smaps`));
        fs.writeFileSync(path.join(DUMP, `${label}-${role}-${p}.rollup`), rollup);
      }
    } catch {
      // ended meanwhile
    }
  }
  return procs;
}

function profileFor(name) {
  const profile = makeProfile(`membreak-${name}`, { SUPABASE_URL: backend.http });
  saveUser(profile);
  return profile;
}

const listed = async () => (await admin("GET", "log")).some((e) => e.method === "GET" && e.path.startsWith("/rest/v1/projects"));

/** Starts one of the two; gives { pid, stop }. */
async function start(which) {
  const binary = which === "program" ? PROGRAM : ANCHOR;
  const profile = profileFor(which);
  if (DRIVER) {
    process.env.KAVRO_PROGRAM = binary;
    profile.env = { ...profile.env, ...(which === "program" ? EXTRA_ENV : ANCHOR_ENV) };
    const app = await launch({ profile });
    const [pid] = processesOf(binary, `XDG_RUNTIME_DIR=${profile.dirs.runtime}`);
    if (which === "program") {
      await waitForBridge(app.driver);
      await waitFor(() => app.driver.executeScript(`return document.body.innerText.includes('基准项目 ${PROJECTS}')`),
        30000, "the projects page");
    } else {
      await waitFor(() => app.driver.executeScript("return !!window.__anchorReady"), 30000, "the anchor's page");
    }
    return { pid, stop: () => app.stop() };
  }
  if (which === "program") await admin("DELETE", "log");
  const env = { ...profile.env, ...(which === "program" ? EXTRA_ENV : { BENCH_START_MARK: "1", ...ANCHOR_ENV }) };
  const child = spawn(binary, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", () => {});
  let seen = false;
  await waitFor(async () => (which === "program" ? (seen ||= await listed()) : out.includes("[anchor] first message")),
    60000, `${which} ready`);
  const stop = async () => {
    const tree = children(child.pid).filter((p) => p !== child.pid);
    child.kill("SIGTERM");
    await Promise.race([new Promise((r) => child.once("exit", r)), sleep(5000)]);
    for (const p of [child.pid, ...tree]) {
      try {
        process.kill(p, "SIGKILL");
      } catch {
        // ended already
      }
    }
    child.stdout.destroy();
    child.stderr.destroy();
    profile.cleanup();
  };
  return { pid: child.pid, stop };
}

function report(run, prog, anchor) {
  const lines = [`run ${run}: program ${prog.reduce((s, p) => s + p.pss, 0).toFixed(1)} MB, anchor ` +
    `${anchor.reduce((s, p) => s + p.pss, 0).toFixed(1)} MB (PSS, every process)`];
  const roles = [...new Set([...prog, ...anchor].map((p) => p.role))];
  for (const role of roles) {
    const merge = (list) => {
      const out = {};
      for (const p of list.filter((x) => x.role === role)) {
        for (const [k, g] of Object.entries(p.groups)) out[k] = { pss: (out[k]?.pss ?? 0) + g.pss };
      }
      return out;
    };
    lines.push(...sideBySide(`${role} (PSS, MB)`, merge(prog), merge(anchor)));
  }
  for (const [name, list] of [["program", prog], ["anchor", anchor]]) {
    const web = list.find((p) => p.role.startsWith("WebKitWebProc"));
    if (web) lines.push(`  ${name}'s web process, largest files: ` +
      web.files.map((f) => `${path.basename(f.path)} ${f.pss.toFixed(1)}`).join(", "));
  }
  return lines.join("\n");
}

await sql(`INSERT INTO projects (name, description, creator_id)
           SELECT '基准项目 ' || g, '基准用的项目', 'ou_e2e' FROM generate_series(1, ${PROJECTS}) g`);
async function sql(text) {
  return admin("POST", "sql", { sql: text });
}

const totals = { program: [], anchor: [] };
let failed = null;
try {
  for (let run = 1; run <= RUNS; run++) {
    const order = run % 2 === 1 ? ["anchor", "program"] : ["program", "anchor"];
    const started = {};
    try {
      for (const which of order) started[which] = await start(which);
      await sleep(SETTLE_MS);
      if (SHOT) spawnSync("import", ["-silent", "-window", "root", SHOT.replace(/(\.png)?$/, `-${run}.png`)]);
      const prog = snapshot(started.program.pid, `run${run}-program`);
      const anchor = snapshot(started.anchor.pid, `run${run}-anchor`);
      totals.program.push(prog.reduce((s, p) => s + p.pss, 0));
      totals.anchor.push(anchor.reduce((s, p) => s + p.pss, 0));
      console.log(report(run, prog, anchor));
    } finally {
      for (const s of Object.values(started)) await s.stop().catch(() => {});
    }
  }
} catch (e) {
  failed = e;
} finally {
  fixture("stop");
  fs.rmSync(stateDir, { recursive: true, force: true });
}
if (failed) {
  console.error(failed);
  process.exit(1);
}
const ratios = totals.program.map((p, i) => p / totals.anchor[i]);
console.log(`totals (MB): program ${totals.program.map((v) => v.toFixed(1)).join(", ")}; anchor ` +
  `${totals.anchor.map((v) => v.toFixed(1)).join(", ")}; ratio ${ratios.map((r) => r.toFixed(2)).join(", ")}`);
process.exit(0);
