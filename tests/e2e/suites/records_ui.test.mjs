// The op-record list and the record editor as a person uses them, against the local backend:
// a project with 65 records pages in as the real window is scrolled, and shows the same times
// (UTC+8) whether the computer runs in New York or Shanghai, while the editor shows local time;
// a record is created from a pasted transcript through the scripted AI endpoint, its first save
// fails at the record and the second reuses the unit and the transcript already stored; the
// record is listed and linked to its conversation, read back from the backend; a transcript
// that cannot be stored is reported as a toast once the editor has closed. Screenshots of the
// list and of the editor with its AI panel (1000 x 700 window) go to the artifacts folder.
import assert from "node:assert/strict";
import test from "node:test";

import { By, Key } from "selenium-webdriver";

import { WINDOW, launch, makeProfile, waitFor, waitForBridge } from "../lib/harness.mjs";
import { admin, backend, invokeJson, saveUser, sql } from "../lib/backend.mjs";
import { click, find, gone, pngSize, settledScreenshot, typeInto } from "../lib/page.mjs";

const PROJECT = "p-records-e2e";
const UNIT = "u-records-e2e";
const STATUSES = ["待回复", "处理中", "已完成", "搁置"];
const CATEGORIES = ["操作", "网络", "数据", "配置", "其它"];
const REPORTERS = ["张三", "李四", ""];

/** One project, one unit and `count` records, newest first one minute apart from 2024-12-31 16:00 UTC. */
async function seedProject(count) {
  await admin("POST", "reset");
  await sql("insert into projects (id, name, description) values (%s, '城北水厂', '泵站与加药间')", [PROJECT]);
  await sql("insert into units (id, project_id, name) values (%s, %s, '一号泵站')", [UNIT, PROJECT]);
  for (let n = 1; n <= count; n++) {
    await sql(
      `insert into ops_records (id, project_id, unit_id, description, status, category, reporter, submitted_at)
       values (%s, %s, %s, %s, %s, %s, %s, timestamptz '2024-12-31T16:00:00Z' - make_interval(mins => %s))`,
      [
        `r${String(n).padStart(3, "0")}`,
        PROJECT,
        n % 3 === 0 ? null : UNIT,
        `${n} 号记录：${["二号泵异响", "加药间漏水", "液位计读数跳变", "配电柜告警"][n % 4]}`,
        STATUSES[n % 4],
        CATEGORIES[n % 5],
        REPORTERS[n % 3],
        n - 1,
      ],
    );
  }
}

/** Types a text of several lines into a text box, a line at a time with Enter between. */
async function typeLines(el, text) {
  await el.click();
  await el.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
  const lines = text.split("\n");
  for (let i = 0; i < lines.length; i++) {
    if (i > 0) await el.sendKeys(Key.ENTER);
    await el.sendKeys(lines[i]);
  }
  await waitFor(async () => (await el.getAttribute("value")) === text, 5000, `the box to hold ${JSON.stringify(text)}`);
}

function profileFor(name) {
  const profile = makeProfile(name, { SUPABASE_URL: backend.http });
  saveUser(profile);
  return profile;
}

/** From the projects page into the project's record list, as a person clicks. */
async function openProject(d) {
  const title = await find(d, ".kv-project-card .kv-card-title", "城北水厂", 20000);
  await title.click();
  await find(d, "h1.kv-page-title", "城北水厂");
}

/**
 * The rows listed up to the last one drawn (the list draws only the rows near the view, each
 * with its place in the whole list): the whole list's length once the view is at its end.
 */
const rowCount = (d) =>
  d.executeScript(
    "return Math.max(1, ...[...document.querySelectorAll('.kv-table tbody tr[aria-rowindex]')].map((tr) => Number(tr.getAttribute('aria-rowindex')))) - 1",
  );

/** The cells of every listed row, as text: read as the page is scrolled from top to bottom. */
async function rowCells(d) {
  const byIndex = new Map();
  for (let top = 0; ; ) {
    await d.executeScript("window.scrollTo(0, arguments[0])", top);
    await d.executeAsyncScript("const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(done))");
    const { rows, next, end } = await d.executeScript(
      `return { rows: [...document.querySelectorAll('.kv-table tbody tr[aria-rowindex]')].map((tr) => [Number(tr.getAttribute('aria-rowindex')), [...tr.cells].map((c) => c.textContent)]),
                next: window.scrollY + window.innerHeight / 2,
                end: window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 1 };`,
    );
    for (const [index, cells] of rows) byIndex.set(index, cells);
    if (end) break;
    top = next;
  }
  return [...byIndex.entries()].sort((a, b) => a[0] - b[0]).map(([, cells]) => cells);
}

