// The interface from the keyboard and at the window sizes people use, in the real window against
// the local backend: every dialog takes the focus to its first field and keeps it inside through
// 15 Tabs, closes on Escape and gives the focus back; Enter in the project name creates the
// project; an op record is opened, and the next page loaded, from the keyboard; the trend
// chart's value axis and all eight weeks are inside their card at 1000 x 700, at 1600 x 1000 and
// right after a resize back; the toast stays clear of the header's buttons after signing in and
// after a failed load; the record editor keeps the focus while it saves on a slow backend, asks
// before dropping typed input and saves once on Enter or Ctrl+Enter; the focus after an
// extraction, in the card menu and its delete confirmation, on a new project's card and in the
// sign-in wait; long names in the bar lists and the record rows; a second Ctrl+Enter during a
// slow analysis writes nothing; a changed editor and a changed units dialog ask on Escape, the
// cross, the dim area and 上一条 at 1000 and 1920 px, and a status and a category outside the
// lists show as themselves. Screenshots go to the artifacts folder.
import assert from "node:assert/strict";
import test from "node:test";

import { Key } from "selenium-webdriver";

import { WINDOW, launch, makeProfile, sleep, waitFor, waitForBridge } from "../lib/harness.mjs";
import { admin, backend, saveUser, sql } from "../lib/backend.mjs";
import { click, failureShot, find, gone, pasteInto, settledScreenshot } from "../lib/page.mjs";
import { installNotingBrowser } from "../lib/notingbrowser.mjs";
import { installTestBrowser, signInEnv } from "../lib/testbrowser.mjs";

const PROJECT = "p-keys";
const WIDE = { width: 1600, height: 1000 };

async function seed(records = 40) {
  await admin("POST", "reset");
  await sql("insert into projects (id, name, description) values (%s, '城北水厂', '泵站与加药间')", [PROJECT]);
  await sql("insert into units (id, project_id, name) values ('u-keys', %s, '一号泵站')", [PROJECT]);
  await sql(
    `insert into ops_records (id, project_id, unit_id, description, status, category, submitted_at)
     select 'k' || lpad(g::text, 3, '0'), %s, 'u-keys', g || ' 号记录', '处理中', '网络',
            now() - make_interval(mins => g)
     from generate_series(1, %s) g`,
    [PROJECT, records],
  );
}

function profileFor(name) {
  const profile = makeProfile(name, { SUPABASE_URL: backend.http });
  saveUser(profile);
  return profile;
}

/** What has the focus: its tag, classes, label or placeholder, and whether it is in the dialog. */
const focused = (d) =>
  d.executeScript(
    `const e = document.activeElement;
     const dialog = document.querySelector('.kv-modal');
     return { tag: e.tagName, cls: String(e.className), id: e.id,
              name: e.getAttribute('aria-label') || e.getAttribute('placeholder') || e.textContent.trim().slice(0, 20),
              record: e.getAttribute('data-record-id'), inDialog: !!dialog && dialog.contains(e) };`,
  );

const press = (d, ...keys) => d.actions().sendKeys(...keys).perform();

/**
 * The moment a person takes to see where a script put the focus before pressing on it: the page
 * holds back a press that lands, with no move of the user's, on a control that took the place or
 * the focus of the one pressed last less than half a second before.
 */
const look = () => sleep(600);

/** The dialog's first field has the focus, and still something in the dialog after 15 Tabs. */
async function assertFocusKept(d, what, firstField) {
  const first = await waitFor(async () => {
    const f = await focused(d);
    return f.inDialog ? f : null;
  }, 5000, `the focus inside ${what}`);
  assert.equal(first.name, firstField, `${what}: the first field has the focus (${JSON.stringify(first)})`);
  const outside = [];
  for (let i = 0; i < 15; i++) {
    await press(d, Key.TAB);
    const f = await focused(d);
    if (!f.inDialog) outside.push(f);
  }
  for (let i = 0; i < 3; i++) {
    await d.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
    const f = await focused(d);
    if (!f.inDialog) outside.push(f);
  }
  assert.deepEqual(outside, [], `${what}: Tab left the dialog`);
}

/** Escape closes the dialog and the focus is back on `back` (a test of the focused element). */
async function escapeBackTo(d, what, back) {
  await press(d, Key.ESCAPE);
  await gone(d, ".kv-modal-overlay", undefined, 5000);
  const f = await focused(d);
  assert.ok(back(f), `${what}: the focus after Escape is on ${JSON.stringify(f)}`);
}

/**
 * Starts the program with `profile`, waits for its bridge and runs `body(driver, at)`; `at(name)`
 * names the step under way, which a failure reports with a screenshot and the program's stderr.
 */
async function inWindow(name, profile, body) {
  const app = await launch({ profile });
  const d = app.driver;
  let step = "start";
  try {
    await waitForBridge(d);
    await body(d, (next) => {
      step = next;
    });
  } catch (e) {
    await failureShot(d, name, step);
    throw new Error(`${step}: ${e.message}\n--- program stderr ---\n${app.stderr()}`, { cause: e });
  } finally {
    await app.stop();
  }
}

test("dialogs take the focus, keep it through 15 Tabs, close on Escape; Enter creates a project", { skip: !backend && "no local backend", timeout: 180000 }, async () => {
  await seed(3);
  await inWindow("keys-dialogs", profileFor("keys-dialogs"), async (d, at) => {
    await find(d, ".kv-project-card .kv-card-title", "城北水厂", 20000);

    at("the new-project dialog");
    await click(d, ".kv-page-header button", "+ 新建项目");
    await find(d, ".kv-modal .kv-modal-title", "新建项目");
    await assertFocusKept(d, "the new-project dialog", "输入项目名称");
    await settledScreenshot(d, "keys-project-dialog");
    await escapeBackTo(d, "the new-project dialog", (f) => f.name === "+ 新建项目");

    at("Enter creates a project");
    await press(d, Key.ENTER);
    await find(d, ".kv-modal .kv-modal-title", "新建项目");
    await waitFor(async () => (await focused(d)).name === "输入项目名称", 5000, "the name field focused");
    await press(d, "南区泵站", Key.ENTER);
    await find(d, ".kv-project-card .kv-card-title", "南区泵站");
    // An Enter the X server repeated on a loaded machine reaches + 新建项目 again.
    if ((await d.findElements({ css: ".kv-modal-overlay" })).length > 0) await press(d, Key.ESCAPE);
    await gone(d, ".kv-modal-overlay");
    assert.deepEqual(await sql("select name from projects where name = '南区泵站'"), [{ name: "南区泵站" }]);

    at("the units dialog");
    const menu = await d.executeScript(
      `const card = [...document.querySelectorAll('.kv-project-card')].find((c) => c.textContent.includes('城北水厂'));
       const trigger = card.querySelector('.kv-project-card-menu-trigger'); trigger.focus(); return !!trigger;`);
    assert.ok(menu);
    await look();
    await press(d, Key.ENTER);
    await click(d, ".kv-project-card-menu button", "编辑单位");
    await find(d, ".kv-modal .kv-modal-title", "编辑单位 — 城北水厂");
    await find(d, ".kv-modal input[placeholder='新增单位名称']");
    await assertFocusKept(d, "the units dialog", "新增单位名称");
    await escapeBackTo(d, "the units dialog", (f) => f.name === "项目操作：城北水厂");

    at("the project dialog in edit mode");
    await d.executeScript(
      `const card = [...document.querySelectorAll('.kv-project-card')].find((c) => c.textContent.includes('城北水厂'));
       card.querySelector('.kv-project-card-menu-trigger').click();`);
    await click(d, ".kv-project-card-menu button", "重命名");
    await find(d, ".kv-modal .kv-modal-title", "编辑项目");
    await assertFocusKept(d, "the edit-project dialog", "输入项目名称");
    await press(d, Key.ESCAPE);
    await gone(d, ".kv-modal-overlay", undefined, 5000);

    at("the record editor, new");
    await click(d, ".kv-project-card .kv-card-title", "城北水厂");
    await find(d, "h1.kv-page-title", "城北水厂");
    await find(d, ".kv-table tbody tr");
    await click(d, ".kv-page-header button", "+ 新建记录");
    await find(d, ".kv-modal .kv-modal-title", "新建记录");
    await assertFocusKept(d, "the new-record editor", "将微信聊天记录粘贴到这里...");
    await settledScreenshot(d, "keys-record-editor-new");
    await escapeBackTo(d, "the new-record editor", (f) => f.name === "+ 新建记录");
  });
});

