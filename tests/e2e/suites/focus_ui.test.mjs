// The focus on the screens outside the dialogs, in the real window against the local backend,
// from the keyboard (real key events) with one program start: after 重试 of a failed project list,
// on the card of the project left by 返回, after 重试 of a failed next page of records, after a
// save of a row beyond the first page (the first row), on arriving at 批量导入, during its extraction, after the
// cards appear and after a card's 删除; 批量导入 left by a rail link and entered again keeps its
// transcript and cards, and an extraction left running lands there; in the settings during and
// after 获取模型列表 and 连通性测试, after a nickname row's 删除, one save for Enter pressed twice,
// 手册管理 naming the project of its list, 上传手册 (its card, then the new file field), 退出登录's question (Escape cancels it); the rail's
// user menu and its question; after signing out, 使用飞书登录. At every step the focus is on a
// control or a section, never the page (document.body). Screenshots at 1000 x 700 and
// 1920 x 1200 go to the artifacts folder.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import test from "node:test";

import { Key } from "selenium-webdriver";

import { admin, backend, saveUser, sql } from "../lib/backend.mjs";
import { WINDOW, launch, makeProfile, waitFor, waitForBridge } from "../lib/harness.mjs";
import { chooseOption, click, failureShot, find, gone, pasteInto, settledScreenshot } from "../lib/page.mjs";

const PROJECT = "p-focus";
const LARGE = { width: 1920, height: 1200 };

const EVENTS = [
  { description: "二号泵异响", handling: "已更换轴承", status: "已完成", category: "操作", reporter: "张三", handler: "李四", unit_name: "一号泵站", submitted_at: "2026-12-01T09:30" },
  { description: "加药间停电", handling: "电工已到场", status: "处理中", category: "网络", reporter: "王五", handler: "李四", unit_name: "一号泵站", submitted_at: "" },
  { description: "报表导出失败", handling: "", status: "待回复", category: "数据", reporter: "张三", handler: "", unit_name: "一号泵站", submitted_at: "" },
];

async function seed() {
  await admin("POST", "reset");
  await sql("insert into projects (id, name, description) values (%s, '城北水厂', '泵站与加药间')", [PROJECT]);
  // Listed after 城北水厂 (the newest first).
  await sql("insert into projects (id, name, description, created_at) values ('p-focus-2', '城南水厂', '', now() - interval '1 day')");
  await sql("insert into units (id, project_id, name) values ('u-focus', %s, '一号泵站')", [PROJECT]);
  await sql(
    `insert into ops_records (id, project_id, unit_id, description, status, category, submitted_at)
     select 'f' || lpad(g::text, 3, '0'), %s, 'u-focus', g || ' 号记录', '处理中', '网络',
            now() - make_interval(mins => g)
     from generate_series(1, 35) g`,
    [PROJECT],
  );
  await sql("insert into nickname_maps (nickname, real_name) values ('老王', '王建国'), ('小李', '李明'), ('阿张', '张伟')");
}

/** What has the focus: enough to name it in a failure, and whether it is the page itself. */
const focused = (d) =>
  d.executeScript(
    `const e = document.activeElement;
     return { body: !e || e === document.body, tag: e ? e.tagName : null, cls: e ? String(e.className) : '',
              role: e ? e.getAttribute('role') : null, record: e ? e.getAttribute('data-record-id') : null,
              name: e ? (e.getAttribute('aria-label') || e.getAttribute('placeholder') || e.textContent.trim().slice(0, 24)) : '' };`,
  );

const press = (d, ...keys) => d.actions().sendKeys(...keys).perform();

/**
 * Watches the focus while `during` holds (polled), failing at once if it is ever on the page
 * itself, and waits until it is on what `done` accepts; gives that.
 */
async function focusWalk(d, what, done, ms = 20000) {
  const seen = [];
  const result = await waitFor(async () => {
    const f = await focused(d);
    if (seen.length === 0 || JSON.stringify(seen[seen.length - 1]) !== JSON.stringify(f)) seen.push(f);
    assert.ok(!f.body, `${what}: the focus fell to the page; seen ${JSON.stringify(seen)}`);
    return (await done(f)) ? f : null;
  }, ms, `${what}; seen ${JSON.stringify(seen)}`);
  return { result, seen };
}

/** A person's look at a view that has just changed, longer than the press rule's interval. */
const look = () => new Promise((resolve) => setTimeout(resolve, 600));

/** Gives `el` the focus as Tab would, without moving the pointer, then waits as a person does
 *  before pressing it: a press within the press rule's interval after the last press changed the
 *  view is held back, and a scripted focus is not one of the user's own moves. */
