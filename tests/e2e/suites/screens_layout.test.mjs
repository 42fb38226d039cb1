// The screens at the default window size (1000 x 700), measured in the real window against the
// local backend: the record editor's error line is in sight after a failed save in the three
// main flows (a new record after AI extraction, the editor on a batch card, a record with a
// stored transcript whose source view is open); the unit suggestion list lies over the dialog
// at its full 180 px, every suggestion reachable by the list's own scrolling; the editor's
// labels stand at even distances; on the insights screen the trend chart shows every week
// and a count of five digits stays inside its column. Screenshots of the editor error, the
// suggestion list and the insights screen go to the artifacts folder.
import assert from "node:assert/strict";
import test from "node:test";

import { WINDOW, launch, makeProfile, waitFor, waitForBridge } from "../lib/harness.mjs";
import { admin, backend, invokeJson, saveUser, sql } from "../lib/backend.mjs";
import { click, failureShot, find, gone, pasteInto, pngSize, settledScreenshot } from "../lib/page.mjs";

const PROJECT = "p-layout";
const UNIT_COUNT = 17;

async function seed() {
  await admin("POST", "reset");
  await sql("insert into projects (id, name, description) values (%s, '城北水厂', '')", [PROJECT]);
  for (let n = 1; n <= UNIT_COUNT; n++) {
    await sql("insert into units (id, project_id, name, created_at) values (%s, %s, %s, now() - make_interval(mins => %s))",
      [`u${n}`, PROJECT, `${n} 号泵站`, 100 - n]);
  }
  await sql("insert into conversations (id, project_id, raw_text) values ('c-layout', %s, %s)",
    [PROJECT, Array.from({ length: 40 }, (_, i) => `张三：第 ${i + 1} 行对话`).join("\n")]);
  await sql(
    `insert into ops_records (id, project_id, unit_id, conversation_id, description, status, category, submitted_at)
     values ('r-layout', %s, 'u1', 'c-layout', '二号泵异响', '处理中', '操作', now() - interval '1 hour')`,
    [PROJECT],
  );
}

function profileFor(name) {
  const profile = makeProfile(name, { SUPABASE_URL: backend.http });
  saveUser(profile);
  return profile;
}

/**
 * Where an element stands against the dialog and the window, and whether a point inside it shows
 * the element itself (nothing clips or covers it).
 */
async function placeOf(d, css) {
  return d.executeScript(
    `const el = document.querySelector(arguments[0]);
     if (!el) return null;
     const r = el.getBoundingClientRect();
     const dialog = document.querySelector('.kv-modal').getBoundingClientRect();
     const x = r.left + r.width / 2, y = r.top + Math.min(r.height / 2, 12);
     const hit = document.elementFromPoint(x, y);
     return { top: r.top, bottom: r.bottom, height: r.height,
              dialogTop: dialog.top, dialogBottom: dialog.bottom,
              windowHeight: window.innerHeight, seen: !!hit && el.contains(hit) };`,
    css,
  );
}

function assertInSight(place, what) {
  assert.ok(place, `${what}: no error line`);
  assert.ok(place.top >= place.dialogTop && place.bottom <= place.dialogBottom, `${what}: ${JSON.stringify(place)}`);
  assert.ok(place.bottom <= place.windowHeight, `${what}: ${JSON.stringify(place)}`);
  assert.ok(place.seen, `${what}: the error line is covered or cut: ${JSON.stringify(place)}`);
}

/** A failed record call, then "保存": the error line must be in sight. */
async function failSave(d, method, what) {
  await admin("POST", "faults", { method, path: "/rest/v1/ops_records", times: 1, status: 503, body: { message: "maintenance" } });
  await click(d, ".kv-modal-footer button.kv-btn-primary", "保存");
  const error = await find(d, ".kv-modal .kv-modal-error");
  assert.match(await error.getText(), /^Supabase API 错误 503/);
  assertInSight(await placeOf(d, ".kv-modal .kv-modal-error"), what);
}

async function openProject(d) {
  await (await find(d, ".kv-project-card .kv-card-title", "城北水厂", 20000)).click();
  await find(d, "h1.kv-page-title", "城北水厂");
}