test("an op record opened from the keyboard, and the next page loaded by it", { skip: !backend && "no local backend", timeout: 180000 }, async () => {
  await seed(40);
  await inWindow("keys-rows", profileFor("keys-rows"), async (d, at) => {
    await click(d, ".kv-project-card .kv-card-title", "城北水厂");
    await find(d, ".kv-table tbody tr");
    await waitFor(async () => (await d.executeScript("return document.querySelectorAll('.kv-table tbody tr').length")) === 30,
      15000, "the first 30 rows");

    at("Tab into the table");
    await d.executeScript("document.activeElement && document.activeElement.blur(); window.scrollTo(0, 0);");
    let row = null;
    for (let i = 0; i < 12 && !row; i++) {
      await press(d, Key.TAB);
      const f = await focused(d);
      if (f.tag === "TR") row = f;
    }
    assert.ok(row, "Tab never reached a row");
    assert.equal(row.record, "k001");

    at("a row opened by Enter");
    // A loaded machine may let the X server repeat a key held a moment too long: the rows are
    // told by what has the focus after the keys, not by counting presses (the key rules
    // themselves are the interface tests').
    const numberOf = (id) => Number(id.slice(1));
    await press(d, Key.ARROW_DOWN, Key.ARROW_DOWN);
    const opened = (await focused(d)).record;
    assert.ok(numberOf(opened) >= 3, `two rows down: ${opened}`);
    const ring = await d.executeScript(
      "return getComputedStyle(document.activeElement.cells[1]).backgroundColor");
    assert.notEqual(ring, "rgba(0, 0, 0, 0)", "the focused row is marked");
    await settledScreenshot(d, "keys-row-focused");
    await press(d, Key.ENTER);
    await find(d, ".kv-modal .kv-modal-title", "编辑记录");
    const description = await find(d, "#kv-record-description");
    assert.match(await description.getAttribute("value"), new RegExp(`^${numberOf(opened)} 号记录`));
    await assertFocusKept(d, "the record editor", "输入问题描述");
    at("stepping and Escape");
    await click(d, ".kv-modal-footer button", "下一条");
    const next = `k${String(numberOf(opened) + 1).padStart(3, "0")}`;
    await waitFor(async () => (await (await d.findElement({ css: "#kv-record-description" })).getAttribute("value")).startsWith(`${numberOf(next)} 号记录`),
      5000, "the next record");
    await escapeBackTo(d, "the record editor", (f) => f.record === next);

    at("the next page by keyboard");
    // End brings the last listed row into view, and with it the list's end: the next page
    // follows as it does for scrolling (going down past the last row asks for it as well).
    await press(d, Key.END);
    const rows = () => d.executeScript("return document.querySelectorAll('.kv-table tbody tr').length");
    assert.ok(["k030", "k040"].includes((await focused(d)).record), "End: the last listed row");
    await waitFor(async () => (await rows()) === 40, 15000, "the second page");
    await press(d, Key.END);
    assert.equal((await focused(d)).record, "k040");
    const inView = await d.executeScript(
      "const r = document.activeElement.getBoundingClientRect(); return r.top >= 0 && r.bottom <= window.innerHeight;");
    assert.ok(inView, "the focused row is scrolled into view");
    await press(d, Key.SPACE);
    await find(d, ".kv-modal .kv-modal-title", "编辑记录");
    assert.match(await (await find(d, "#kv-record-description")).getAttribute("value"), /^40 号记录/);
    await escapeBackTo(d, "the record editor opened by Space", (f) => f.record === "k040");
  });
});

/**
 * The chart's axis numbers, week labels and bars: each inside the card, and the point at its
 * centre shows the element itself (nothing cuts it off or scrolls it away).
 */
