// A large manual uploaded through the real settings screen (设置 › 手册管理, the file field),
// while the page draws and calls an immediate command, side by side in one run. Run under
// Xvfb with the environment of bench/run.sh:
//
//   KAVRO_PROGRAM=... xvfb-run -a node upload.mjs [MB] [RUNS]
//
// Prints one JSON object (medians over the runs, ms and MB):
//   upload          the click to the manual in the list
//   frame_gap       the longest time between two frames of the page during the upload
//   immediate       the slowest immediate call (test_echo, one after the other) during it
//   memory_growth   the largest growth of the proportional set size of the program and its
//                   web processes together over the one before the upload
//   growth_per_file memory_growth / the file's size
// and each upload's figures, with the largest growth of the program and of its web processes
// each on its own (child_growth: each child process by its name), when each largest size came
// (peak_at, ms from the click), the long frame gaps and the slow calls.
import { spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";

import { launch, makeProfile, waitFor, waitForBridge } from "../tests/e2e/lib/harness.mjs";
import { chooseOption, click, find, typeInto } from "../tests/e2e/lib/page.mjs";
import { processesOf } from "../tests/e2e/lib/process.mjs";
import { privateBackend } from "./private_backend.mjs";

const MB = Number(process.argv[2] ?? 50);
const RUNS = Number(process.argv[3] ?? 2);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const privateOne = await privateBackend("upload");
const { admin, backend, saveUser, sql } = privateOne;

/** The proportional set size (MB) of the program and of every process it started. */
function pss(pid) {
  const kids = spawnSync("pgrep", ["-P", String(pid)], { encoding: "utf8" }).stdout.trim().split("\n").filter(Boolean);
  const of = (p) => {
    try {
      const m = /^Pss:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${p}/smaps_rollup`, "utf8"));
      return m ? Number(m[1]) / 1024 : 0;
    } catch {
      return 0;  // gone meanwhile
    }
  };
  const program = of(pid);
  // Each child by its name (the web process, the network process), summed per name.
  const byName = {};
  for (const p of kids) {
    let name = "?";
    try {
      name = fs.readFileSync(`/proc/${p}/comm`, "utf8").trim();
    } catch {}
    byName[name] = (byName[name] ?? 0) + of(p);
  }
  const others = Object.values(byName).reduce((sum, v) => sum + v, 0);
  return { program, others, total: program + others, byName };
}

let app;
try {
  await admin("POST", "reset");
  await sql("insert into projects (name, description) values ('上传测量', '')");
  const profile = makeProfile("upload", {
    SUPABASE_URL: backend.http,
    KAVRO_TEST_UPLOAD_URL_FUNCTION_URL: `${backend.http}/api/getUploadUrl`,
    KAVRO_TEST_UPLOAD_URL_FUNCTION_KEY: backend.upload_key,
  });
  saveUser(profile);
  const file = path.join(profile.dirs.root, "大手册.pdf");
  fs.writeFileSync(file, crypto.randomBytes(MB * 1024 * 1024));
  app = await launch({ profile });
  const d = app.driver;
  await d.manage().setTimeouts({ script: 300000 });
  await waitForBridge(d);
  const [pid] = processesOf(process.env.KAVRO_PROGRAM, `XDG_RUNTIME_DIR=${profile.dirs.runtime}`);
  await find(d, ".kv-nav", undefined, 20000);
  await click(d, ".kv-nav-icon-link", "设置");
  await find(d, "h1.kv-page-title", "设置");
  await chooseOption(await find(d, ".kv-manual-project"), "上传测量");

  const runs = [];
  for (let run = 0; run < RUNS; run++) {
    await (await find(d, "input.kv-manual-file")).sendKeys(file);
    await typeInto(await find(d, ".kv-manual-title-input"), `手册 ${run}`);
    const upload = await find(d, ".kv-settings-section button", "上传手册");
    await waitFor(async () => upload.isEnabled(), 5000, "the upload button");
    // The page's frames and an immediate call after the other, from now until the manual shows.
    await d.executeScript(`
      const s = window.__uploadBench = { gap: 0, slowest: 0, calls: 0, stop: false, gaps: [], slow: [] };
      let last = performance.now();
      const frame = (t) => {
        s.gap = Math.max(s.gap, t - last);
        if (t - last > 100) s.gaps.push([Math.round(last), Math.round(t - last)]);
        last = t;
        if (!s.stop) requestAnimationFrame(frame);
      };
      requestAnimationFrame((t) => { last = t; requestAnimationFrame(frame); });
      (async () => {
        while (!s.stop) {
          const t0 = performance.now();
          await window.__KAVRO__.invoke('test_echo', { value: 'p' });
          s.slowest = Math.max(s.slowest, performance.now() - t0);
          if (performance.now() - t0 > 50) s.slow.push([Math.round(t0), Math.round(performance.now() - t0)]);
          s.calls++;
          await new Promise((r) => setTimeout(r, 20));
        }
      })();`);
    await new Promise((r) => setTimeout(r, 300));
    const base = pss(pid);
    const peak = { ...base, byName: { ...base.byName } };
    const peakAt = {};  // ms from the click to each largest size
    let t0 = Date.now();
    const sampler = setInterval(() => {
      const now = pss(pid);
      for (const k of ["program", "others", "total"]) {
        if (now[k] > peak[k]) peakAt[k] = Date.now() - t0;
        peak[k] = Math.max(peak[k], now[k]);
      }
      for (const [k, v] of Object.entries(now.byName)) peak.byName[k] = Math.max(peak.byName[k] ?? 0, v);
    }, 100);
    t0 = Date.now();
    const clicked = await d.executeScript("return Math.round(performance.now())");
    await upload.click();
    try {
      await waitFor(async () => {
        const rows = await d.executeScript(
          "return [...document.querySelectorAll('.kv-manual-row .kv-manual-title')].map((e) => e.textContent)");
        const error = await d.executeScript(
          "const e = document.querySelector('.kv-settings-section .kv-modal-error'); return e ? e.textContent : null");
        if (error) throw new Error(`the upload failed: ${error}`);
        return rows.includes(`手册 ${run}`);
      }, 600000, "the uploaded manual in the list");
    } finally {
      clearInterval(sampler);
    }
    const took = Date.now() - t0;
    const s = await d.executeScript("const s = window.__uploadBench; s.stop = true; return s;");
    const [stored] = await sql(`select file_path from manuals where title = '手册 ${run}'`);
    const blob = await fetch(`${backend.http}/__admin/blob?path=${encodeURIComponent(stored.file_path)}`);
    const size = (await blob.arrayBuffer()).byteLength;
    if (size !== MB * 1024 * 1024) throw new Error(`stored ${size} bytes of ${MB * 1024 * 1024}`);
    runs.push({ upload: took, frame_gap: s.gap, immediate: s.slowest, calls: s.calls, memory_growth: peak.total - base.total,
      // each side's own largest growth (their peaks need not come at once)
      program_growth: peak.program - base.program, web_growth: peak.others - base.others,
      peak_at: peakAt,
      child_growth: Object.fromEntries(Object.entries(peak.byName).map(([k, v]) => [k, +(v - (base.byName[k] ?? 0)).toFixed(1)])),
      // The long gaps and slow calls, [start, length] in ms from the click.
      gaps: s.gaps.map(([at, ms]) => [at - clicked, ms]), slow: s.slow.map(([at, ms]) => [at - clicked, ms]) });
    await new Promise((r) => setTimeout(r, 1000));
  }
  const m = (k) => +median(runs.map((r) => r[k])).toFixed(1);
  console.log(JSON.stringify({
    mb: MB, upload: m("upload"), frame_gap: m("frame_gap"), immediate: m("immediate"),
    memory_growth: m("memory_growth"), growth_per_file: +(m("memory_growth") / MB).toFixed(2), runs,
  }));
} finally {
  await app?.stop().catch(() => {});
  privateOne.stop();
}