test("the editor's error line, the unit suggestions and the labels at 1000 x 700", { skip: !backend && "no local backend", timeout: 180000 }, async () => {
  await seed();
  const app = await launch({ profile: profileFor("layout-editor") });
  const d = app.driver;
  let step = "start";
  try {
    await waitForBridge(d);
    const saved = await invokeJson(d, "save_ai_config", { endpoint: backend.http, apiKey: "sk-e2e", model: "deepseek-chat" });
    assert.ok(saved.ok, saved.error);
    assert.deepEqual(await d.executeScript("return [window.innerWidth, window.innerHeight]"), [WINDOW.width, WINDOW.height]);

    step = "a new record after AI extraction";
    await admin("POST", "ai/script", { content: JSON.stringify({
      description: "加药泵堵塞", handling: "已疏通", status: "处理中", category: "操作",
      reporter: "张三", handler: "李四", unit_name: "3 号泵站", submitted_at: "2026-11-20T09:30:00+08:00",
    }) });
    await openProject(d);
    await click(d, ".kv-page-header button.kv-btn-primary", "+ 新建记录");
    await pasteInto(d, await find(d, ".kv-modal textarea[placeholder='将微信聊天记录粘贴到这里...']", undefined, 30000), "张三：3 号泵站加药泵堵塞\n李四：已疏通");
    await click(d, ".kv-modal button.kv-btn-primary", "开始分析");
    const description = await find(d, "#kv-record-description");
    await waitFor(async () => (await description.getAttribute("value")) === "加药泵堵塞", 15000, "the extracted record");
    // The extracted time with an offset is in the field in local time (Berlin: 02:30).
    assert.equal(await (await find(d, "#kv-record-time")).getAttribute("value"), "2026-11-20T02:30");
    await failSave(d, "POST", step);
    const shot = await settledScreenshot(d, "layout-editor-error");
    assert.deepEqual(pngSize(shot), WINDOW);

    step = "the labels";
    const gaps = await d.executeScript(
      `return [...document.querySelectorAll('.kv-modal-body .kv-modal-label')].slice(1).map((label) => {
         const field = label.parentElement;
         const row = field.parentElement.classList.contains('kv-record-form') ? field : field.parentElement;
         const before = row.previousElementSibling.getBoundingClientRect().bottom;
         return [label.textContent, Math.round(label.getBoundingClientRect().top - before)];
       });`);
    const distances = new Set(gaps.map(([, gap]) => gap));
    assert.equal(distances.size, 1, `uneven space above the labels: ${JSON.stringify(gaps)}`);

    step = "the unit suggestions";
    const unit = await find(d, "#kv-record-unit");
    await pasteInto(d, unit, "");
    await unit.click();
    const list = await find(d, ".kv-unit-suggestions");
    const listPlace = await d.executeScript(
      `const list = arguments[0];
       const r = list.getBoundingClientRect();
       const rows = list.querySelectorAll('li');
       const x = r.left + r.width / 2;
       // Every scroll box around the list (below the page's own) holds the whole of it.
       const cutBy = [];
       for (let a = list.parentElement; a && a !== document.body; a = a.parentElement) {
         const o = getComputedStyle(a);
         if (o.overflowX === 'visible' && o.overflowY === 'visible') continue;
         const b = a.getBoundingClientRect();
         if (r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5 || r.left < b.left - 0.5 || r.right > b.right + 0.5) {
           cutBy.push(a.className || a.tagName);
         }
       }
       return { top: r.top, bottom: r.bottom, height: r.height, rows: rows.length,
                windowHeight: window.innerHeight, cutBy,
                topSeen: list.contains(document.elementFromPoint(x, r.top + 3)),
                bottomSeen: list.contains(document.elementFromPoint(x, r.bottom - 3)) };`,
      list);
    assert.equal(listPlace.rows, UNIT_COUNT);
    assert.ok(Math.abs(listPlace.height - 180) <= 1, `the list is ${listPlace.height} px tall`);
    assert.ok(listPlace.top >= 0 && listPlace.bottom <= listPlace.windowHeight, JSON.stringify(listPlace));
    assert.deepEqual(listPlace.cutBy, [], `the list is cut: ${JSON.stringify(listPlace)}`);
    assert.ok(listPlace.topSeen && listPlace.bottomSeen, `the list is cut or covered: ${JSON.stringify(listPlace)}`);
    const listShot = await settledScreenshot(d, "layout-unit-suggestions");
    assert.deepEqual(pngSize(listShot), WINDOW);
    // The last unit is reached by the list's own scrolling, and a press picks it.
    const last = await d.executeScript(
      `const list = arguments[0];
       list.scrollTop = list.scrollHeight;
       const item = list.querySelector('li:last-child');
       const r = item.getBoundingClientRect();
       const l = list.getBoundingClientRect();
       return { text: item.textContent, inside: r.top >= l.top - 1 && r.bottom <= l.bottom + 1 };`,
      list);
    assert.deepEqual(last, { text: `${UNIT_COUNT} 号泵站`, inside: true });
    await click(d, ".kv-unit-suggestions li", `${UNIT_COUNT} 号泵站`);
    await waitFor(async () => (await unit.getAttribute("value")) === `${UNIT_COUNT} 号泵站`, 5000, "the picked unit");
    await gone(d, ".kv-unit-suggestions");
    await click(d, ".kv-modal-footer button", "取消");
    await gone(d, ".kv-modal-overlay");

    step = "the editor on a batch card";
    await admin("POST", "ai/script", { content: JSON.stringify([
      { description: "二号泵异响", handling: "", status: "待回复", category: "操作", reporter: "张三", handler: "", unit_name: "1 号泵站", submitted_at: "" },
      { description: "加药间停电", handling: "", status: "处理中", category: "网络", reporter: "王五", handler: "", unit_name: "2 号泵站", submitted_at: "" },
    ]) });
    await click(d, ".kv-page-header button", "批量导入");
    await pasteInto(d, await find(d, "textarea.kv-modal-textarea"), "张三：二号泵异响\n王五：加药间停电");
    await click(d, "button.kv-btn-primary", "开始批量分析");
    await (await find(d, ".kv-batch-card p", "加药间停电", 20000)).click();
    await find(d, ".kv-modal .kv-modal-title", "新建记录");
    await failSave(d, "POST", step);
    await click(d, ".kv-modal-footer button", "取消");
    await gone(d, ".kv-modal-overlay");

    step = "a record with a stored transcript";
    await click(d, ".kv-page-header button[aria-label='返回']");
    await waitFor(async () => (await d.executeScript(
      "return [...document.querySelectorAll('.kv-table tbody tr td:nth-child(2)')].map((td) => td.textContent)"))
      .join() === "二号泵异响", 20000, "the seeded record in the list");
    await click(d, ".kv-table tbody tr td:nth-child(2)");
    await find(d, ".kv-modal .kv-modal-title", "编辑记录");
    await click(d, ".kv-modal button", "查看原文");
    await waitFor(async () => (await (await find(d, ".kv-record-source")).getText()).startsWith("张三：第 1 行对话"),
      15000, "the stored transcript");
    await failSave(d, "PATCH", step);
    await settledScreenshot(d, "layout-editor-error-edit");
  } catch (e) {
    await failureShot(d, "layout-editor", step);
    throw new Error(`${step}: ${e.message}\n--- program stderr ---\n${app.stderr()}`, { cause: e });
  } finally {
    await app.stop();
  }
});