async function chartSeen(d) {
  return d.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     requestAnimationFrame(() => requestAnimationFrame(() => {
       const svg = document.querySelector('svg[aria-label="近 8 周趋势"]');
       const card = svg.closest('.kv-insight-card').getBoundingClientRect();
       // what may show at the centre: the element, or for a bar its week's other bar drawn over it
       const check = (el, owner = el) => {
         const r = el.getBoundingClientRect();
         const x = r.left + r.width / 2, y = r.top + r.height / 2;
         const hit = document.elementFromPoint(x, y);
         const inside = r.left >= card.left && r.right <= card.right && r.top >= card.top && r.bottom <= card.bottom;
         return { text: el.textContent, seen: inside && !!hit && owner.contains(hit) };
       };
       done({
         window: innerWidth,
         axis: [...svg.querySelectorAll('.kv-trend-grid text')].map((t) => check(t)),
         weeks: [...svg.querySelectorAll('.kv-trend-week text')].map((t) => check(t)),
         bars: [...svg.querySelectorAll('.kv-trend-week')].map((g) => check(g.querySelector('.kv-trend-total'), g).seen),
       });
     }));`,
  );
}

function assertChartSeen(chart, what) {
  assert.equal(chart.axis.length, 5, what);
  assert.deepEqual(chart.axis.filter((a) => !a.seen), [], `${what}: axis numbers out of view (${chart.window} px)`);
  assert.equal(chart.weeks.length, 8, what);
  assert.deepEqual(chart.weeks.filter((w) => !w.seen), [], `${what}: weeks out of view (${chart.window} px)`);
  assert.deepEqual(chart.bars, Array(8).fill(true), `${what}: bars out of view`);
}

test("the trend chart's axis and all eight weeks inside its card at 1000 and 1600 px and after a resize", { skip: !backend && "no local backend", timeout: 180000 }, async () => {
  await seed(0);
  // One record in each of the last eight weeks, so that every week has a bar.
  await sql(
    `insert into ops_records (id, project_id, unit_id, status, category, submitted_at)
     select 'w' || g, %s, 'u-keys', '已完成', '网络', now() - make_interval(days => 7 * g)
     from generate_series(0, 7) g`,
    [PROJECT],
  );
  await inWindow("keys-chart", profileFor("keys-chart"), async (d, at) => {
    await find(d, ".kv-nav", undefined, 20000);
    await click(d, ".kv-nav-icon-link", "洞察");
    await find(d, ".kv-insight-card-title", "近 8 周趋势", 30000);
    await find(d, ".kv-trend-week");

    at("1000 x 700");
    assertChartSeen(await chartSeen(d), "1000 x 700");
    await d.actions().move({ x: 84, y: 400 }).perform();
    await settledScreenshot(d, "keys-insights-1000");

    at("1600 x 1000");
    await d.manage().window().setRect(WIDE);
    await waitFor(async () => (await d.executeScript("return innerWidth")) === WIDE.width, 10000, "the wide window");
    assertChartSeen(await chartSeen(d), "1600 x 1000");
    await settledScreenshot(d, "keys-insights-1600");

    at("back to 1000 x 700");
    await d.manage().window().setRect(WINDOW);
    await waitFor(async () => (await d.executeScript("return innerWidth")) === WINDOW.width, 10000, "the window back");
    assertChartSeen(await chartSeen(d), "right after the resize to 1000 x 700");
  });
});

/**
 * Once a toast and every header button named are shown (looked for on each frame, as a toast
 * lasts only 3 s): whether the toast's box meets a button, and whether the point at each button's
 * centre still shows the button.
 */
async function toastAgainstHeader(d, start, buttons) {
  return d.executeAsyncScript(
    `const [start, names, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
     const started = performance.now();
     const look = () => {
       const toast = [...document.querySelectorAll('.kv-toast')].find((t) => t.textContent.startsWith(start));
       const all = [...document.querySelectorAll('.kv-page-header button, .kv-nav a, .kv-nav button')];
       const named = names.map((n) => all.find((b) => b.textContent.trim() === n));
       if (!toast || named.some((b) => !b)) {
         if (performance.now() - started > 20000) done({ error: 'no toast with the buttons ' + names.join(', ') });
         else requestAnimationFrame(look);
         return;
       }
       const t = toast.getBoundingClientRect();
       const meets = (r) => r.left < t.right && t.left < r.right && r.top < t.bottom && t.top < r.bottom;
       const clash = all.filter((b) => meets(b.getBoundingClientRect())).map((b) => b.textContent.trim() || b.getAttribute('aria-label'));
       const hidden = named.filter((b) => {
         const r = b.getBoundingClientRect();
         const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
         return !hit || !b.contains(hit);
       }).map((b) => b.textContent.trim());
       done({ toast: toast.textContent, lines: Math.round(t.height / 20), clash, hidden, window: innerWidth });
     };
     look();`,
    start,
    buttons,
  );
}

test("the toast clear of the header's buttons after signing in and after a failed load", { skip: !backend && "no local backend", timeout: 180000 }, async () => {
  await seed(3);
  await admin("POST", "oauth/user", {
    name: "键盘用户", en_name: "Keys", avatar_url: "", open_id: "ou_e2e_keys", union_id: "on_e2e_keys", email: "keys@example.cn",
  });
  const profile = makeProfile("keys-toast", signInEnv(backend));
  installTestBrowser(profile);
  await inWindow("keys-toast", profile, async (d, at) => {
    at("signing in");
    const login = await find(d, "button.kv-login-btn", "使用飞书登录", 20000);
    await login.click();
    const signedIn = await toastAgainstHeader(d, "✓ 登录成功", ["+ 新建项目"]);
    assert.equal(signedIn.error, undefined, signedIn.error);
    assert.equal(signedIn.toast, "✓ 登录成功");
    assert.deepEqual([signedIn.clash, signedIn.hidden], [[], []], JSON.stringify(signedIn));
    await settledScreenshot(d, "keys-toast-signed-in");

    at("a failed load");
    await gone(d, ".kv-toast", undefined, 10000);
    await click(d, ".kv-project-card .kv-card-title", "城北水厂");
    await find(d, ".kv-table tbody tr");
    await admin("POST", "faults", {
      method: "GET", path: "/rest/v1/ops_records", times: 1, status: 500,
      body: { message: "the database is being restarted for maintenance; ".repeat(4) },
    });
    // The filter reloads the first page, which fails.
    await click(d, ".kv-segmented-btn", "待处理");
    const failed = await toastAgainstHeader(d, "✕ 加载运维记录失败: ", ["批量导入", "+ 新建记录"]);
    assert.equal(failed.error, undefined, failed.error);
    assert.ok(failed.lines >= 3, `a toast of several lines: ${JSON.stringify(failed)}`);
    assert.deepEqual([failed.clash, failed.hidden], [[], []], JSON.stringify(failed));
    await settledScreenshot(d, "keys-toast-failed-load");

    at("the wide window");
    await d.manage().window().setRect(WIDE);
    await waitFor(async () => (await d.executeScript("return innerWidth")) === WIDE.width, 10000, "the wide window");
    await admin("POST", "faults", {
      method: "GET", path: "/rest/v1/ops_records", times: 1, status: 500,
      body: { message: "the database is being restarted for maintenance; ".repeat(4) },
    });
    await click(d, ".kv-segmented-btn", "已处理");
    const wide = await toastAgainstHeader(d, "✕ 加载运维记录失败: ", ["批量导入", "+ 新建记录"]);
    assert.deepEqual([wide.clash, wide.hidden], [[], []], JSON.stringify(wide));
    await settledScreenshot(d, "keys-toast-failed-load-1600");
  });
});

/** Waits until the focus is on something that `test` accepts; gives what has it. */
async function focusComesTo(d, what, test, ms = 10000) {
  let last = null;
  try {
    return await waitFor(async () => {
      last = await focused(d);
      return test(last) ? last : null;
    }, ms, what);
  } catch (e) {
    throw new Error(`${e.message}; the focus is on ${JSON.stringify(last)}`, { cause: e });
  }
}

/** Requests of `method` to the op-record table since the log was last cleared. */
async function recordWrites(method) {
  const log = await admin("GET", "log");
  return log.filter((e) => e.method === method && e.path.startsWith("/rest/v1/ops_records"));
}

/** Tabs from the top of the page to the table's row and opens it with Enter. */
async function openFirstRow(d) {
  await d.executeScript("document.activeElement && document.activeElement.blur(); window.scrollTo(0, 0);");
  for (let i = 0; i < 14; i++) {
    await press(d, Key.TAB);
    if ((await focused(d)).tag === "TR") break;
  }
  const row = await focused(d);
  assert.equal(row.tag, "TR", `Tab reached no row: ${JSON.stringify(row)}`);
  await press(d, Key.ENTER);
  await find(d, ".kv-modal .kv-modal-title", "编辑记录");
  await focusComesTo(d, "the description field", (f) => f.id === "kv-record-description");
  return row.record;
}

/** Puts the focus in the editor's field `id`, as Tab would, and types `text` at its end. */
async function typeInField(d, id, text) {
  await d.executeScript(
    `const el = document.getElementById(arguments[0]); el.focus(); el.setSelectionRange(el.value.length, el.value.length);`, id);
  await press(d, text);
  await waitFor(async () => (await d.executeScript("return document.getElementById(arguments[0]).value", id)).endsWith(text),
    5000, `${id} to end in ${text}`);
}

test("Escape after typing in the record editor asks before dropping it, and nothing is sent", { skip: !backend && "no local backend", timeout: 180000 }, async () => {
  await seed(3);
  await inWindow("keys-editor-escape", profileFor("keys-editor-escape"), async (d, at) => {
    await click(d, ".kv-project-card .kv-card-title", "城北水厂");
    await find(d, ".kv-table tbody tr");

    at("Escape after typing");
    const first = await openFirstRow(d);
    await typeInField(d, "kv-record-reporter", "张三");
    await admin("DELETE", "log");
    await press(d, Key.ESCAPE);
    await find(d, ".kv-modal .kv-modal-discard-text", "放弃未保存的修改？");
    await focusComesTo(d, "继续编辑", (f) => f.inDialog && f.name === "继续编辑");
    await settledScreenshot(d, "keys-editor-discard");
    await press(d, Key.ENTER);
    await gone(d, ".kv-modal-discard");
    assert.equal(await d.executeScript("return document.getElementById('kv-record-reporter').value"), "张三");
    await press(d, Key.ESCAPE);
    await focusComesTo(d, "继续编辑 again", (f) => f.name === "继续编辑");
    await d.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
    await focusComesTo(d, "放弃", (f) => f.name === "放弃");
    await press(d, Key.ENTER);
    await gone(d, ".kv-modal-overlay", undefined, 5000);
    await focusComesTo(d, "the row after 放弃", (f) => f.record === first);
    assert.deepEqual(await recordWrites("PATCH"), [], "nothing was sent for the dropped input");
  });
});

test("the focus stays in the record editor while it saves on a 2 s slow backend, and is on the row after", { skip: !backend && "no local backend", timeout: 180000 }, async () => {
  await seed(3);
  await inWindow("keys-editor-slow", profileFor("keys-editor-slow"), async (d, at) => {
    await click(d, ".kv-project-card .kv-card-title", "城北水厂");
    await find(d, ".kv-table tbody tr");

    at("保存 from the keyboard with the backend 2 s slow");
    const first = await openFirstRow(d);
    await typeInField(d, "kv-record-handler", "李四");
    await admin("POST", "faults", { method: "PATCH", path: "/rest/v1/ops_records", times: 1, delay_ms: 2000 });
    await admin("DELETE", "log");
    await d.executeScript("[...document.querySelectorAll('.kv-modal-footer button')].find((b) => b.textContent === '保存').focus()");
    await focusComesTo(d, "保存", (f) => f.name === "保存");
    await press(d, Key.ENTER);
    // While the save runs (its button reads 保存中…), the focus is in the dialog every time it
    // is looked at.
    // (Both read in one script, so that a save that ends between them cannot mislead.)
    const during = [];
    await waitFor(async () => {
      const state = await d.executeScript(
        `const saving = [...document.querySelectorAll('.kv-modal-footer button')].some((b) => b.textContent === '保存中…');
         const e = document.activeElement, dialog = document.querySelector('.kv-modal');
         return { saving, overlay: !!dialog, focus: { tag: e.tagName, id: e.id, inDialog: !!dialog && dialog.contains(e) } };`);
      if (state.saving) during.push(state.focus);
      return !state.overlay;
    }, 15000, "the save to end");
    assert.ok(during.length > 0, "the save was never seen running");
    assert.deepEqual(during.filter((f) => !f.inDialog), [], "the focus left the dialog while it saved");
    await focusComesTo(d, "the row after the save", (f) => f.record === first);
    assert.equal((await recordWrites("PATCH")).length, 1);
    assert.deepEqual(await sql("select handler from ops_records where id = %s", [first]), [{ handler: "李四" }]);
  });
});

test("Ctrl+Enter in the record editor saves once", { skip: !backend && "no local backend", timeout: 180000 }, async () => {
  await seed(3);
  await inWindow("keys-editor-ctrl", profileFor("keys-editor-ctrl"), async (d, at) => {
    await click(d, ".kv-project-card .kv-card-title", "城北水厂");
    await find(d, ".kv-table tbody tr");

    at("Ctrl+Enter twice");
    const first = await openFirstRow(d);
    await typeInField(d, "kv-record-handling", "换了轴承");
    await admin("POST", "faults", { method: "PATCH", path: "/rest/v1/ops_records", times: 1, delay_ms: 1000 });
    await admin("DELETE", "log");
    await d.actions().keyDown(Key.CONTROL).sendKeys(Key.ENTER).sendKeys(Key.ENTER).keyUp(Key.CONTROL).perform();
    await gone(d, ".kv-modal-overlay", undefined, 15000);
    await focusComesTo(d, "the row after Ctrl+Enter", (f) => f.record === first);
    assert.equal((await recordWrites("PATCH")).length, 1, "Ctrl+Enter saved once");
    assert.deepEqual(await sql("select handling from ops_records where id = %s", [first]), [{ handling: "换了轴承" }]);
  });
});

test("after an extraction the focus is on the field it filled", { skip: !backend && "no local backend", timeout: 180000 }, async () => {
  await seed(1);
  await inWindow("keys-extract", profileFor("keys-extract"), async (d, at) => {
    const r = await d.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.__KAVRO__.invoke('save_ai_config', { endpoint: arguments[0], apiKey: 'sk-e2e', model: 'deepseek-chat' })
         .then(() => done(true), (e) => done(String(e)));`, backend.http);
    assert.equal(r, true);
    await admin("POST", "ai/script", {
      delay_ms: 1000,
      content: JSON.stringify({
        description: "二号泵异响", handling: "", status: "处理中", category: "网络",
        reporter: "张三", handler: "李四", unit_name: "一号泵站", submitted_at: "",
      }),
    });
    await click(d, ".kv-project-card .kv-card-title", "城北水厂");
    await find(d, ".kv-table tbody tr");
    await click(d, ".kv-page-header button", "+ 新建记录");
    const paste = await find(d, ".kv-modal textarea[placeholder='将微信聊天记录粘贴到这里...']");
    await pasteInto(d, paste, "张三：二号泵有异响");

    at("开始分析 from the keyboard");
    await press(d, Key.TAB);
    await focusComesTo(d, "开始分析", (f) => f.name === "开始分析");
    await press(d, Key.ENTER);
    const during = [];
    await waitFor(async () => {
      const f = await focused(d);
      during.push(f);
      return f.id === "kv-record-description" ? f : null;
    }, 15000, "the focus on the description");
    assert.deepEqual(during.filter((f) => !f.inDialog), [], "the focus left the dialog during the extraction");
    assert.equal(await d.executeScript("return document.getElementById('kv-record-description').value"), "二号泵异响");
    await settledScreenshot(d, "keys-after-extraction");
  });
});