/** The offsets of the record pages the program asked the backend for, in order. */
async function pageOffsets() {
  const log = await admin("GET", "log");
  return log
    .filter((e) => e.method === "GET" && e.path.startsWith("/rest/v1/ops_records?") && e.path.includes(`project_id=eq.${PROJECT}`))
    .map((e) => Number(new URL(e.path, "http://x").searchParams.get("offset") ?? 0));
}

async function scrollToBottom(d) {
  await d.executeScript("window.scrollTo(0, document.documentElement.scrollHeight)");
}

test("65 records page in by scrolling, with the same list times in two time zones", { skip: !backend && "no local backend", timeout: 130000 }, async () => {
  await seedProject(65);
  const listed = {};
  for (const tz of ["America/New_York", "Asia/Shanghai"]) {
    await admin("DELETE", "log");
    const app = await launch({ profile: profileFor("records-ui"), tz });
    const d = app.driver;
    try {
      await waitForBridge(d);
      await openProject(d);
      await waitFor(async () => (await rowCount(d)) === 30, 15000, "the first 30 rows");
      await find(d, ".kv-segmented-btn.kv-segmented-btn-active", "全部");
      await find(d, ".kv-records-footer", "加载中…");
      if (tz === "Asia/Shanghai") {
        const shot = await settledScreenshot(d, "records-list");
        assert.deepEqual(pngSize(shot), WINDOW);
      }
      // The sentinel comes within 200 px of the view: the next page follows, then the last.
      await scrollToBottom(d);
      await waitFor(async () => (await rowCount(d)) === 60, 15000, "60 rows after scrolling");
      await scrollToBottom(d);
      await waitFor(async () => (await rowCount(d)) === 65, 15000, "65 rows after scrolling again");
      await gone(d, ".kv-records-footer");
      assert.deepEqual(await pageOffsets(), [0, 30, 60]);

      const cells = await rowCells(d);
      assert.deepEqual(cells.map((c) => c[1]), Array.from({ length: 65 }, (_, i) =>
        `${i + 1} 号记录：${["二号泵异响", "加药间漏水", "液位计读数跳变", "配电柜告警"][(i + 1) % 4]}`));
      assert.deepEqual(cells[0], ["处理中", cells[0][1], "网络", "一号泵站", "李四", "2025-01-01 00:00"]);
      assert.deepEqual(cells[1].slice(2), ["数据", "一号泵站", "", "2024-12-31 23:59"].map((x) => x || "-"));
      assert.equal(cells[2][3], "-"); // no unit
      assert.equal(cells[1][0], "已完成");
      assert.equal(cells[3][0], "待回复");
      listed[tz] = cells;

      // The editor works in the computer's own zone.
      await d.executeScript("window.scrollTo(0, 0)");
      await (await d.findElement(By.css(".kv-table tbody tr td:nth-child(2)"))).click();
      await find(d, ".kv-modal .kv-modal-title", "编辑记录");
      const time = await find(d, "#kv-record-time");
      const want = tz === "Asia/Shanghai" ? "2025-01-01T00:00" : "2024-12-31T11:00";
      await waitFor(async () => (await time.getAttribute("value")) === want, 5000, `the editor time ${want}`);
      assert.equal(await (await find(d, ".kv-modal-footer button", "上一条")).isEnabled(), false);
      if (tz === "Asia/Shanghai") await settledScreenshot(d, "records-editor-edit");
      await click(d, ".kv-modal-footer button", "取消");
      await gone(d, ".kv-modal-overlay");
    } finally {
      await app.stop();
    }
  }
  assert.deepEqual(listed["America/New_York"], listed["Asia/Shanghai"]);
});

