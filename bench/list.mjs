// The record list with many rows loaded, as the keyboard meets it: a key move (Down, PageDown),
// opening a row in the editor (Enter) and closing it (Escape), each timed from the key event to
// the second frame after the one that shows its result, at 30 rows loaded and at larger sizes.
// With BENCH_LIST_BASELINE (a test build of older code) both programs run side by side in one
// run, taken in turn. Run under Xvfb with the environment of bench/run.sh:
//
//   KAVRO_PROGRAM=... [BENCH_LIST_BASELINE=... BENCH_LIST_BASELINE_LABEL=...] \
//     xvfb-run -a node list.mjs [SIZES [ROUNDS]]       e.g. node list.mjs 30,2000,5000 2
//
// Prints one JSON object: for each program (label) and each size, the samples (ms) of every
// key and their median, 90th percentile and maximum, and the keys' times per round.
import { launch, makeProfile, sleep, waitFor, waitForBridge } from "../tests/e2e/lib/harness.mjs";
import { find } from "../tests/e2e/lib/page.mjs";
import { privateBackend } from "./private_backend.mjs";

// The WebDriver key codes (selenium-webdriver's Key, which is installed beside the e2e suites).
const Key = { ARROW_DOWN: "\uE015", PAGE_DOWN: "\uE00F", ENTER: "\uE007", ESCAPE: "\uE00C" };
const KEY_NAMES = { [Key.ARROW_DOWN]: "Down", [Key.PAGE_DOWN]: "PageDown", [Key.ENTER]: "Enter", [Key.ESCAPE]: "Escape" };

const SIZES = (process.argv[2] ?? "30,2000,5000").split(",").map(Number);
const ROUNDS = Number(process.argv[3] ?? 2);
// Presses per round: Down moves, PageDown moves (two from each start), editor open-close pairs.
const smallRun = Math.max(...SIZES) <= 100;
const PRESSES = smallRun ? { down: 4, pageDown: 2, editor: 2 } : { down: 20, pageDown: 10, editor: 8 };

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(q * xs.length))];

const privateOne = await privateBackend("list");
const { admin, backend, saveUser, sql } = privateOne;

const programs = [{ label: "this code", binary: process.env.KAVRO_PROGRAM }];
if (process.env.BENCH_LIST_BASELINE) {
  programs.unshift({ label: process.env.BENCH_LIST_BASELINE_LABEL || "baseline", binary: process.env.BENCH_LIST_BASELINE });
}

const projectName = (n) => `列表 ${n} 条`;

/** A project of exactly `n` records (the list ends there: no further page is asked for). */
async function seedList(n) {
  const [{ id }] = await sql("insert into projects (name, description) values (%s, '') returning id", [projectName(n)]);
  await sql("insert into units (project_id, name) values (%s, '一号泵站'), (%s, '二号泵站')", [id, id]);
  const units = (await sql("select id from units where project_id = %s order by name", [id])).map((u) => u.id);
  await sql(
    `insert into ops_records (project_id, unit_id, description, handling, status, category, reporter, handler,
                              submitted_at, created_at)
     select %s, (array[%s, %s, null])[1 + g %% 3], '第 ' || g || ' 条：二号泵异响，加药间漏水，配电柜告警',
            '已更换轴承', (array['待回复','处理中','已完成','搁置'])[1 + g %% 4],
            (array['操作','配置','数据','网络'])[1 + g %% 4], '张三', '李四',
            timestamptz '2026-12-01T00:00:00Z' - g * interval '1 minute', timestamptz '2026-12-01T00:00:00Z'
     from generate_series(1, ${n}) g`,
    [id, ...units],
  );
}

// The page's timer: a key event arms it with what its result looks like; it writes down the
// time from the event to the second frame after the first frame showing that result.
const TIMER = `
  if (!window.__listBench) {
    const b = window.__listBench = { armed: null, samples: [], clock: [] };
    const holds = (want) => {
      const dialog = document.querySelector('.kv-modal-overlay');
      const row = document.activeElement && document.activeElement.getAttribute('data-record-id');
      if (want.open) return !!dialog;
      return !dialog && row === want.row;
    };
    addEventListener('keydown', (event) => {
      const want = b.armed;
      if (!want) return;
      b.armed = null;
      const now = performance.now();
      // The event's own time when it is in the page's clock (it is created before any handler).
      const eventTime = event.timeStamp > 0 && event.timeStamp <= now && now - event.timeStamp < 10000;
      const start = eventTime ? event.timeStamp : now;
      b.clock.push(eventTime ? 'event' : 'handler');
      let shown = false;
      const frame = () => {
        if (shown) {
          b.samples.push({ key: event.key, ms: performance.now() - start });
          return;
        }
        shown = holds(want);
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    }, true);
  }`;