test("the card menu from the keyboard and its delete confirmation", { skip: !backend && "no local backend", timeout: 180000 }, async () => {
  await seed(3);
  await sql("insert into projects (id, name, description) values ('p-empty', '空项目', '')");
  await inWindow("keys-menu", profileFor("keys-menu"), async (d, at) => {
    await find(d, ".kv-project-card .kv-card-title", "空项目", 20000);

    at("the menu opens on its first item");
    await d.executeScript(
      `const card = [...document.querySelectorAll('.kv-project-card')].find((c) => c.textContent.includes('空项目'));
       card.querySelector('.kv-project-card-menu-trigger').focus(); window.scrollTo(0, 0);`);
    await press(d, Key.ENTER);
    await focusComesTo(d, "重命名", (f) => f.name === "重命名");
    const scrolled = () => d.executeScript("return window.scrollY");
    const before = await scrolled();
    await press(d, Key.ARROW_DOWN);
    await focusComesTo(d, "编辑单位", (f) => f.name === "编辑单位");
    await press(d, Key.END);
    await focusComesTo(d, "删除", (f) => f.name === "删除");
    assert.equal(await scrolled(), before, "the arrow keys moved the page");
    await settledScreenshot(d, "keys-card-menu");

    at("删除 turns into its confirmation");
    await press(d, Key.ENTER);
    await focusComesTo(d, "取消 of the confirmation", (f) => f.name === "取消" && f.cls.includes("kv-project-card-menu-cancel"));
    const colours = await d.executeScript(
      `const menu = document.querySelector('.kv-project-card-menu');
       const colour = (cls) => getComputedStyle(menu.querySelector(cls)).color;
       return { confirm: colour('.kv-project-card-menu-confirm-delete'), cancel: colour('.kv-project-card-menu-cancel'),
                coral: getComputedStyle(document.documentElement).getPropertyValue('--kv-coral').trim() };`);
    assert.equal(colours.confirm, "rgb(216, 90, 48)", `确认 in the danger colour: ${JSON.stringify(colours)}`);
    assert.notEqual(colours.cancel, colours.confirm, `取消 plain: ${JSON.stringify(colours)}`);
    await settledScreenshot(d, "keys-card-menu-confirm");
    await press(d, Key.ESCAPE);
    await gone(d, ".kv-project-card-menu");
    await focusComesTo(d, "⋯ after Escape", (f) => f.name === "项目操作：空项目");

    at("the delete from the keyboard");
    await press(d, Key.ENTER);
    await focusComesTo(d, "重命名 again", (f) => f.name === "重命名");
    await press(d, Key.ARROW_UP);
    await press(d, Key.ENTER);
    await focusComesTo(d, "取消 again", (f) => f.name === "取消");
    await press(d, Key.ARROW_UP);
    await focusComesTo(d, "确认", (f) => f.name === "确认");
    await press(d, Key.ENTER);
    await gone(d, ".kv-project-card .kv-card-title", "空项目");
    await focusComesTo(d, "a card after the delete", (f) => f.tag !== "BODY" && f.cls.includes("kv-project-card-link"));
    assert.deepEqual(await sql("select id from projects where id = 'p-empty'"), []);
  });
});

test("Enter twice on creating a project puts the focus on its card, opens no dialog, and then the project", { skip: !backend && "no local backend", timeout: 180000 }, async () => {
  await seed(3);
  await inWindow("keys-create", profileFor("keys-create"), async (d, at) => {
    await find(d, ".kv-project-card .kv-card-title", "城北水厂", 20000);
    at("Enter twice on a new project");
    await click(d, ".kv-page-header button", "+ 新建项目");
    await focusComesTo(d, "the name field", (f) => f.name === "输入项目名称");
    await press(d, "北区泵站", Key.ENTER);
    await gone(d, ".kv-modal-overlay", undefined, 10000);
    // The second Enter, at once, opens no dialog again: it reaches nothing, or the new card once
    // that has the focus (an Enter before the card could be seen does nothing), which it opens
    // as Enter on its title does.
    await press(d, Key.ENTER);
    const opened = await waitFor(async () => {
      if ((await d.findElements({ css: ".kv-modal-overlay" })).length > 0) return "a dialog";
      const title = await d.executeScript("return document.querySelector('h1.kv-page-title')?.textContent");
      if (title === "北区泵站") return "the project";
      const f = await focused(d);
      return f.cls.includes("kv-project-card") && f.tag === "DIV" && f.name.includes("北区泵站") ? "the card" : null;
    }, 15000, "the new card focused or opened");
    assert.notEqual(opened, "a dialog", "an Enter opened a dialog");
    if (opened === "the card") {
      await settledScreenshot(d, "keys-new-card-focused");
      // An Enter pressed once the card has been seen opens it.
      await look();
      await press(d, Key.ENTER);
    }
    await find(d, "h1.kv-page-title", "北区泵站");
    assert.equal((await d.findElements({ css: ".kv-modal-overlay" })).length, 0, "an Enter opened a dialog");
    assert.deepEqual(await sql("select count(*)::int as n from projects where name = '北区泵站'"), [{ n: 1 }]);
  });
});