test("the insights screen at 1000 x 700: every week in view, a five-digit count in its column", { skip: !backend && "no local backend", timeout: 180000 }, async () => {
  await admin("POST", "reset");
  await sql("insert into projects (id, name) values ('p1', '城北水厂')");
  await sql("insert into units (id, project_id, name) values ('u1', 'p1', '一号泵站')");
  // 10,000 records of one category this week (a five-digit count), and one in the oldest week.
  await sql(
    `insert into ops_records (id, project_id, unit_id, status, category, handler, submitted_at)
     select 'big' || g, 'p1', 'u1', case when g % 2 = 0 then '已完成' else '待回复' end,
            '网络', '李四', now() - interval '1 minute'
     from generate_series(1, 10000) g`,
  );
  await sql(
    `insert into ops_records (id, project_id, unit_id, status, category, handler, submitted_at)
     values ('old', 'p1', 'u1', '已完成', '配置', '王五', now() - interval '50 days')`,
  );
  const app = await launch({ profile: profileFor("layout-insights") });
  const d = app.driver;
  let step = "start";
  try {
    await waitForBridge(d);
    await find(d, ".kv-nav", undefined, 20000);
    await click(d, ".kv-nav-icon-link", "洞察");
    await find(d, ".kv-insight-card-title", "近 8 周趋势", 60000);
    await waitFor(async () => (await d.executeScript(
      "return document.querySelector('.kv-kpi-card .kv-kpi-value').textContent")) === "10000", 60000, "the figures");

    step = "the trend";
    const trend = await d.executeScript(
      `const scroller = document.querySelector('svg[aria-label="近 8 周趋势"]').parentElement;
       const s = scroller.getBoundingClientRect();
       const labels = [...scroller.querySelectorAll('.kv-trend-week text')];
       const first = labels[0].getBoundingClientRect();
       const last = labels[labels.length - 1].getBoundingClientRect();
       return { scrollWidth: scroller.scrollWidth, clientWidth: scroller.clientWidth,
                firstLeft: first.left, lastLeft: last.left, lastRight: last.right,
                left: s.left, right: s.right };`);
    // The drawing fits its card: nothing to scroll, the oldest and the newest week in view.
    assert.ok(trend.scrollWidth <= trend.clientWidth, JSON.stringify(trend));
    assert.ok(trend.firstLeft >= trend.left && trend.lastRight <= trend.right, `a week is out of view: ${JSON.stringify(trend)}`);

    step = "the counts";
    const counts = await d.executeScript(
      `return [...document.querySelectorAll('.kv-barlist-count')].map((c) => {
         const row = c.closest('.kv-barlist-row').getBoundingClientRect();
         const r = c.getBoundingClientRect();
         return { text: c.textContent, fits: c.scrollWidth <= c.clientWidth && r.right <= row.right + 0.5 };
       });`);
    assert.ok(counts.some((c) => c.text === "10000"), JSON.stringify(counts));
    assert.deepEqual(counts.filter((c) => !c.fits), []);
    await d.actions().move({ x: 84, y: 400 }).perform();
    const shot = await settledScreenshot(d, "layout-insights");
    assert.deepEqual(pngSize(shot), WINDOW);
  } catch (e) {
    await failureShot(d, "layout-insights", step);
    throw new Error(`${step}: ${e.message}\n--- program stderr ---\n${app.stderr()}`, { cause: e });
  } finally {
    await app.stop();
  }
});
