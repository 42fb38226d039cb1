// The insights screen in the real window over the local backend: op records seeded around this
// week show the key figures of each period and project, the rankings and the eight-week trend
// that this test works out from the same rows in the program's time zone; a failed load says so,
// and 重试 loads again. Screenshots of the loaded screen and of the failure view (1000 x 700).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import test from "node:test";

import { WINDOW, launch, makeProfile, waitFor, waitForBridge } from "../lib/harness.mjs";
import { IDENTIFIER, admin, backend } from "../lib/backend.mjs";
import { chooseOption, click, failureShot, find, gone, pngSize, settledScreenshot } from "../lib/page.mjs";

const DAY = 86400;
const DONE = "已完成";

// Local calendar arithmetic in the zone of this process, which is set to the program's.
const seconds = (date) => Math.floor(date.getTime() / 1000);
const midnight = (date, days = 0) => new Date(date.getFullYear(), date.getMonth(), date.getDate() + days);
const monday = (now) => midnight(now, -((now.getDay() + 6) % 7));

function periods(now) {
  const week = monday(now);
  return {
    本周: { start: seconds(week), end: null },
    上周: { start: seconds(midnight(week, -7)), end: seconds(week) },
    本月: { start: seconds(new Date(now.getFullYear(), now.getMonth(), 1)), end: null },
    本季度: { start: seconds(new Date(now.getFullYear(), 3 * Math.floor(now.getMonth() / 3), 1)), end: null },
  };
}

function trendWeeks(now) {
  const week = monday(now);
  return [7, 6, 5, 4, 3, 2, 1, 0].map((k) => {
    const start = midnight(week, -7 * k);
    return {
      start: seconds(start),
      end: seconds(midnight(start, 7)),
      label: `${start.getMonth() + 1}/${start.getDate()}`,
    };
  });
}

const timeOf = (r) => r.submitted ?? r.created;
const inside = (t, { start, end }) => start <= t && (end === null || t < end);

const UNIT_NAMES = { u1: "一号泵站", u2: "二号泵站", u3: "" };

/** "label count" per key, larger counts first, equal counts in order of first occurrence. */
function ranking(rows, key, limit) {
  const counts = new Map();
  for (const r of rows) counts.set(key(r), (counts.get(key(r)) ?? 0) + 1);
  return [...counts].sort((a, b) => b[1] - a[1]).slice(0, limit);
}

function unitList(rows) {
  return ranking(rows.filter((r) => r.unit), (r) => r.unit, 10).map(([id, n]) => `${UNIT_NAMES[id] || "未知单位"} ${n}`);
}

function handlerList(rows) {
  return ranking(rows, (r) => r.handler.trim() || "未指派", 8).map(([h, n]) => `${h} ${n}`);
}

function figures(rows) {
  const done = rows.filter((r) => r.status === DONE).length;
  return [rows.length, done, rows.length - done, new Set(rows.map((r) => r.unit).filter(Boolean)).size].map(String);
}

/** The texts of every element matching `css`, in page order. */
async function texts(driver, css) {
  return driver.executeScript(
    "return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)",
    css,
  );
}

async function kpiValues(driver) {
  return texts(driver, ".kv-kpi-card .kv-kpi-value");
}

/** The rows of the bar list under `title`: "label count", or ["暂无数据"]. */
async function barList(driver, title) {
  return driver.executeScript(
    `const card = [...document.querySelectorAll('.kv-insight-card')]
       .find((c) => c.querySelector('.kv-insight-card-title').textContent === arguments[0]);
     const empty = card.querySelector('.kv-barlist-empty');
     if (empty) return [empty.textContent];
     return [...card.querySelectorAll('.kv-barlist-row')].map((r) =>
       r.querySelector('.kv-barlist-label').textContent + ' ' + r.querySelector('.kv-barlist-count').textContent);`,
    title,
  );
}

/** Per trend week: the heights of the whole bar and of its done part. */
async function trendHeights(driver) {
  return driver.executeScript(
    `return [...document.querySelectorAll('.kv-trend-week')].map((g) =>
       [Number(g.querySelector('.kv-trend-total').getAttribute('height')),
        Number(g.querySelector('.kv-trend-done').getAttribute('height'))]);`,
  );
}

function assertHeights(actual, expected, what) {
  assert.equal(actual.length, expected.length, what);
  actual.forEach(([total, done], i) => {
    assert.ok(Math.abs(total - expected[i][0]) < 1e-6 && Math.abs(done - expected[i][1]) < 1e-6,
      `${what}, week ${i}: ${JSON.stringify(actual)} vs ${JSON.stringify(expected)}`);
  });
}