test("the sign-in wait puts the focus on 取消, and Escape cancels", { skip: !backend && "no local backend", timeout: 180000 }, async () => {
  const profile = makeProfile("keys-signin", signInEnv(backend));
  const opened = installNotingBrowser(profile);
  await inWindow("keys-signin", profile, async (d, at) => {
    const login = await find(d, "button.kv-login-btn", "使用飞书登录", 20000);
    await d.executeScript("arguments[0].focus()", login);
    at("waiting for the browser");
    await press(d, Key.ENTER);
    await find(d, ".kv-login-btn", "请在浏览器中完成授权...");
    await focusComesTo(d, "取消", (f) => f.cls.includes("kv-login-cancel"));
    await waitFor(async () => opened().length === 1, 10000, "the authorisation page opened");
    await settledScreenshot(d, "keys-signin-pending");
    await d.manage().window().setRect(WIDE);
    await waitFor(async () => (await d.executeScript("return innerWidth")) === WIDE.width, 10000, "the wide window");
    await focusComesTo(d, "取消 in the wide window", (f) => f.cls.includes("kv-login-cancel"));
    await settledScreenshot(d, "keys-signin-pending-1600");
    at("Escape");
    await press(d, Key.ESCAPE);
    await find(d, ".kv-login-btn", "使用飞书登录");
    await focusComesTo(d, "the sign-in button", (f) => f.cls.includes("kv-login-btn"));
    assert.equal((await d.findElements({ css: ".kv-login-cancel" })).length, 0);
  });
});

/**
 * Every row of the bar lists: the label's box and whether it is cut, its tooltip, the width of
 * its list (the card's inside), and whether the point at the label's centre shows it.
 */
async function barLabels(d) {
  return d.executeScript(
    `return [...document.querySelectorAll('.kv-barlist-label')].map((l) => {
       const r = l.getBoundingClientRect();
       const list = l.closest('.kv-barlist').getBoundingClientRect();
       const track = l.closest('.kv-barlist-row').querySelector('.kv-barlist-track').getBoundingClientRect();
       const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
       return { text: l.textContent, title: l.title, width: r.width, cut: l.scrollWidth > l.clientWidth,
                ellipsis: getComputedStyle(l).textOverflow, list: list.width, seen: !!hit && l.contains(hit),
                beforeTrack: r.right <= track.left, right: r.right };
     });`,
  );
}

const MIDDLE = "城北水厂第二加压泵站";
const LONG = "城北水厂第二加压泵站附属加药间及其配电室与自动化控制中心";
const HANDLER = "Zhang Wei (night shift, pumping station maintenance team)";

/** Units, handlers, reporters and nicknames too long for their columns. */
async function seedLongNames() {
  await seed(0);
  await sql("insert into units (id, project_id, name) values ('u-mid', %s, %s), ('u-long', %s, %s)", [PROJECT, MIDDLE, PROJECT, LONG]);
  await sql(
    `insert into ops_records (id, project_id, unit_id, description, status, category, reporter, handler, submitted_at)
     values ('l1', %s, 'u-mid', '短记录', '处理中', '网络', '李四', '李四', now() - interval '1 minute'),
            ('l2', %s, 'u-long', '长记录', '处理中', '网络', %s, %s, now() - interval '2 minutes')`,
    [PROJECT, PROJECT, HANDLER, HANDLER],
  );
  await sql(
    "insert into nickname_maps (nickname, real_name) values ('老王', '王建国'), (%s, '张伟')",
    ["夜班泵站维修组的张工（Zhang Wei, night shift pumping station maintenance）"],
  );
}

test("bar-list labels take the room of their card, up to a third, cut with an ellipsis and a tooltip, at 1000 and 1600 px", { skip: !backend && "no local backend", timeout: 180000 }, async () => {
  await seedLongNames();
  await inWindow("keys-long-bars", profileFor("keys-long-bars"), async (d, at) => {
    await find(d, ".kv-nav", undefined, 20000);
    await click(d, ".kv-nav-icon-link", "洞察");
    await find(d, ".kv-insight-card-title", "各单位问题数", 30000);
    await find(d, ".kv-barlist-label");

    for (const size of [WINDOW, WIDE]) {
      at(`the bar labels at ${size.width} px`);
      await d.manage().window().setRect(size);
      await waitFor(async () => (await d.executeScript("return innerWidth")) === size.width, 10000, "the window size");
      const labels = await barLabels(d);
      const named = (text) => labels.find((l) => l.text === text);
      for (const text of [MIDDLE, LONG, HANDLER]) assert.ok(named(text), `no label ${text}: ${JSON.stringify(labels)}`);
      for (const l of labels) {
        assert.ok(l.width <= l.list / 3 + 1, `${size.width} px: "${l.text}" wider than a third of its list: ${JSON.stringify(l)}`);
        assert.equal(l.title, l.text, "the whole text as the tooltip");
        assert.equal(l.ellipsis, "ellipsis");
        assert.ok(l.seen && l.beforeTrack, `${size.width} px: "${l.text}" not in view before its bar: ${JSON.stringify(l)}`);
      }
      // The longest names are cut at a third; at 1600 px the middle one is shown whole, at
      // 1000 px it is at least as wide as the old fixed column.
      assert.ok(named(LONG).cut, JSON.stringify(named(LONG)));
      assert.ok(named(LONG).width >= named(LONG).list * 0.33 - 1, `the long label takes its third: ${JSON.stringify(named(LONG))}`);
      if (size === WIDE) assert.equal(named(MIDDLE).cut, false, `at 1600 px the middle label fits: ${JSON.stringify(named(MIDDLE))}`);
      else assert.ok(named(MIDDLE).width > 96, JSON.stringify(named(MIDDLE)));
      await d.actions().move({ x: 84, y: 400 }).perform();
      await settledScreenshot(d, `keys-long-insights-${size.width}`);
    }
  });
});

test("an op-record row keeps to two lines at 1000 px, long names cut with a tooltip", { skip: !backend && "no local backend", timeout: 180000 }, async () => {
  await seedLongNames();
  await inWindow("keys-long-rows", profileFor("keys-long-rows"), async (d, at) => {
    at("the record rows at 1000 px");
    await click(d, ".kv-project-card .kv-card-title", "城北水厂", 20000);
    await find(d, ".kv-table tbody tr");
    // How many lines the unit's and the reporter's names show (the box they are drawn in, or
    // the text itself when it stands in the cell), and their tooltips.
    const rows = await d.executeScript(
      `const linesOf = (td) => {
         const shown = td.querySelector('[title]');
         let height;
         if (shown) height = shown.getBoundingClientRect().height;
         else { const range = document.createRange(); range.selectNodeContents(td); height = range.getBoundingClientRect().height; }
         const cs = getComputedStyle(shown ?? td);
         const line = parseFloat(cs.lineHeight) || 1.2 * parseFloat(cs.fontSize);
         return Math.round(height / line);
       };
       return [...document.querySelectorAll('.kv-table tbody tr')].map((tr) => ({
         id: tr.dataset.recordId,
         lines: [3, 4].map((i) => linesOf(tr.cells[i])),
         tips: [3, 4].map((i) => tr.cells[i].querySelector('[title]')?.title ?? null),
       }));`);
    const long = rows.find((r) => r.id === "l2");
    assert.ok(long, JSON.stringify(rows));
    assert.ok(Math.max(...long.lines) <= 2, `the long row takes more than two lines: ${JSON.stringify(rows)}`);
    assert.deepEqual(long.tips, [LONG, HANDLER]);
    await settledScreenshot(d, "keys-long-rows-1000");
  });
});

test("nicknames and full names keep to their columns at 1000 and 1600 px", { skip: !backend && "no local backend", timeout: 180000 }, async () => {
  await seedLongNames();
  await inWindow("keys-long-nicknames", profileFor("keys-long-nicknames"), async (d, at) => {
    for (const size of [WINDOW, WIDE]) {
      at(`the nickname table at ${size.width} px`);
      await d.manage().window().setRect(size);
      await waitFor(async () => (await d.executeScript("return innerWidth")) === size.width, 10000, "the window size");
      await click(d, ".kv-nav-icon-link", "设置");
      await find(d, ".kv-nickname-row-real-name", "王建国");
      const cells = await d.executeScript(
        `return [...document.querySelectorAll('.kv-nickname-row')].map((row) => {
           const box = (sel) => row.querySelector(sel).getBoundingClientRect();
           const n = box('.kv-nickname-row-nickname'), r = box('.kv-nickname-row-real-name'), del = box('.kv-nickname-delete');
           const card = row.closest('.kv-card').getBoundingClientRect();
           return { nickname: row.querySelector('.kv-nickname-row-nickname').textContent, nickRight: n.right,
                    realLeft: r.left, realRight: r.right, deleteLeft: del.left, cardRight: card.right };
         });`);
      assert.ok(cells.length >= 2, JSON.stringify(cells));
      const lefts = new Set(cells.map((c) => Math.round(c.realLeft)));
      assert.equal(lefts.size, 1, `${size.width} px: the full names start in one column: ${JSON.stringify(cells)}`);
      for (const c of cells) {
        assert.ok(c.nickRight <= c.realLeft && c.realRight <= c.deleteLeft && c.deleteLeft < c.cardRight,
          `${size.width} px: a cell out of its column: ${JSON.stringify(c)}`);
      }
      await d.executeScript("document.querySelector('.kv-nickname-row').scrollIntoView({ block: 'center' })");
      await settledScreenshot(d, `keys-long-nicknames-${size.width}`);
    }
  });
});