/** Presses `key` and gives its time (ms); `want` is the result it waits for. */
async function timedKey(d, key, want) {
  const before = await d.executeScript(`${TIMER}; window.__listBench.armed = arguments[0]; return window.__listBench.samples.length;`, want);
  await d.actions().sendKeys(key).perform();
  const sample = await d.executeAsyncScript(
    `const [n, done] = arguments;
     const t0 = performance.now();
     const look = () => {
       const b = window.__listBench;
       if (b.samples.length > n) done(b.samples[n]);
       else if (performance.now() - t0 > 20000) done({ error: 'no frame with the result within 20 s', armed: b.armed });
       else setTimeout(look, 5);
     };
     look();`,
    before,
  );
  if (sample.error) throw new Error(`${KEY_NAMES[key]}: ${sample.error} (${JSON.stringify(want)})`);
  // The frames after it settle before the next key.
  await sleep(60);
  return sample.ms;
}

/** Gives a row the focus as a click would, without opening it. */
async function focusRow(d, index) {
  // to the list's end first, where the rows measured are drawn
  await d.executeScript("window.scrollTo(0, document.documentElement.scrollHeight)");
  await sleep(300);
  const id = await d.executeScript(
    `const row = document.querySelector('.kv-table tbody tr[aria-rowindex="' + (arguments[0] + 2) + '"]');
     row.focus(); row.scrollIntoView({ block: 'center' }); return row.getAttribute('data-record-id');`,
    index,
  );
  await waitFor(() => d.executeScript("return document.activeElement.getAttribute('data-record-id') === arguments[0]", id),
    5000, `the focus on row ${index}`);
  await sleep(200);
  return id;
}

// A row by its place in the list, and the rows listed up to the last one drawn: a list that
// draws only the rows near the view gives each its place (the header is row 1).
const rowIdAt = (d, index) =>
  d.executeScript("return document.querySelector('.kv-table tbody tr[aria-rowindex=\"' + (arguments[0] + 2) + '\"]').getAttribute('data-record-id')", index);
const LISTED = "Math.max(1, ...[...document.querySelectorAll('.kv-table tbody tr[aria-rowindex]')].map((tr) => Number(tr.getAttribute('aria-rowindex')))) - 1";
const rowCount = (d) => d.executeScript(`return ${LISTED}`);

/** From the projects page into a project's list, with all its rows loaded by scrolling. */
async function openList(d, n) {
  await (await find(d, ".kv-nav-icon-link", "项目")).click();
  await (await find(d, ".kv-project-card .kv-card-title", projectName(n), 30000)).click();
  await find(d, "h1.kv-page-title", projectName(n));
  await waitFor(async () => (await rowCount(d)) > 0, 30000, "the first rows");
  const loaded = await d.executeAsyncScript(
    `const [want, done] = arguments;
     const rows = () => ${LISTED};
     const t0 = performance.now();
     let last = -1, since = performance.now();
     const step = () => {
       const now = rows();
       if (now >= want && !document.querySelector('.kv-records-footer')) return done({ rows: now, ms: performance.now() - t0 });
       const retry = document.querySelector('.kv-records-footer button');
       if (retry) retry.click();
       if (now !== last) { last = now; since = performance.now(); }
       if (performance.now() - since > 30000) return done({ error: 'stuck at ' + now + ' rows' });
       window.scrollTo(0, document.documentElement.scrollHeight);
       setTimeout(step, 20);
     };
     step();`,
    n,
  );
  if (loaded.error) throw new Error(`${projectName(n)}: ${loaded.error}`);
  if (loaded.rows !== n) throw new Error(`${projectName(n)}: ${loaded.rows} rows listed`);
  await d.executeScript("window.scrollTo(0, 0)");
  await sleep(500);
  return loaded.ms;
}