test("a record from a pasted transcript, saved after a failed first try, linked to its conversation", { skip: !backend && "no local backend", timeout: 130000 }, async () => {
  await seedProject(0);
  const profile = profileFor("records-ai");
  const app = await launch({ profile, tz: "America/New_York" });
  const d = app.driver;
  try {
    await waitForBridge(d);
    const saved = await invokeJson(d, "save_ai_config", { endpoint: backend.http, apiKey: "sk-e2e", model: "deepseek-chat" });
    assert.ok(saved.ok, saved.error);
    const reply = {
      description: "二号泵异响", handling: "已更换轴承", status: "处理中", category: "网络",
      reporter: "张三", handler: "李四", unit_name: "二号泵站", submitted_at: "2026-12-01T09:30",
    };
    await admin("POST", "ai/script", { content: "```json\n" + JSON.stringify(reply) + "\n```" });

    await openProject(d);
    await find(d, ".kv-empty-state .kv-empty-text", "暂无运维记录");
    await click(d, ".kv-page-header button.kv-btn-primary", "+ 新建记录");
    await find(d, ".kv-modal .kv-modal-title", "新建记录");
    const paste = await find(d, ".kv-modal textarea[placeholder='将微信聊天记录粘贴到这里...']");
    const analyse = await find(d, ".kv-modal button.kv-btn-primary", "开始分析");
    assert.equal(await analyse.isEnabled(), false);
    const transcript = "张三：二号泵站的二号泵有异响\n李四：已更换轴承，恢复正常";
    await typeLines(paste, transcript);
    assert.equal(await analyse.isEnabled(), true);
    const shot = await settledScreenshot(d, "records-editor-ai");
    assert.deepEqual(pngSize(shot), WINDOW);
    await analyse.click();

    // The form, filled from the model's answer.
    const description = await find(d, "#kv-record-description");
    await waitFor(async () => (await description.getAttribute("value")) === "二号泵异响", 15000, "the extracted description");
    const value = async (css) => (await d.findElement(By.css(css))).getAttribute("value");
    assert.equal(await value("#kv-record-unit"), "二号泵站");
    assert.equal(await value("#kv-record-handler"), "李四");
    assert.equal(await value("#kv-record-status"), "处理中");
    assert.equal(await value("#kv-record-time"), "2026-12-01T09:30");
    await settledScreenshot(d, "records-editor-form");

    // The first save stores the unit and the transcript, then the record call fails.
    const fault = await admin("POST", "faults", { method: "POST", path: "/rest/v1/ops_records", times: 1, status: 503, body: { message: "maintenance" } });
    assert.ok(fault.id);
    await click(d, ".kv-modal-footer button.kv-btn-primary", "保存");
    const error = await find(d, ".kv-modal .kv-modal-error");
    assert.match(await error.getText(), /^Supabase API 错误 503/);
    // The second save reuses both.
    await click(d, ".kv-modal-footer button.kv-btn-primary", "保存");
    await gone(d, ".kv-modal-overlay");
    await waitFor(async () => (await rowCount(d)) === 1, 15000, "the new record in the list");

    const units = await sql("select id, name, description from units where project_id = %s order by created_at", [PROJECT]);
    assert.deepEqual(units.map((u) => [u.name, u.description]), [["一号泵站", ""], ["二号泵站", ""]]);
    const conversations = await sql("select id, raw_text, created_by from conversations where project_id = %s", [PROJECT]);
    assert.deepEqual(conversations.map((c) => [c.raw_text, c.created_by]), [[transcript, "端到端"]]);
    const records = await sql(
      "select id, unit_id, conversation_id, description, status, category, handler, submitted_at from ops_records where project_id = %s",
      [PROJECT],
    );
    assert.equal(records.length, 1);
    assert.equal(records[0].unit_id, units[1].id);
    assert.equal(records[0].conversation_id, conversations[0].id);
    assert.deepEqual([records[0].description, records[0].status, records[0].category, records[0].handler],
      ["二号泵异响", "处理中", "网络", "李四"]);
    // 09:30 in New York on 1 December is 14:30 UTC.
    assert.equal(new Date(records[0].submitted_at).toISOString(), "2026-12-01T14:30:00.000Z");

    // Listed with the time in UTC+8, under the unit the save created.
    const cells = await waitFor(async () => {
      const [row] = await rowCells(d);
      return row && row[3] !== "-" ? row : null;
    }, 15000, "the created unit's name in the row");
    assert.deepEqual(cells, ["处理中", "二号泵异响", "网络", "二号泵站", "张三", "2026-12-01 22:30"]);

    // The stored conversation, read back through the backend, and shown by the editor.
    const read = await invokeJson(d, "feishu_fetch_conversation", { conversationId: records[0].conversation_id });
    assert.ok(read.ok, read.error);
    assert.equal(read.value.raw_text, transcript);
    await (await d.findElement(By.css(".kv-table tbody tr td:nth-child(2)"))).click();
    await find(d, ".kv-modal .kv-modal-title", "编辑记录");
    const boxHeights = () => d.executeScript(
      "return ['#kv-record-description', '#kv-record-handling'].map((s) => document.querySelector(s).offsetHeight)");
    const closedHeights = await boxHeights();
    await click(d, ".kv-modal button", "查看原文");
    await waitFor(async () => (await (await d.findElement(By.css(".kv-record-source"))).getText()) === transcript,
      15000, "the stored transcript in the source view");
    // The open source view makes the form scroll; the text boxes keep their height.
    assert.deepEqual(await boxHeights(), closedHeights);
    await settledScreenshot(d, "records-editor-source");
    await click(d, ".kv-modal-footer button", "取消");
    await gone(d, ".kv-modal-overlay");

    // A transcript that cannot be stored: the record is saved without a link, and the warning
    // stays in sight as a toast after the editor closed.
    // Its error is long (a backend's whole explanation): the toast scrolls it, within the window.
    await admin("POST", "faults", { method: "POST", path: "/rest/v1/conversations", times: 1, status: 500, body: { message: "disk full; ".repeat(300) } });
    await admin("POST", "ai/script", { content: JSON.stringify({ ...reply, description: "加药泵堵塞", unit_name: "一号泵站", submitted_at: "" }) });
    await click(d, ".kv-page-header button.kv-btn-primary", "+ 新建记录");
    await typeInto(await find(d, ".kv-modal textarea[placeholder='将微信聊天记录粘贴到这里...']"), "王五：加药泵堵塞了");
    await click(d, ".kv-modal button.kv-btn-primary", "开始分析");
    const second = await find(d, "#kv-record-description");
    await waitFor(async () => (await second.getAttribute("value")) === "加药泵堵塞", 15000, "the second extraction");
    await click(d, ".kv-modal-footer button.kv-btn-primary", "保存");
    await gone(d, ".kv-modal-overlay");
    const toast = await find(d, ".kv-toast.kv-toast-error");
    assert.match(await toast.getText(), /^✕ 对话原文保存失败：Supabase API 错误 500.*disk full; disk full.*，记录已保存但未关联原文$/s);
    const toastBox = await d.executeScript(
      "const r = document.querySelector('.kv-toast').getBoundingClientRect(); return { height: r.height, bottom: r.bottom };");
    assert.ok(toastBox.height <= 250 && toastBox.bottom < 700, JSON.stringify(toastBox));
    await settledScreenshot(d, "records-long-toast");
    const unlinked = await sql("select conversation_id from ops_records where description = '加药泵堵塞'");
    assert.deepEqual(unlinked, [{ conversation_id: null }]);
    await waitFor(async () => (await rowCount(d)) === 2, 15000, "both records listed");

    // A project name far longer than the header stays on one line, cut: the rows below it are
    // still what a click reaches, here and on the batch import page.
    const longName = "城北水厂第二加压泵站".repeat(40);
    await sql("update projects set name = %s where id = %s", [longName, PROJECT]);
    // A unit and a reporter named by one long Latin word wrap inside their columns.
    await sql("update units set name = 'NorthWaterPlantPumpStation2' where project_id = %s", [PROJECT]);
    await sql("update ops_records set reporter = 'administrator_on_duty_team' where project_id = %s", [PROJECT]);
    await click(d, ".kv-page-header button[aria-label='返回']");
    await (await find(d, ".kv-project-card .kv-card-title", longName, 20000)).click();
    await find(d, "h1.kv-page-title", longName);
    await waitFor(async () => (await rowCount(d)) === 2, 15000, "the records under the long name");
    const titleFits = () => d.executeScript(
      `const h = document.querySelector('.kv-page-header');
       const t = h.querySelector('h1').getBoundingClientRect();
       return t.top >= h.getBoundingClientRect().top && t.bottom <= h.getBoundingClientRect().bottom;`);
    assert.equal(await titleFits(), true);
    await waitFor(async () => (await rowCells(d)).some((c) => c[3] === "NorthWaterPlantPumpStation2"), 15000, "the Latin unit name");
    const overflowing = await d.executeScript(
      "return [...document.querySelectorAll('.kv-table tbody td')].filter((td) => td.scrollWidth > td.clientWidth).map((td) => td.textContent)");
    assert.deepEqual(overflowing, []);
    await settledScreenshot(d, "records-long-names");
    await (await d.findElement(By.css(".kv-table tbody tr td:nth-child(2)"))).click();
    await find(d, ".kv-modal .kv-modal-title", "编辑记录");
    await click(d, ".kv-modal-footer button", "取消");
    await gone(d, ".kv-modal-overlay");
    await click(d, ".kv-page-header button", "批量导入");
    await find(d, "h1.kv-page-title", `批量导入 — ${longName}`);
    assert.equal(await titleFits(), true);
    await settledScreenshot(d, "records-batch-long-name");
  } finally {
    await app.stop();
  }
});