test("the changed screens at 1600 x 1000, from the keyboard", { skip: !backend && "no local backend", timeout: 180000 }, async () => {
  await seed(3);
  await sql("insert into projects (id, name, description) values ('p-empty', '空项目', '')");
  await inWindow("keys-wide", profileFor("keys-wide"), async (d, at) => {
    await d.manage().window().setRect(WIDE);
    await waitFor(async () => (await d.executeScript("return innerWidth")) === WIDE.width, 10000, "the wide window");
    await find(d, ".kv-project-card .kv-card-title", "空项目", 20000);

    at("the card menu's confirmation");
    await d.executeScript(
      `const card = [...document.querySelectorAll('.kv-project-card')].find((c) => c.textContent.includes('空项目'));
       card.querySelector('.kv-project-card-menu-trigger').focus();`);
    await press(d, Key.ENTER);
    await focusComesTo(d, "重命名", (f) => f.name === "重命名");
    await press(d, Key.END, Key.ENTER);
    await focusComesTo(d, "取消", (f) => f.name === "取消");
    await settledScreenshot(d, "keys-card-menu-confirm-1600");
    await press(d, Key.ESCAPE);
    await focusComesTo(d, "⋯", (f) => f.name === "项目操作：空项目");

    at("the editor's question");
    await click(d, ".kv-project-card .kv-card-title", "城北水厂");
    await find(d, ".kv-table tbody tr");
    const row = await openFirstRow(d);
    await typeInField(d, "kv-record-reporter", "张三");
    await press(d, Key.ESCAPE);
    await focusComesTo(d, "继续编辑", (f) => f.name === "继续编辑");
    await settledScreenshot(d, "keys-editor-discard-1600");
    // Escape on the question keeps editing, in the field left; the next Escape asks again
    await press(d, Key.ESCAPE);
    await focusComesTo(d, "提报人 again", (f) => f.id === "kv-record-reporter");
    await press(d, Key.ESCAPE);
    await focusComesTo(d, "继续编辑 again", (f) => f.name === "继续编辑");
    await d.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
    await focusComesTo(d, "放弃", (f) => f.name === "放弃");
    await press(d, Key.SPACE);
    await gone(d, ".kv-modal-overlay");
    await focusComesTo(d, "the row", (f) => f.record === row);

    at("the status filter as a radio group");
    await d.executeScript("document.querySelector('[role=radio][aria-checked=true]').focus()");
    await press(d, Key.ARROW_RIGHT);
    await focusComesTo(d, "待处理", (f) => f.name === "待处理");
    await find(d, ".kv-table tbody tr");
    await settledScreenshot(d, "keys-filter-1600");
    await press(d, Key.ARROW_LEFT);
    await focusComesTo(d, "全部", (f) => f.name === "全部");

    at("问答");
    await click(d, ".kv-nav-icon-link", "问答");
    await find(d, "#kv-qa-question");
    await settledScreenshot(d, "keys-qa-1600");
    await d.manage().window().setRect(WINDOW);
    await waitFor(async () => (await d.executeScript("return innerWidth")) === WINDOW.width, 10000, "the window back");
    await settledScreenshot(d, "keys-qa-1000");
  });
});

/** Requests whose path starts with `prefix` since the log was last cleared. */
async function requestsTo(prefix, method) {
  const log = await admin("GET", "log");
  return log.filter((e) => e.path.startsWith(prefix) && (method === undefined || e.method === method));
}