test("insights over seeded op records, and a failed load with retry", { skip: !backend && "no local backend", timeout: 150000 }, async () => {
  await admin("POST", "reset");
  const profile = makeProfile("insights", { SUPABASE_URL: backend.http });
  process.env.TZ = profile.env.TZ;
  // A signed-in user whose names are long: the rail's menu and the account card keep them
  // inside the window.
  const userDir = path.join(profile.dirs.data, IDENTIFIER);
  fs.mkdirSync(userDir, { recursive: true, mode: 0o700 });
  const user = {
    name: `😀${"衡川凯沃运维值班工程师".repeat(20)}`, en_name: "E".repeat(300), avatar_url: "",
    open_id: "ou_e2e", union_id: "on_e2e",
  };
  fs.writeFileSync(path.join(userDir, "feishu_user.json"), JSON.stringify(user), { mode: 0o600 });

  const now = new Date();
  const week = seconds(monday(now));
  const lastWeek = seconds(midnight(monday(now), -7));
  const range = periods(now);
  const weeks = trendWeeks(now);
  const since = Math.min(...Object.values(range).map((p) => p.start), weeks[0].start);

  await admin("POST", "sql", {
    sql: `insert into projects (id, name, created_at) values
            ('p1', '城北水厂', now() - interval '2 days'), ('p2', '南区泵站', now() - interval '1 day');
          insert into units (id, project_id, name, created_at) values
            ('u1', 'p1', '一号泵站', now() - interval '3 days'),
            ('u2', 'p2', '二号泵站', now() - interval '2 days'),
            ('u3', 'p2', '', now() - interval '1 day')`,
  });
  // Ids in the order the rows come back (ascending id), which decides ties in the rankings.
  const rows = [
    { id: "r01", project: "p1", unit: "u1", status: DONE, category: "配置", handler: "李四", submitted: week + 3600 },
    { id: "r02", project: "p1", unit: "u1", status: "搁置", category: " 配置\u3000", handler: "  ", created: week + 7200 },
    { id: "r03", project: "p2", unit: "u2", status: "待回复", category: "网络", handler: "王五", submitted: week + 10800 },
    { id: "r04", project: "p1", unit: "gone", status: DONE, category: "", handler: "李四", submitted: lastWeek + 3600 },
    { id: "r05", project: "p2", unit: "u3", status: "处理中", category: "数据", handler: "王五", submitted: week - 20 * DAY },
    { id: "r06", project: "p1", unit: "u1", status: DONE, category: "配置", handler: "李四", submitted: weeks[0].start },
    // late on Sunday here, already Monday in UTC+8: last week on this screen
    { id: "r07", project: "p1", unit: "u1", status: "处理中", category: "配置", handler: "王五", submitted: week - 1800 },
  ];
  for (const r of rows) {
    await admin("POST", "sql", {
      sql: `insert into ops_records (id, project_id, unit_id, status, category, handler, submitted_at, created_at)
            values (%s, %s, %s, %s, %s, %s, to_timestamp(%s), coalesce(to_timestamp(%s), now() - interval '400 days'))`,
      params: [r.id, r.project, r.unit, r.status, r.category, r.handler, r.submitted ?? null, r.created ?? null],
    });
  }
  const fetched = rows.filter((r) => timeOf(r) >= since);
  const inPeriod = (label, project = "") =>
    fetched.filter((r) => (project === "" || r.project === project) && inside(timeOf(r), range[label]));

  const app = await launch({ profile });
  const d = app.driver;
  let step = "start";
  try {
    await waitForBridge(d);
    await find(d, ".kv-nav", undefined, 20000);
    await admin("DELETE", "log");

    step = "the loaded screen";
    await click(d, ".kv-nav-icon-link", "洞察");
    await find(d, "h1.kv-page-title", "洞察");
    await find(d, ".kv-insight-card-title", "近 8 周趋势");
    assert.deepEqual(await texts(d, ".kv-segmented-btn"), ["本周", "上周", "本月", "本季度"]);
    assert.deepEqual(await texts(d, ".kv-page-header select option"), ["全部项目", "南区泵站", "城北水厂"]);
    const log = await admin("GET", "log");
    const query = log.find((e) => e.path.startsWith("/rest/v1/ops_records?"));
    assert.ok(query, JSON.stringify(log.map((e) => e.path)));
    const sinceText = new Date(since * 1000).toISOString().replace(/\.\d{3}Z$/, "Z");
    assert.ok(decodeURIComponent(query.path).includes(`submitted_at.gte.${sinceText}`), query.path);

    // This week, all projects: the rankings as worked out by hand from the seeded rows.
    assert.deepEqual(await texts(d, ".kv-kpi-card .kv-kpi-label"), ["本周新增", "已处理", "待处理", "涉及单位数"]);
    assert.deepEqual(await kpiValues(d), figures(inPeriod("本周")));
    assert.deepEqual(await kpiValues(d), ["3", "1", "2", "2"]);
    assert.deepEqual(await barList(d, "各单位问题数"), ["一号泵站 2", "二号泵站 1"]);
    assert.deepEqual(await barList(d, "问题分类分布"), ["配置 2", "网络 1"]);
    assert.deepEqual(await barList(d, "处理人工作量"), ["李四 1", "未指派 1", "王五 1"]);
    assert.deepEqual(handlerList(inPeriod("本周")), ["李四 1", "未指派 1", "王五 1"]);

    // The trend: eight weeks with their labels, bars scaled to the busiest week.
    const trendOf = (project) => {
      const counts = weeks.map((w) => {
        const inWeek = fetched.filter((r) => (project === "" || r.project === project) && inside(timeOf(r), w));
        const done = inWeek.filter((r) => r.status === DONE).length;
        return [inWeek.length, done];
      });
      const max = Math.max(1, ...counts.map(([total]) => total));
      return counts.map(([total, done]) => [(total / max) * 184, (done / max) * 184]);
    };
    assert.deepEqual(await texts(d, ".kv-trend-week text"), weeks.map((w) => w.label));
    assertHeights(await trendHeights(d), trendOf(""), "the trend of all projects");

    step = "the periods";
    for (const label of ["上周", "本月", "本季度"]) {
      await click(d, ".kv-segmented-btn", label);
      await find(d, ".kv-segmented-btn.kv-segmented-btn-active", label);
      await waitFor(async () => (await texts(d, ".kv-kpi-label"))[0] === `${label}新增`, 5000, `the ${label} figures`);
      assert.deepEqual(await kpiValues(d), figures(inPeriod(label)), label);
      assertHeights(await trendHeights(d), trendOf(""), `the trend under ${label}`);
    }
    // Last week: a record of a unit that no longer exists and with no category, and the one of
    // Sunday night.
    await click(d, ".kv-segmented-btn", "上周");
    assert.deepEqual(await kpiValues(d), ["2", "1", "1", "2"]);
    assert.deepEqual(await barList(d, "各单位问题数"), ["未知单位 1", "一号泵站 1"]);
    assert.deepEqual(await barList(d, "问题分类分布"), ["未分类 1", "配置 1"]);

    step = "a project";
    await click(d, ".kv-segmented-btn", "本季度");
    await chooseOption(await find(d, ".kv-page-header select"), "南区泵站");
    await waitFor(async () => JSON.stringify(await kpiValues(d)) === JSON.stringify(figures(inPeriod("本季度", "p2"))),
      5000, "the figures of 南区泵站");
    assert.deepEqual(await barList(d, "各单位问题数"), unitList(inPeriod("本季度", "p2")));
    assert.deepEqual(await barList(d, "处理人工作量"), handlerList(inPeriod("本季度", "p2")));
    assertHeights(await trendHeights(d), trendOf("p2"), "the trend of 南区泵站");

    await chooseOption(await find(d, ".kv-page-header select"), "全部项目");
    await waitFor(async () => JSON.stringify(await kpiValues(d)) === JSON.stringify(figures(inPeriod("本季度"))),
      5000, "the quarter's figures of all projects");
    // the pointer in the gap between the rail and the cards, so that no card shows its hover
    await d.actions().move({ x: 84, y: 400 }).perform();
    const shot = await settledScreenshot(d, "insights");
    assert.deepEqual(pngSize(shot), WINDOW);

    // A failed load: the screen says so instead of showing zeros; 重试 loads again.
    step = "a failed load";
    await admin("POST", "faults", {
      method: "GET", path: "/rest/v1/ops_records", times: 1, status: 503,
      body: { code: "PGRST000", details: null, hint: null, message: "database unavailable" },
    });
    await click(d, ".kv-nav-icon-link", "项目");
    await find(d, "h1.kv-page-title", "我的项目");
    await click(d, ".kv-nav-icon-link", "洞察");
    await find(d, ".kv-empty-state .kv-empty-text", "加载洞察数据失败");
    assert.deepEqual(await texts(d, ".kv-kpi-card"), []);
    assert.deepEqual(await texts(d, ".kv-page-header select option"), ["全部项目"]);
    const failedShot = await settledScreenshot(d, "insights-failed");
    assert.deepEqual(pngSize(failedShot), WINDOW);

    step = "retrying";
    await click(d, ".kv-empty-state button", "重试");
    await find(d, ".kv-insight-card-title", "近 8 周趋势");
    await gone(d, ".kv-empty-state");
    assert.deepEqual(await kpiValues(d), figures(inPeriod("本周")));
    assert.deepEqual(await texts(d, ".kv-page-header select option"), ["全部项目", "南区泵站", "城北水厂"]);

    step = "a long user name";
    await click(d, ".kv-nav-user-button");
    const menu = await find(d, ".kv-nav-user-menu");
    const edge = await d.executeScript(
      "return [arguments[0].getBoundingClientRect().right, document.documentElement.clientWidth]", menu);
    assert.ok(edge[0] <= edge[1], `the menu ends at ${edge[0]} in a ${edge[1]} px window`);
    await click(d, ".kv-nav-icon-link", "设置");
    await find(d, ".kv-settings-user-en-name");
    const width = await d.executeScript(
      "return [document.documentElement.scrollWidth, document.documentElement.clientWidth]");
    assert.ok(width[0] <= width[1], `the settings page is ${width[0]} px wide in a ${width[1]} px window`);
  } catch (e) {
    await failureShot(d, "insights", step);
    throw new Error(`${step}: ${e.message}\n--- program stderr ---\n${app.stderr()}`, { cause: e });
  } finally {
    await app.stop();
  }
});