/** One round of every key at the list's size: gives each key's times. */
async function round(d, n) {
  const out = { Down: [], PageDown: [], Enter: [], Escape: [] };
  // The last rows of the list, where a user who paged down by scrolling is.
  const start = Math.max(0, n - 30);
  await focusRow(d, start);
  await timedKey(d, Key.ARROW_DOWN, { row: await rowIdAt(d, start + 1) }); // not counted: warms the path
  for (let i = 2; i <= PRESSES.down + 1; i++) out.Down.push(await timedKey(d, Key.ARROW_DOWN, { row: await rowIdAt(d, start + i) }));
  for (let i = 0; i < PRESSES.pageDown / 2; i++) {
    await focusRow(d, start);
    out.PageDown.push(await timedKey(d, Key.PAGE_DOWN, { row: await rowIdAt(d, start + 10) }));
    out.PageDown.push(await timedKey(d, Key.PAGE_DOWN, { row: await rowIdAt(d, start + 20) }));
  }
  const opened = start + 5;
  const openedId = await focusRow(d, opened);
  // Not counted: the first opening of a visit also reads the editor's code.
  await timedKey(d, Key.ENTER, { open: true });
  await sleep(300);
  await timedKey(d, Key.ESCAPE, { row: openedId });
  for (let i = 0; i < PRESSES.editor; i++) {
    out.Enter.push(await timedKey(d, Key.ENTER, { open: true }));
    // The editor's own reads (units, the stored transcript) settle before it is closed.
    await sleep(300);
    out.Escape.push(await timedKey(d, Key.ESCAPE, { row: openedId }));
  }
  return out;
}

const summary = (xs) => ({ median: +median(xs).toFixed(1), p90: +quantile(xs, 0.9).toFixed(1),
  max: +Math.max(...xs).toFixed(1), samples: xs.map((x) => +x.toFixed(1)) });

const sessions = [];
const result = { sizes: SIZES, rounds: ROUNDS, presses: PRESSES, programs: {} };
try {
  await admin("POST", "reset");
  for (const n of SIZES) await seedList(n);
  for (const p of programs) {
    const profile = makeProfile(`list-${sessions.length}`, { SUPABASE_URL: backend.http });
    if (p.binary !== process.env.KAVRO_PROGRAM) profile.program = p.binary;
    saveUser(profile);
    const app = await launch({ profile });
    await app.driver.manage().setTimeouts({ script: 600000 });
    await waitForBridge(app.driver);
    await find(app.driver, ".kv-nav", undefined, 30000);
    sessions.push({ ...p, app });
    result.programs[p.label] = { binary: p.binary, sizes: {} };
  }
  for (const n of SIZES) {
    const at = {};
    for (const s of sessions) {
      at[s.label] = { Down: [], PageDown: [], Enter: [], Escape: [], loadMs: await openList(s.app.driver, n), rounds: [] };
    }
    // The programs in turn, round by round, so that a busy machine weighs on both alike.
    for (let r = 0; r < ROUNDS; r++) {
      for (const s of r % 2 === 0 ? sessions : [...sessions].reverse()) {
        const times = await round(s.app.driver, n);
        const into = at[s.label];
        for (const [k, v] of Object.entries(times)) into[k].push(...v);
        into.rounds.push(Object.fromEntries(Object.entries(times).map(([k, v]) => [k, +median(v).toFixed(1)])));
        console.error(`[list] ${s.label}, ${n} rows, round ${r + 1}: ` +
          Object.entries(times).map(([k, v]) => `${k} ${median(v).toFixed(0)} ms`).join(", "));
      }
    }
    for (const s of sessions) {
      const a = at[s.label];
      result.programs[s.label].sizes[n] = {
        rows: n, load_ms: +a.loadMs.toFixed(0), rounds: a.rounds,
        ...Object.fromEntries(["Down", "PageDown", "Enter", "Escape"].map((k) => [k, summary(a[k])])),
      };
    }
  }
  result.clock = Object.fromEntries(await Promise.all(sessions.map(async (s) =>
    [s.label, [...new Set(await s.app.driver.executeScript("return window.__listBench ? window.__listBench.clock : []"))]])));
  console.log(JSON.stringify(result));
} finally {
  for (const s of sessions) await s.app.stop().catch(() => {});
  privateOne.stop();
}