const focusOn = async (d, el) => {
  await d.executeScript("arguments[0].focus()", el);
  await look();
};

const logged = async (method, pathStart) =>
  (await admin("GET", "log")).filter((e) => e.method === method && e.path.startsWith(pathStart));

async function shotBoth(d, name) {
  await settledScreenshot(d, `${name}-1000`);
  await d.manage().window().setRect(LARGE);
  await waitFor(async () => (await d.executeScript("return innerWidth")) === LARGE.width, 10000, "the large window");
  await settledScreenshot(d, `${name}-1920`);
  await d.manage().window().setRect(WINDOW);
  await waitFor(async () => (await d.executeScript("return innerWidth")) === WINDOW.width, 10000, "the small window");
}

test("the focus stays on a control or a section on every screen, by keyboard", { skip: !backend && "no local backend", timeout: 280000 }, async () => {
  await seed();
  const profile = makeProfile("focus-ui", {
    SUPABASE_URL: backend.http,
    KAVRO_TEST_UPLOAD_URL_FUNCTION_URL: `${backend.http}/api/getUploadUrl`,
    KAVRO_TEST_UPLOAD_URL_FUNCTION_KEY: backend.upload_key,
  });
  saveUser(profile);
  const app = await launch({ profile });
  const d = app.driver;
  let step = "start";
  try {
    await waitForBridge(d);
    const r = await d.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.__KAVRO__.invoke('save_ai_config', { endpoint: arguments[0], apiKey: 'sk-e2e', model: 'deepseek-chat' })
         .then(() => done(true), (e) => done(String(e)));`, backend.http);
    assert.equal(r, true);

    step = "重试 of a failed project list";
    await find(d, ".kv-project-card .kv-card-title", "城北水厂");
    await admin("POST", "faults", { method: "GET", path: "/rest/v1/projects", times: 1, status: 500, body: { message: "down" } });
    await d.navigate().refresh();
    await waitForBridge(d);
    const retry = await find(d, ".kv-empty-state button", "重试").catch(async (e) => {
      const log = (await admin("GET", "log")).filter((x) => x.path.includes("projects")).map((x) => [x.method, x.path.slice(0, 40), x.status, x.fault]);
      throw new Error(`${e.message}; ${JSON.stringify(log)}; ${JSON.stringify(await admin("GET", "faults"))}`);
    });
    // The list read again slowly, so that the focus is seen while it waits.
    await admin("POST", "faults", { method: "GET", path: "/rest/v1/projects", times: 1, delay_ms: 1500 });
    await focusOn(d, retry);
    await press(d, Key.ENTER);
    const afterRetry = await focusWalk(d, "the first card after 重试", (f) => f.name === "城北水厂");
    assert.ok(afterRetry.seen.some((f) => f.cls.includes("kv-focus-holder")), `held meanwhile: ${JSON.stringify(afterRetry.seen)}`);

    step = "返回 to the card of the project left";
    await focusOn(d, await find(d, ".kv-project-card .kv-card-title", "城南水厂"));
    await press(d, Key.ENTER);
    await find(d, "h1.kv-page-title", "城南水厂");
    await focusOn(d, await find(d, ".kv-page-header button[aria-label='返回']"));
    await press(d, Key.ENTER);
    // The list is read on arrival; then the card left has the focus, not the first one.
    await waitFor(async () => {
      const f = await focused(d);
      return f.tag === "A" && f.name === "城南水厂";
    }, 20000, "the title of 城南水厂's card");
    await shotBoth(d, "focus-projects-return");
    await focusOn(d, await find(d, ".kv-project-card .kv-card-title", "城北水厂"));

    step = "重试 of a failed next page of records";
    await press(d, Key.ENTER);
    await find(d, ".kv-table tbody tr");
    await admin("POST", "faults", { method: "GET", path: "/rest/v1/ops_records", contains: "offset=30", times: 1, status: 500, body: { message: "down" } });
    await d.executeScript("document.querySelector('.kv-records-sentinel').scrollIntoView()");
    const more = await find(d, ".kv-records-footer button", "加载失败，点击重试");
    await admin("POST", "faults", { method: "GET", path: "/rest/v1/ops_records", contains: "offset=30", times: 1, delay_ms: 1500 });
    await focusOn(d, more);
    await press(d, Key.ENTER);
    const afterMore = await focusWalk(d, "the first row of the page after 重试", (f) => f.record === "f031");
    assert.ok(afterMore.seen.some((f) => f.cls.includes("kv-records-footer")), JSON.stringify(afterMore.seen));

    step = "a save of a row on the second page";
    // The list is read again from its first page (30 rows, slowly): the saved row is not among
    // them, so the first row takes the focus; meanwhile it waits on the list's place, never on
    // the page nor on another control (Enter there would act).
    await press(d, Key.ARROW_DOWN, Key.ARROW_DOWN);
    await focusWalk(d, "row f033", (f) => f.record === "f033");
    await press(d, Key.ENTER);
    await find(d, ".kv-modal textarea");
    await waitFor(async () => d.executeScript(
      "return [...document.querySelectorAll('.kv-modal input')].some((i) => i.value === '一号泵站')"), 10000, "the unit filled in");
    await admin("DELETE", "log");
    await admin("POST", "faults", { method: "GET", path: "/rest/v1/ops_records", times: 1, delay_ms: 1500 });
    await look();
    await d.actions().keyDown(Key.CONTROL).sendKeys(Key.ENTER).keyUp(Key.CONTROL).perform();
    const afterSave = await focusWalk(d, "the first row after the save", (f) => f.record === "f001");
    assert.ok(!afterSave.seen.some((f) => ["返回", "批量导入", "+ 新建记录"].includes(f.name)), JSON.stringify(afterSave.seen));
    assert.ok(afterSave.seen.some((f) => f.cls.includes("kv-focus-holder")), `the list's place meanwhile: ${JSON.stringify(afterSave.seen)}`);
    assert.equal((await logged("PATCH", "/rest/v1/ops_records")).length, 1);
    await shotBoth(d, "focus-records-after-save");
    await press(d, Key.ARROW_DOWN);
    await focusWalk(d, "row f002", (f) => f.record === "f002");

    step = "批量导入 by keyboard";
    await d.executeScript("window.scrollTo(0, 0)");
    const batchButton = await find(d, ".kv-page-header button", "批量导入");
    await focusOn(d, batchButton);
    await press(d, Key.ENTER);
    await find(d, "h1.kv-page-title", "批量导入 — 城北水厂");
    await focusWalk(d, "the paste box on arrival", (f) => f.tag === "TEXTAREA");

    step = "the extraction by Ctrl+Enter";
    await admin("POST", "ai/script", { delay_ms: 1500, content: "```json\n" + JSON.stringify(EVENTS) + "\n```" });
    const paste = await find(d, "textarea");
    await pasteInto(d, paste, "张三：二号泵异响\n王五：加药间停电\n张三：报表导出失败");
    await look();
    await d.actions().keyDown(Key.CONTROL).sendKeys(Key.ENTER).keyUp(Key.CONTROL).perform();
    const extraction = await focusWalk(d, "the first card after the extraction",
      (f) => f.cls.includes("kv-batch-card") && f.name.includes("二号泵异响"));
    assert.ok(extraction.seen.some((f) => f.role === "status"), `the busy view meanwhile: ${JSON.stringify(extraction.seen)}`);
    assert.equal((await logged("POST", "/v1/chat/completions")).length, 1);

    step = "a card's 删除";
    const deleteButton = await find(d, "button[aria-label='删除 #2 加药间停电']");
    await focusOn(d, deleteButton);
    await press(d, Key.ENTER);
    await focusWalk(d, "the card in its place", (f) => f.cls.includes("kv-batch-card") && f.name.includes("报表导出失败"));
    await shotBoth(d, "focus-batch-cards");

    step = "批量导入 left by the rail and entered again";
    await click(d, ".kv-nav-icon-link", "项目");
    await click(d, ".kv-project-card .kv-card-title", "城北水厂");
    await click(d, ".kv-page-header button", "批量导入");
    await find(d, "span", "共 2 条记录");
    const kept = await d.executeScript(
      "return [...document.querySelectorAll('.kv-batch-card p')].map((p) => p.textContent)");
    assert.deepEqual(kept, ["二号泵异响", "报表导出失败"]);
    await click(d, "button", "查看原文");
    await find(d, ".kv-card", undefined);
    assert.match(await d.executeScript("return document.body.textContent"), /王五：加药间停电/);

    step = "an extraction left running";
    // Two cards, one after the other: the second 删除 slides into the place of the first, so a
    // person sees the change before pressing again.
    for (const n of [1, 2]) {
      void n;
      await click(d, ".kv-batch-card button", "删除");
      await look();
    }
    await find(d, "button", "开始批量分析");
    await admin("POST", "ai/script", { delay_ms: 2500, content: "```json\n" + JSON.stringify(EVENTS.slice(0, 1)) + "\n```" });
    await click(d, "button", "开始批量分析");
    await find(d, "[role=status]");
    await click(d, ".kv-nav-icon-link", "设置");
    await find(d, "h1.kv-page-title", "设置");
    await d.navigate().back();
    await find(d, "h1.kv-page-title", "批量导入 — 城北水厂");
    await find(d, "span", "共 1 条记录", 20000);

    step = "获取模型列表 and 连通性测试";
    await click(d, ".kv-nav-icon-link", "设置");
    for (const [label, reply] of [
      ["获取模型列表", { path: "/v1/models", delay_ms: 1500, models: ["kavro-small", "kavro-large"] }],
      ["连通性测试", { delay_ms: 1500, content: "pong" }],
    ]) {
      await admin("POST", "ai/script", reply);
      const button = await find(d, ".kv-settings-section button", label);
      await focusOn(d, button);
      await press(d, Key.ENTER);
      const walk = await focusWalk(d, `${label} back after its call`, (f) => f.name === label && !f.cls.includes("holder"));
      assert.ok(walk.seen.some((f) => f.tag === "FORM"), `${label}: the section meanwhile: ${JSON.stringify(walk.seen)}`);
    }

    step = "a nickname row's 删除";
    const nickDelete = await find(d, ".kv-nickname-row .kv-nickname-delete");
    await focusOn(d, nickDelete);
    const [first, second] = await d.executeScript(
      "return [...document.querySelectorAll('.kv-nickname-row')].slice(0, 2).map((r) => r.dataset.recordId)");
    await press(d, Key.ENTER);
    await gone(d, `.kv-nickname-row[data-record-id="${first}"]`);
    await focusWalk(d, "the next row's 删除", (f) => f.name.startsWith("删除 "));
    assert.equal(await d.executeScript("return document.activeElement.closest('.kv-nickname-row').dataset.recordId"), second);

    step = "Enter twice in 真实姓名";
    await admin("DELETE", "log");
    await admin("POST", "faults", { method: "POST", path: "/rest/v1/nickname_maps", times: 1, delay_ms: 1000 });
    const nick = await find(d, ".kv-nickname-input");
    await nick.sendKeys("老赵");
    const real = await find(d, ".kv-real-name-input");
    await real.sendKeys("赵强");
    await press(d, Key.ENTER, Key.ENTER);
    await waitFor(async () => (await d.executeScript(
      "return [...document.querySelectorAll('.kv-nickname-row-nickname')].some((e) => e.textContent === '老赵')")), 10000, "the new row");
    assert.equal((await logged("POST", "/rest/v1/nickname_maps")).length, 1);

    step = "手册管理 names the project of its list";
    const manualProject = await find(d, "select.kv-manual-project");
    await chooseOption(manualProject, "城北水厂");
    await click(d, ".kv-settings-section button", "加载列表");
    await find(d, ".kv-manual-list-for", "城北水厂 的手册：暂无");
    await d.executeScript("arguments[0].scrollIntoView({ block: 'center' })", manualProject);
    await shotBoth(d, "focus-manual-list-for");

    step = "上传手册 by keyboard";
    // The upload and the list read after it, slowly: the card holds the focus while they run,
    // then the new file field has it (上传手册 stays disabled until a file is chosen again).
    const manualFile = path.join(profile.dirs.root, "泵站手册.pdf");
    fs.writeFileSync(manualFile, "%PDF-1.4 泵站手册\n");
    await (await find(d, "input.kv-manual-file")).sendKeys(manualFile);
    await (await find(d, ".kv-manual-title-input")).sendKeys("泵站手册");
    await admin("POST", "faults", { method: "POST", path: "/api/getUploadUrl", times: 1, delay_ms: 1500 });
    await admin("POST", "faults", { method: "GET", path: "/rest/v1/manuals", times: 1, delay_ms: 1500 });
    const uploadButton = await find(d, ".kv-settings-section button", "上传手册");
    await waitFor(() => uploadButton.isEnabled(), 5000, "上传手册 enabled");
    await focusOn(d, uploadButton);
    await press(d, Key.ENTER);
    const uploaded = await focusWalk(d, "the new file field after the upload",
      async (f) => f.cls.includes("kv-manual-file") && (await d.executeScript(
        "return [...document.querySelectorAll('.kv-manual-row .kv-manual-title')].some((e) => e.textContent === '泵站手册')")));
    assert.ok(uploaded.seen.some((f) => f.cls.includes("kv-focus-holder")), `the card meanwhile: ${JSON.stringify(uploaded.seen)}`);
    await shotBoth(d, "focus-manual-uploaded");
    await chooseOption(manualProject, "选择项目");
    await gone(d, ".kv-manual-list-for");
    await d.executeScript("window.scrollTo(0, 0)");

    step = "退出登录 in the account section";
    const logout = await find(d, ".kv-settings-section button", "退出登录");
    await focusOn(d, logout);
    await press(d, Key.ENTER);
    await focusWalk(d, "the question's 取消", (f) => f.name === "取消");
    await shotBoth(d, "focus-account-question");
    await press(d, Key.ESCAPE);
    await gone(d, ".kv-account-confirm");
    await focusWalk(d, "退出登录 again", (f) => f.name === "退出登录");

    step = "the rail's user menu";
    // Shift+Tab from the page's first control reaches the avatar, the rail's last stop.
    await d.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
    await focusWalk(d, "the avatar by Shift+Tab", (f) => f.cls.includes("kv-nav-user-button"));
    await press(d, Key.ENTER);
    await focusWalk(d, "the menu's first item", (f) => f.role === "menuitem" && f.name === "退出登录");
    await press(d, Key.ESCAPE);
    await gone(d, ".kv-nav-user-menu");
    await focusWalk(d, "the avatar", (f) => f.cls.includes("kv-nav-user-button"));
    await press(d, Key.ENTER);
    await look();
    await press(d, Key.ENTER);
    await focusWalk(d, "the menu question's 取消", (f) => f.role === "menuitem" && f.name === "取消");
    await shotBoth(d, "focus-rail-question");
    await press(d, Key.ARROW_UP);
    await focusWalk(d, "确认退出", (f) => f.name === "确认退出");

    step = "signing out";
    await press(d, Key.ENTER);
    await find(d, ".kv-login-btn");
    await focusWalk(d, "使用飞书登录", (f) => f.name === "使用飞书登录");
    await shotBoth(d, "focus-login-after-sign-out");
  } catch (e) {
    await failureShot(d, "focus-ui", step);
    throw new Error(`${step}: ${e.message}\n--- program stderr ---\n${app.stderr()}`, { cause: e });
  } finally {
    await app.stop();
  }
});