/** Presses `key` on the focused row and gives the time (ms) from the key event to the second
 *  frame after the first one in which the row `wantRow` has the focus. */
async function timedMove(d, key, wantRow) {
  await d.executeScript(
    `const want = arguments[0];
     window.__move = null;
     addEventListener('keydown', (event) => {
       const now = performance.now();
       const start = event.timeStamp > 0 && event.timeStamp <= now && now - event.timeStamp < 10000 ? event.timeStamp : now;
       let shown = false;
       const frame = () => {
         if (shown) { window.__move = performance.now() - start; return; }
         shown = document.activeElement?.getAttribute('data-record-id') === want;
         requestAnimationFrame(frame);
       };
       requestAnimationFrame(frame);
     }, { capture: true, once: true });`,
    wantRow,
  );
  await d.actions().sendKeys(key).perform();
  return waitFor(() => d.executeScript("return window.__move"), 15000, `the focus on ${wantRow} after the key`);
}

test("the arrow keys move over 2,000 loaded rows as over a first page", { skip: !backend && "no local backend", timeout: 300000 }, async (t) => {
  await admin("POST", "reset");
  await sql("insert into projects (id, name, description) values (%s, '城北水厂', '泵站与加药间')", [PROJECT]);
  await sql("insert into units (id, project_id, name) values (%s, %s, '一号泵站')", [UNIT, PROJECT]);
  await sql(
    `insert into ops_records (id, project_id, unit_id, description, status, category, reporter, submitted_at)
     select 'm' || lpad(g::text, 4, '0'), %s, %s, g || ' 号记录：二号泵异响', (array['待回复','处理中','已完成','搁置'])[1 + g %% 4],
            '网络', '张三', timestamptz '2024-12-31T16:00:00Z' - make_interval(mins => g)
     from generate_series(1, 2000) g`,
    [PROJECT, UNIT],
  );
  const app = await launch({ profile: profileFor("records-many") });
  const d = app.driver;
  try {
    await waitForBridge(d);
    await openProject(d);
    await waitFor(async () => (await rowCount(d)) === 30, 15000, "the first 30 rows");
    // Scrolled to the end page after page, as a person would, until the list has ended.
    await waitFor(async () => {
      await scrollToBottom(d);
      return (await rowCount(d)) === 2000 && (await d.findElements(By.css(".kv-records-footer"))).length === 0;
    }, 240000, "all 2,000 rows");
    // Only the rows near the view are in the document.
    const drawn = await d.executeScript("return document.querySelectorAll('.kv-table tbody tr[data-record-id]').length");
    assert.ok(drawn > 10 && drawn <= 150, `${drawn} rows drawn of 2,000`);

    const moves = [];
    // a row near the end, drawn while the view is there
    await d.executeScript("document.querySelector('.kv-table tbody tr[data-record-id=\"m1970\"]').focus()");
    for (let n = 1971; n <= 1982; n++) moves.push(await timedMove(d, Key.ARROW_DOWN, `m${n}`));
    moves.push(await timedMove(d, Key.PAGE_DOWN, "m1992"));
    moves.push(await timedMove(d, Key.ARROW_UP, "m1991"));
    const sorted = [...moves].sort((a, b) => a - b);
    const median = sorted[Math.floor(sorted.length / 2)];
    t.diagnostic(`key moves at 2,000 rows: median ${median.toFixed(0)} ms, max ${sorted.at(-1).toFixed(0)} ms`);
    // A loose bound for a busy machine: the figures themselves are the benchmark's.
    assert.ok(median < 1000, `median key move ${median} ms`);

    // Still one grid with one tab stop, the focused row's, and every row counted.
    const grid = await d.executeScript(
      `const g = document.querySelector('.kv-table');
       return { role: g.getAttribute('role'), name: g.getAttribute('aria-label'), rowcount: g.getAttribute('aria-rowcount'),
                stops: [...g.querySelectorAll('tbody tr')].filter((tr) => tr.tabIndex === 0).map((tr) => tr.getAttribute('data-record-id')),
                focusedIndex: document.activeElement.getAttribute('aria-rowindex') };`);
    assert.deepEqual(grid, { role: "grid", name: "运维记录", rowcount: "2001", stops: ["m1991"], focusedIndex: "1992" });
    await d.actions().sendKeys(Key.ENTER).perform();
    const description = await find(d, "#kv-record-description");
    await waitFor(async () => (await description.getAttribute("value")) === "1991 号记录：二号泵异响", 5000, "the row's record in the editor");
    await d.actions().sendKeys(Key.ESCAPE).perform();
    await gone(d, ".kv-modal-overlay");
    assert.equal(await d.executeScript("return document.activeElement.getAttribute('data-record-id')"), "m1991");
  } finally {
    await app.stop();
  }
});