/** The AI settings of the page, pointed at the local backend's model endpoint. */
async function useLocalModel(d) {
  const r = await d.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__KAVRO__.invoke('save_ai_config', { endpoint: arguments[0], apiKey: 'sk-e2e', model: 'deepseek-chat' })
       .then(() => done(true), (e) => done(String(e)));`, backend.http);
  assert.equal(r, true);
}

/** Resizes the window and waits until the page has the new width. */
async function resizeTo(d, size) {
  await d.manage().window().setRect(size);
  await waitFor(async () => (await d.executeScript("return innerWidth")) === size.width, 10000, `the window at ${size.width} px`);
}

const LARGE = { width: 1920, height: 1200 };

test("Ctrl+Enter twice during a slow analysis starts one, writes nothing, and the form holds the extraction", { skip: !backend && "no local backend", timeout: 180000 }, async () => {
  await seed(1);
  await inWindow("keys-double-analysis", profileFor("keys-double-analysis"), async (d, at) => {
    await useLocalModel(d);
    await admin("POST", "ai/script", {
      delay_ms: 3000,
      content: JSON.stringify({
        description: "二号泵异响", handling: "更换轴承", status: "处理中", category: "网络",
        reporter: "张三", handler: "李四", unit_name: "一号泵站", submitted_at: "",
      }),
    });
    await click(d, ".kv-project-card .kv-card-title", "城北水厂", 20000);
    await find(d, ".kv-table tbody tr");
    await click(d, ".kv-page-header button", "+ 新建记录");
    await find(d, ".kv-modal textarea[placeholder='将微信聊天记录粘贴到这里...']");

    at("a half-typed form behind the panel");
    await click(d, ".kv-modal-header button.kv-btn", "手工录入");
    await find(d, "#kv-record-description");
    await typeInField(d, "kv-record-description", "手工写了一半");
    await typeInField(d, "kv-record-unit", "一号泵站");
    await click(d, ".kv-modal-header button.kv-btn", "AI辅助录入");
    const paste = await find(d, ".kv-modal textarea[placeholder='将微信聊天记录粘贴到这里...']");
    await pasteInto(d, paste, "张三：二号泵有异响，李四换了轴承");
    await admin("DELETE", "log");

    at("Ctrl+Enter twice");
    await d.actions().keyDown(Key.CONTROL).sendKeys(Key.ENTER).pause(400).sendKeys(Key.ENTER).keyUp(Key.CONTROL).perform();
    // the second press came while the analysis ran
    assert.equal(await d.executeScript(
      "return [...document.querySelectorAll('.kv-modal button')].some((b) => b.textContent === '分析中…')"), true,
      "the analysis was over before the second press");
    await settledScreenshot(d, "keys-double-analysis-running");
    await waitFor(async () => (await d.executeScript(
      "const el = document.getElementById('kv-record-description'); return el ? el.value : null")) === "二号泵异响",
      20000, "the form filled by the analysis");
    // a moment for a save that the second press might have started
    await d.sleep(500);
    const state = await d.executeScript(
      `return { open: !!document.querySelector('.kv-modal'),
                error: document.querySelector('.kv-modal-error')?.textContent ?? null,
                unit: document.getElementById('kv-record-unit').value,
                handling: document.getElementById('kv-record-handling').value };`);
    assert.deepEqual(state, { open: true, error: null, unit: "一号泵站", handling: "更换轴承" });
    assert.deepEqual(await requestsTo("/rest/v1/ops_records", "POST"), [], "a record was written");
    assert.equal((await requestsTo("/v1/chat/completions")).length, 1, "one analysis");
    await settledScreenshot(d, "keys-double-analysis-filled");
  });
});

/** Opens the editor of the row `id` with the mouse and waits for its unit. */
async function openRow(d, id) {
  await d.executeScript("document.querySelector(`tr[data-record-id='${arguments[0]}']`).scrollIntoView({ block: 'center' })", id);
  await (await d.findElement({ css: `tr[data-record-id='${id}'] td` })).click();
  await find(d, ".kv-modal .kv-modal-title", "编辑记录");
  await waitFor(async () => (await d.executeScript("return document.getElementById('kv-record-unit').value")) !== "",
    10000, "the unit of the record");
}

/** Asserts that the frame's question shows (and no write went out), then takes `answer`. */
async function assertAsks(d, what, answer) {
  await find(d, ".kv-modal .kv-modal-discard-text", "放弃未保存的修改？", 5000);
  await focusComesTo(d, `继续编辑 after ${what}`, (f) => f.inDialog && f.name === "继续编辑");
  await click(d, ".kv-modal-discard button", answer);
  if (answer === "继续编辑") await gone(d, ".kv-modal-discard", undefined, 5000);
}

/** A click on the dim area, left of the dialog's box. */
async function clickDimArea(d) {
  const at = await d.executeScript(
    "const r = document.querySelector('.kv-modal').getBoundingClientRect(); return { x: Math.round(r.left / 2), y: Math.round(r.top + 40) };");
  await d.actions().move({ x: at.x, y: at.y }).click().perform();
}

test("a changed record editor and a changed units dialog ask on Escape, ✕, the dim area and 上一条", { skip: !backend && "no local backend", timeout: 240000 }, async () => {
  await seed(3);
  await sql("update ops_records set status = '挂起', category = '安全' where id = 'k002'");
  await inWindow("keys-ask", profileFor("keys-ask"), async (d, at) => {
    await click(d, ".kv-project-card .kv-card-title", "城北水厂", 20000);
    await find(d, ".kv-table tbody tr");

    for (const size of [WINDOW, LARGE]) {
      await resizeTo(d, size);
      at(`the record editor at ${size.width} px`);
      await openRow(d, "k002");
      const selects = await d.executeScript(
        "return ['kv-record-status', 'kv-record-category'].map((id) => { const s = document.getElementById(id); return s.selectedOptions[0].textContent; });");
      assert.deepEqual(selects, ["挂起（不在列表中）", "安全（不在列表中）"]);
      await typeInField(d, "kv-record-reporter", "张三");
      await admin("DELETE", "log");
      await press(d, Key.ESCAPE);
      await assertAsks(d, "Escape", "继续编辑");
      await click(d, ".kv-modal-close");
      await assertAsks(d, "✕", "继续编辑");
      await clickDimArea(d);
      await settledScreenshot(d, `keys-ask-editor-${size.width}`);
      await assertAsks(d, "the dim area", "继续编辑");
      // 上一条 from the keyboard: the question, then the move
      await d.executeScript("[...document.querySelectorAll('.kv-modal-footer button')].find((b) => b.textContent === '上一条').focus()");
      await look();
      await press(d, Key.ENTER);
      await assertAsks(d, "上一条", "放弃");
      await waitFor(async () => (await d.executeScript("return document.getElementById('kv-record-description').value")).startsWith("1 号记录"),
        5000, "the previous record after 放弃");
      // nothing typed in the next one: 下一条 by the mouse moves at once
      await click(d, ".kv-modal-footer button", "下一条");
      await waitFor(async () => (await d.executeScript("return document.getElementById('kv-record-description').value")).startsWith("2 号记录"),
        5000, "the next record at once");
      assert.equal(await d.executeScript("return document.getElementById('kv-record-reporter').value"), "",
        "the dropped input came back");
      await settledScreenshot(d, `keys-outside-values-${size.width}`);
      await press(d, Key.ESCAPE);
      await gone(d, ".kv-modal-overlay", undefined, 5000);
      assert.deepEqual(await requestsTo("/rest/v1/ops_records", "PATCH"), [], "a record was written");
      assert.deepEqual(await sql("select status, category, reporter from ops_records where id = 'k002'"),
        [{ status: "挂起", category: "安全", reporter: "" }]);
    }

    await click(d, ".kv-nav-icon-link", "项目");
    for (const size of [WINDOW, LARGE]) {
      await resizeTo(d, size);
      at(`the units dialog at ${size.width} px`);
      await find(d, ".kv-project-card .kv-card-title", "城北水厂", 20000);
      await d.executeScript(
        `const card = [...document.querySelectorAll('.kv-project-card')].find((c) => c.textContent.includes('城北水厂'));
         card.querySelector('.kv-project-card-menu-trigger').click();`);
      await click(d, ".kv-project-card-menu button", "编辑单位");
      const input = await find(d, ".kv-modal input[placeholder='新增单位名称']");
      await focusComesTo(d, "新增单位名称", (f) => f.name === "新增单位名称");
      await press(d, "三号泵站");
      await waitFor(async () => (await input.getAttribute("value")) === "三号泵站", 5000, "the typed unit name");
      await admin("DELETE", "log");
      await press(d, Key.ESCAPE);
      await assertAsks(d, "Escape", "继续编辑");
      assert.equal(await input.getAttribute("value"), "三号泵站");
      await click(d, ".kv-modal-close");
      await assertAsks(d, "✕", "继续编辑");
      await clickDimArea(d);
      await settledScreenshot(d, `keys-ask-units-${size.width}`);
      await assertAsks(d, "the dim area", "放弃");
      await gone(d, ".kv-modal-overlay", undefined, 5000);
      assert.deepEqual(await requestsTo("/rest/v1/units", "POST"), [], "a unit was written");
    }
  });
});

/** The nickname rows left in the table, by nickname. */
async function nicknamesLeft() {
  return (await sql("select nickname from nickname_maps order by nickname")).map((r) => r.nickname);
}

/** A double-click where the pointer is now, as a person makes it: two presses 120 ms apart. */
async function doubleClickAt(d, el) {
  await d.actions().move({ origin: el }).press().release().pause(120).press().release().perform();
}

test("a double-click or Enter twice on a nickname row's 删除 deletes that row only, with one DELETE", { skip: !backend && "no local backend", timeout: 180000 }, async () => {
  await seed(0);
  await sql("insert into nickname_maps (nickname, real_name) values ('甲', '甲一'), ('乙', '乙二'), ('丙', '丙三'), ('丁', '丁四'), ('戊', '戊五')");
  await inWindow("keys-nickname-delete", profileFor("keys-nickname-delete"), async (d, at) => {
    for (const size of [WINDOW, LARGE]) {
      await resizeTo(d, size);
      at(`a double-click at ${size.width} px`);
      await click(d, ".kv-nav-icon-link", "设置");
      await find(d, ".kv-nickname-row-nickname", "甲");
      if (size === WINDOW) {
        const names = await d.executeScript(
          "return [...document.querySelectorAll('.kv-nickname-delete')].map((b) => b.getAttribute('aria-label'))");
        assert.ok(names.every((n) => /^删除 \S+ → \S+$/.test(n)), `each 删除 names its row: ${JSON.stringify(names)}`);
      }
      const first = await d.executeScript("return document.querySelector('.kv-nickname-row-nickname').textContent");
      const before = await nicknamesLeft();
      await admin("DELETE", "log");
      const button = await find(d, ".kv-nickname-delete");
      await d.executeScript("arguments[0].scrollIntoView({ block: 'center' })", button);
      await doubleClickAt(d, button);
      await waitFor(async () => (await nicknamesLeft()).length < before.length, 10000, "the delete");
      await sleep(1000);
      assert.deepEqual(await nicknamesLeft(), before.filter((n) => n !== first), `${size.width} px: only the row pressed went`);
      assert.equal((await requestsTo("/rest/v1/nickname_maps", "DELETE")).length, 1, "one DELETE");
      await settledScreenshot(d, `keys-nickname-double-click-${size.width}`);
    }

    at("Enter twice, the DELETE 400 ms slow");
    await resizeTo(d, WINDOW);
    const before = await nicknamesLeft();
    const first = await d.executeScript(
      "const b = document.querySelector('.kv-nickname-delete'); b.focus(); return b.closest('.kv-nickname-row').querySelector('.kv-nickname-row-nickname').textContent");
    await admin("POST", "faults", { method: "DELETE", path: "/rest/v1/nickname_maps", times: 1, delay_ms: 400 });
    await admin("DELETE", "log");
    await look();
    await d.actions().sendKeys(Key.ENTER).pause(200).sendKeys(Key.ENTER).perform();
    await waitFor(async () => (await nicknamesLeft()).length < before.length, 10000, "the delete");
    // The focus went to the next row's 删除: an Enter pressed again at once deletes nothing.
    await focusComesTo(d, "the next row's 删除", (f) => f.cls.includes("kv-nickname-delete"));
    await press(d, Key.ENTER);
    await sleep(1000);
    assert.deepEqual(await nicknamesLeft(), before.filter((n) => n !== first));
    assert.equal((await requestsTo("/rest/v1/nickname_maps", "DELETE")).length, 1, "one DELETE for Enter twice");
  });
});

test("Enter twice on ⋯ › 重命名 opens the dialog and sends nothing", { skip: !backend && "no local backend", timeout: 180000 }, async () => {
  await seed(0);
  await inWindow("keys-rename-twice", profileFor("keys-rename-twice"), async (d, at) => {
    await find(d, ".kv-project-card .kv-card-title", "城北水厂", 20000);
    at("the menu");
    await d.executeScript("document.querySelector('.kv-project-card-menu-trigger').focus()");
    await press(d, Key.ENTER);
    await focusComesTo(d, "重命名", (f) => f.name === "重命名");
    await look();
    await admin("DELETE", "log");
    at("Enter twice on 重命名");
    await d.actions().sendKeys(Key.ENTER).pause(150).sendKeys(Key.ENTER).perform();
    await find(d, ".kv-modal .kv-modal-title", "编辑项目");
    await sleep(1000);
    assert.equal((await d.findElements({ css: ".kv-modal" })).length, 1, "the dialog the user opened is still there");
    await focusComesTo(d, "the name field", (f) => f.name === "输入项目名称");
    assert.deepEqual(await requestsTo("/rest/v1/projects", "PATCH"), [], "the second Enter saved the name unchanged");
    await settledScreenshot(d, "keys-rename-enter-twice");
  });
});

test("Escape and ✕ during a save that fails leave the typed record with its error", { skip: !backend && "no local backend", timeout: 180000 }, async () => {
  await seed(3);
  await inWindow("keys-editor-failed-save", profileFor("keys-editor-failed-save"), async (d, at) => {
    await click(d, ".kv-project-card .kv-card-title", "城北水厂");
    await find(d, ".kv-table tbody tr");
    for (const [size, close] of [[WINDOW, "Escape"], [LARGE, "✕"]]) {
      await resizeTo(d, size);
      at(`${close} during a failing save at ${size.width} px`);
      const first = await openFirstRow(d);
      await typeInField(d, "kv-record-handler", "王五");
      const typed = await d.executeScript("return document.getElementById('kv-record-handler').value");
      const stored = await sql("select handler from ops_records where id = %s", [first]);
      await admin("POST", "faults", {
        method: "PATCH", path: "/rest/v1/ops_records", times: 1, delay_ms: 2500, status: 500, body: { message: "磁盘已满" },
      });
      await admin("DELETE", "log");
      await d.executeScript("[...document.querySelectorAll('.kv-modal-footer button')].find((b) => b.textContent === '保存').focus()");
      await press(d, Key.ENTER);
      await find(d, ".kv-modal-footer button", "保存中…", 5000);
      // Past the time of a double press: the close is the user's own.
      await sleep(700);
      if (close === "Escape") await press(d, Key.ESCAPE);
      else await d.actions().move({ origin: await find(d, ".kv-modal-close") }).click().perform();
      await sleep(300);
      assert.equal((await d.findElements({ css: ".kv-modal" })).length, 1, `${close} closed the dialog while it saved`);
      await settledScreenshot(d, `keys-editor-saving-${size.width}`);
      await find(d, ".kv-modal .kv-modal-error", undefined, 10000);
      const after = await d.executeScript(
        `return { handler: document.getElementById('kv-record-handler').value,
                  error: document.querySelector('.kv-modal .kv-modal-error').textContent };`);
      assert.equal(after.handler, typed, "the typed handler is still in the form");
      assert.match(after.error, /磁盘已满/);
      assert.equal((await recordWrites("PATCH")).length, 1);
      assert.deepEqual(await sql("select handler from ops_records where id = %s", [first]), stored, "nothing was stored");
      await settledScreenshot(d, `keys-editor-failed-save-${size.width}`);
      // The work is still the user's: closing now asks.
      await press(d, Key.ESCAPE);
      await assertAsks(d, "Escape after the failure", "放弃");
      await gone(d, ".kv-modal-overlay", undefined, 5000);
    }
  });
});

test("two toasts at once stand one above the other, both readable, at 1000 x 700 and 1920 x 1200", { skip: !backend && "no local backend", timeout: 240000 }, async () => {
  for (const size of [WINDOW, LARGE]) {
    await seed(3);
    await admin("POST", "oauth/user", {
      name: "键盘用户", en_name: "Keys", avatar_url: "", open_id: "ou_e2e_keys", union_id: "on_e2e_keys", email: "keys@example.cn",
    });
    const name = `keys-two-toasts-${size.width}`;
    const profile = makeProfile(name, signInEnv(backend));
    installTestBrowser(profile);
    await inWindow(name, profile, async (d, at) => {
      await resizeTo(d, size);
      at("signing in while the project list fails");
      const login = await find(d, "button.kv-login-btn", "使用飞书登录", 20000);
      await admin("POST", "faults", {
        method: "GET", path: "/rest/v1/projects", times: 1, status: 500,
        body: { message: "the database is being restarted for maintenance; ".repeat(3) },
      });
      await login.click();
      const toasts = await waitFor(async () => {
        const shown = await d.executeScript(
          `return [...document.querySelectorAll('.kv-toast')].map((t) => {
             const r = t.getBoundingClientRect();
             const hit = document.elementFromPoint(r.left + 10, r.top + 10);
             return { text: t.textContent, top: r.top, bottom: r.bottom, left: r.left, right: r.right,
                      seen: !!hit && t.contains(hit), fits: r.top >= 0 && r.bottom <= innerHeight && r.right <= innerWidth };
           });`);
        return shown.length === 2 ? shown : null;
      }, 20000, "the sign-in toast and the load's error toast at once");
      await settledScreenshot(d, name);
      const [a, b] = toasts;
      assert.ok(a.bottom <= b.top || b.bottom <= a.top, `the toasts overlap: ${JSON.stringify(toasts)}`);
      assert.ok(toasts.every((t) => t.seen && t.fits), `a toast hidden or cut: ${JSON.stringify(toasts)}`);
      assert.ok(toasts.some((t) => t.text.startsWith("✓ 登录成功")) && toasts.some((t) => t.text.startsWith("✕ 加载项目失败")),
        JSON.stringify(toasts));
    });
  }
});

test("编辑单位: another unit's 编辑 asks before it drops a changed rename, at 1000 and 1920 px", { skip: !backend && "no local backend", timeout: 180000 }, async () => {
  await seed(0);
  await sql("insert into units (id, project_id, name) values ('u-keys-2', %s, '二号泵站')", [PROJECT]);
  await inWindow("keys-units-rename", profileFor("keys-units-rename"), async (d, at) => {
    for (const size of [WINDOW, LARGE]) {
      await resizeTo(d, size);
      at(`the units dialog at ${size.width} px`);
      await find(d, ".kv-project-card .kv-card-title", "城北水厂", 20000);
      await d.executeScript("document.querySelector('.kv-project-card-menu-trigger').click()");
      await click(d, ".kv-project-card-menu button", "编辑单位");
      await find(d, ".kv-modal span", "二号泵站");
      await admin("DELETE", "log");
      const editButtons = async () => d.findElements({ css: ".kv-modal button" }).then(async (all) => {
        const out = [];
        for (const b of all) if ((await b.getText()).trim() === "编辑") out.push(b);
        return out;
      });
      await (await editButtons())[0].click();
      const field = await find(d, ".kv-modal input[aria-label='单位名称']");
      const name = await field.getAttribute("value");
      const other = name === "一号泵站" ? "二号泵站" : "一号泵站";
      await field.sendKeys(" east");
      await (await editButtons())[0].click();
      await find(d, ".kv-modal .kv-modal-discard-text", "放弃未保存的修改？", 5000);
      assert.equal(await (await find(d, ".kv-modal input[aria-label='单位名称']")).getAttribute("value"), `${name} east`);
      await settledScreenshot(d, `keys-units-another-edit-${size.width}`);
      await click(d, ".kv-modal-discard button", "放弃");
      await waitFor(async () => (await (await find(d, ".kv-modal input[aria-label='单位名称']")).getAttribute("value")) === other,
        5000, "the other unit's rename");
      assert.deepEqual(await requestsTo("/rest/v1/units", "PATCH"), [], "a unit was written");
      await press(d, Key.ESCAPE);
      await press(d, Key.ESCAPE);
      await gone(d, ".kv-modal-overlay", undefined, 5000);
    }
  });
});