// The update offer shown at start over the login screen: nothing had the focus when it opened,
// so closing it (稍后, Escape) gives the focus to the login screen's start, not to the page.
test("the update offer at start gives the focus to 使用飞书登录 when it closes", { skip: !backend && "no local backend", timeout: 120000 }, async () => {
  await admin("POST", "reset");
  const feed = "/storage/v1/object/public/kavro-updates/latest.json";
  const secretKey = process.env.KAVRO_TEST_UPDATER_SECKEY;
  assert.ok(secretKey, "the test build's update key (KAVRO_TEST_UPDATER_SECKEY) for the offer");
  // Only offered, never downloaded.
  const pkg = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "kavro-e2e-focus-pkg-")), "kavro");
  fs.writeFileSync(pkg, "kavro update for the focus suite\n");
  await admin("POST", "updates", { version: "9.9.0", notes: "", secret_key: secretKey, package_path: pkg });
  const profile = makeProfile("focus-update", { SUPABASE_URL: backend.http, KAVRO_TEST_UPDATE_FEED: backend.http + feed });
  const app = await launch({ profile });
  const d = app.driver;
  let step = "start";
  try {
    for (const close of ["稍后", "Escape"]) {
      step = `the offer closed by ${close}`;
      await waitForBridge(d);
      await find(d, ".kv-modal .kv-update-text", "检测到新版本 v9.9.0，是否立即下载更新？");
      await find(d, ".kv-login-btn");
      await focusWalk(d, "稍后 in the offer", (f) => f.name === "稍后");
      await press(d, close === "稍后" ? Key.ENTER : Key.ESCAPE);
      await gone(d, ".kv-modal");
      await focusWalk(d, "使用飞书登录 after the offer", (f) => f.name === "使用飞书登录");
      if (close === "稍后") {
        await shotBoth(d, "focus-login-after-update-offer");
        await d.navigate().refresh();
      }
    }
  } catch (e) {
    await failureShot(d, "focus-ui-update", step);
    throw new Error(`${step}: ${e.message}\n--- program stderr ---\n${app.stderr()}`, { cause: e });
  } finally {
    await app.stop();
    fs.rmSync(path.dirname(pkg), { recursive: true, force: true });
  }
});
