// The screens as a person uses them, against the local backend: the program starts signed out,
// the login button opens the local authorisation page in the test browser, whose callback link
// reaches the program through a second instance; the projects page shows, a project is created
// through its dialog, a unit is added and renamed, the project is renamed; a project with op
// records is refused deletion, the empty one is deleted through the card menu and its
// confirmation, and the avatar menu signs out. Screenshots of the login screen
// and the projects page (1000 x 700 window) go to the artifacts folder.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import test from "node:test";

import { By, Key } from "selenium-webdriver";

import { WINDOW, launch, makeProfile, screenshot, stopAndRemoveProfile, waitFor, waitForBridge } from "../lib/harness.mjs";
import { IDENTIFIER, admin, backend, saveUser, sql } from "../lib/backend.mjs";
import { click, failureShot, find, gone, pngSize, recordToasts, settledScreenshot, toastsRecorded as toastsSeen, typeInto } from "../lib/page.mjs";
import { installTestBrowser, signInEnv } from "../lib/testbrowser.mjs";

const USER = {
  name: "端到端用户",
  en_name: "E2E User",
  avatar_url: "",
  open_id: "ou_e2e_screens",
  union_id: "on_e2e_screens",
  email: "screens@example.cn",
};

/** The project card whose title is `name`. */
async function card(driver, name) {
  return waitFor(
    async () => {
      for (const el of await driver.findElements(By.css(".kv-project-card"))) {
        const title = await el.findElements(By.css(".kv-card-title"));
        if (title.length && (await title[0].getText()).trim() === name) return el;
      }
      return null;
    },
    15000,
    `the card of "${name}"`,
  );
}

/** Opens a card's "⋯" menu (shown while the pointer is over the card) and picks `entry`. */
async function cardMenu(driver, name, entry) {
  const c = await card(driver, name);
  // Moved onto the card from somewhere else, so the page sees the pointer arrive.
  const trigger = await waitFor(async () => {
    await driver.actions().move({ x: 1, y: 1 }).move({ origin: c }).perform();
    const t = await c.findElement(By.css(".kv-project-card-menu-trigger"));
    return (await t.isDisplayed()) ? t : null;
  }, 10000, "the menu trigger");
  await trigger.click();
  await find(driver, ".kv-project-card-menu");
  if (entry) await click(driver, ".kv-project-card-menu > button", entry);
}

/** The titles of the project cards on the page, in order. */
async function cardTitles(driver) {
  return driver.executeScript(
    "return [...document.querySelectorAll('.kv-project-card .kv-card-title')].map((e) => e.textContent)",
  );
}

/** The unit names the units dialog lists, in order (rows not in rename mode). */
async function unitNames(driver) {
  return driver.executeScript(
    `return [...document.querySelectorAll('.kv-modal-body span')].map((e) => e.textContent);`,
  );
}

test("sign in, keep a project and its units, delete it, sign out", { skip: !backend && "no local backend", timeout: 120000 }, async () => {
  await admin("POST", "reset");
  await admin("POST", "oauth/user", USER);
  // No shader cache: the web process may outlive the program for a moment and write it.
  const profile = makeProfile("screens", { ...signInEnv(backend), MESA_SHADER_CACHE_DISABLE: "true" });
  const browser = installTestBrowser(profile);
  // The profile is removed here, once the program has ended: it may still write to its
  // folders while it shuts down after the driver session is gone.
  const app = await launch({ profile, keepProfile: true });
  const d = app.driver;
  let step = "start";
  try {
    await waitForBridge(d);

    // Signed out: the login card.
    step = "the login screen";
    await find(d, ".kv-login-page .kv-login-title", "凯沃", 20000);
    await find(d, ".kv-login-desc", "运维记录，从群聊到台账");
    await find(d, ".kv-login-version", "v0.1.0");
    const loginButton = await find(d, "button.kv-login-btn", "使用飞书登录");
    assert.equal(await loginButton.isEnabled(), true);
    const loginShot = await settledScreenshot(d, "screens-login");
    assert.deepEqual(pngSize(loginShot), WINDOW);

    // The button starts the sign-in in the browser; the link comes back through a second start.
    step = "signing in";
    await recordToasts(d);
    await loginButton.click();
    await find(d, ".kv-nav", undefined, 30000);
    // The welcome toast lasts 3 s, which a busy machine's polling can miss: the page records
    // every toast as it appears. A click closes it at once (it may have gone by itself).
    await waitFor(async () => (await toastsSeen(d)).includes("✓ 登录成功"), 20000, "the welcome toast");
    for (const welcome of await d.findElements(By.css(".kv-toast.kv-toast-success"))) await welcome.click().catch(() => {});
    await gone(d, ".kv-toast");
    const opened = browser.opened();
    assert.equal(opened.length, 1, browser.log());
    assert.ok(opened[0].startsWith(`${backend.http}/open-apis/authen/v1/authorize?`), opened[0]);
    assert.match(browser.links()[0], /^kavro:\/\/oauth-callback\?code=[^&]+&state=[A-Za-z0-9]{32}$/);
    assert.equal(browser.redirects().length, 1, browser.log());
    await waitFor(() => browser.handedOver() === 1, 15000, "the desktop to open the link");
    const users = await sql("select open_id, name from users");
    assert.deepEqual(users.map((u) => [u.open_id, u.name]), [[USER.open_id, USER.name]]);
    assert.ok(fs.existsSync(path.join(profile.dirs.data, IDENTIFIER, "feishu_user.json")));

    // The projects page, empty; the rail with 项目 active and the user's badge.
    step = "the empty projects page";
    await find(d, "h1.kv-page-title", "我的项目");
    await find(d, ".kv-nav-icon-link.kv-nav-icon-link-active", "项目");
    await find(d, ".kv-nav-avatar-fallback", "端");
    await find(d, ".kv-empty-state .kv-empty-text", "还没有项目，新建一个开始记录运维工作");

    // A project through the create dialog.
    step = "creating a project";
    // The display follows the page: the window repaints when a dialog opens and as the user
    // types (a window that stops repainting shows the same pixels throughout).
    const shown = async () => fs.readFileSync(await screenshot(d, "screens-repaint"));
    const beforeDialog = await shown();
    await click(d, ".kv-empty-state button.kv-btn-primary", "新建项目");
    await find(d, ".kv-modal .kv-modal-title", "新建项目");
    const withDialog = await shown();
    assert.ok(!withDialog.equals(beforeDialog), "the window shows the dialog");
    const createButton = await find(d, ".kv-modal-footer button.kv-btn-primary", "创建项目");
    assert.equal(await createButton.isEnabled(), false);
    await typeInto(await find(d, "#kv-project-name"), "  城北水厂  ");
    assert.ok(!(await shown()).equals(withDialog), "the window shows the typed name");
    await typeInto(await find(d, "#kv-project-description"), "泵站与加药间");
    assert.equal(await createButton.isEnabled(), true);
    // A first try fails with a long error body (a gateway's page): the error box scrolls with
    // the dialog's body, the two fields keep their height, and the second try creates it.
    const fieldHeights = () => d.executeScript(
      "return ['#kv-project-name', '#kv-project-description'].map((s) => document.querySelector(s).offsetHeight)");
    const heights = await fieldHeights();
    await admin("POST", "faults", { method: "POST", path: "/rest/v1/projects", times: 1, status: 502, body: "网关错误".repeat(400) });
    await createButton.click();
    assert.match(await (await find(d, ".kv-modal .kv-modal-error")).getText(), /^Supabase API 错误 502/);
    assert.deepEqual(await fieldHeights(), heights);
    await settledScreenshot(d, "screens-project-dialog-error");
    await createButton.click();
    await gone(d, ".kv-modal-overlay");
    const created = await card(d, "城北水厂");
    // The summary is clamped to two lines (a -webkit-box), which the driver's visible-text
    // reading does not see into: read the text itself.
    const cardText = (css) =>
      d.executeScript("return arguments[0].querySelector(arguments[1]).textContent", created, css);
    assert.equal(await cardText(".kv-project-card-summary"), "泵站与加药间");
    assert.equal(await cardText(".kv-project-card-meta"), "0 条记录 · 刚刚");
    await find(d, ".kv-page-header button.kv-btn-primary", "+ 新建项目");
    const projects = await sql("select id, name, description from projects");
    assert.deepEqual(projects.map((p) => [p.name, p.description]), [["城北水厂", "泵站与加药间"]]);
    const projectId = projects[0].id;
    assert.equal(await created.getAttribute("data-record-id"), projectId);

    // A unit added, then renamed, in the units dialog.
    step = "adding a unit";
    await cardMenu(d, "城北水厂", "编辑单位");
    await find(d, ".kv-modal .kv-modal-title", "编辑单位 — 城北水厂");
    await find(d, ".kv-modal-body div", "暂无关联单位");
    const newUnit = await find(d, ".kv-modal-body input[placeholder='新增单位名称']");
    const addButton = await find(d, ".kv-modal-body button.kv-btn-primary", "+ 新增");
    assert.equal(await addButton.isEnabled(), false);
    await typeInto(newUnit, " 一号泵站 ");
    await addButton.click();
    await waitFor(async () => JSON.stringify(await unitNames(d)) === JSON.stringify(["一号泵站"]), 15000,
      "the new unit in the list");
    assert.equal(await (await find(d, ".kv-modal-body input[placeholder='新增单位名称']")).getAttribute("value"), "");

    step = "renaming the unit";
    await click(d, ".kv-modal-body button", "编辑");
    const renameField = await find(d, ".kv-modal-body input:not([placeholder])");
    assert.equal(await renameField.getAttribute("value"), "一号泵站");
    await typeInto(renameField, "一号泵站（改造）");
    await click(d, ".kv-modal-body button.kv-btn-primary", "保存");
    await waitFor(async () => JSON.stringify(await unitNames(d)) === JSON.stringify(["一号泵站（改造）"]), 15000,
      "the renamed unit in the list");
    const units = await sql("select project_id, name, description from units");
    assert.deepEqual(units.map((u) => [u.project_id, u.name, u.description]), [[projectId, "一号泵站（改造）", ""]]);
    // A unit that cannot be added for a long error body: the list above the error stays in sight.
    await admin("POST", "faults", { method: "POST", path: "/rest/v1/units", times: 1, status: 502, body: "网关错误".repeat(400) });
    await typeInto(await find(d, ".kv-modal-body input[placeholder='新增单位名称']"), "二号泵站");
    await click(d, ".kv-modal-body button.kv-btn-primary", "+ 新增");
    assert.match(await (await find(d, ".kv-modal .kv-modal-error")).getText(), /^Supabase API 错误 502/);
    const listShown = await d.executeScript(
      `const row = [...document.querySelectorAll('.kv-modal-body span')].find((s) => s.textContent === '一号泵站（改造）').parentElement;
       return row.parentElement.getBoundingClientRect().height >= row.getBoundingClientRect().height;`);
    assert.equal(listShown, true);
    // The name typed for the refused unit is still there: the cross asks before dropping it.
    await click(d, ".kv-modal .kv-modal-close");
    await click(d, ".kv-modal-discard button", "放弃");
    await gone(d, ".kv-modal-overlay");

    // The project renamed through its card menu.
    step = "renaming the project";
    await cardMenu(d, "城北水厂", "重命名");
    await find(d, ".kv-modal .kv-modal-title", "编辑项目");
    const nameField = await find(d, "#kv-project-name");
    assert.equal(await nameField.getAttribute("value"), "城北水厂");
    await typeInto(nameField, "城北水厂二期");
    await click(d, ".kv-modal-footer button.kv-btn-primary", "保存");
    await gone(d, ".kv-modal-overlay");
    await card(d, "城北水厂二期");
    assert.deepEqual(await cardTitles(d), ["城北水厂二期"]);
    const renamed = await sql("select name, description from projects");
    assert.deepEqual(renamed.map((p) => [p.name, p.description]), [["城北水厂二期", "泵站与加药间"]]);

    // A project with an op record, made in the backend; the page shows it when it is visited
    // again through the rail.
    step = "a project with an op record";
    await sql(`with p as (insert into projects (name, description, created_at)
                          values ('南区泵站', '旧描述', now() - interval '3 days') returning id)
               insert into ops_records (project_id, description, submitted_at)
               select id, '二号泵异响', now() - interval '2 hours' from p returning project_id`);
    await click(d, ".kv-nav-icon-link", "洞察");
    await find(d, ".kv-nav-icon-link.kv-nav-icon-link-active", "洞察");
    await click(d, ".kv-nav-icon-link", "项目");
    const busy = await card(d, "南区泵站");
    assert.deepEqual(await cardTitles(d), ["城北水厂二期", "南区泵站"]);
    const busyText = (css) =>
      d.executeScript("return arguments[0].querySelector(arguments[1]).textContent", busy, css);
    assert.equal(await busyText(".kv-project-card-summary"), "二号泵异响");
    assert.equal(await busyText(".kv-project-card-meta"), "1 条记录 · 2 小时前");

    step = "the projects page screenshot";
    await d.actions().move({ x: 500, y: 650 }).perform();
    const projectsShot = await settledScreenshot(d, "screens-projects");
    assert.deepEqual(pngSize(projectsShot), WINDOW);

    // A project with op records is not deleted: a toast, no request, the menu stays.
    step = "refusing to delete a project with records";
    await recordToasts(d);
    await cardMenu(d, "南区泵站", "删除");
    await waitFor(async () => (await toastsSeen(d)).includes("✕ 该项目下存在运维记录，无法删除"), 20000, "the refusal toast");
    assert.equal((await d.findElements(By.css(".kv-project-card-menu-confirm"))).length, 0);
    await find(d, ".kv-project-card-menu > button", "删除");
    for (const refusal of await d.findElements(By.css(".kv-toast.kv-toast-error"))) await refusal.click().catch(() => {});
    await gone(d, ".kv-toast");

    // Deleting the project without op records through the menu's confirmation; its unit goes too.
    step = "deleting the project";
    await cardMenu(d, "城北水厂二期", "删除");
    await find(d, ".kv-project-card-menu-confirm div", "删除项目及其单位？");
    await click(d, ".kv-project-card-menu-confirm button", "取消");
    await gone(d, ".kv-project-card-menu-confirm");
    await click(d, ".kv-project-card-menu > button", "删除");
    await click(d, ".kv-project-card-menu-confirm button", "确认");
    await waitFor(async () => JSON.stringify(await cardTitles(d)) === JSON.stringify(["南区泵站"]), 15000,
      "the list without the deleted project");
    assert.deepEqual((await sql("select name from projects")).map((p) => p.name), ["南区泵站"]);
    assert.deepEqual(await sql("select id from units"), []);

    // Signing out through the avatar menu: back to the login screen, the saved user forgotten.
    step = "signing out";
    await click(d, ".kv-nav-user");
    await find(d, ".kv-nav-user-menu .kv-nav-user-menu-name", USER.name);
    await click(d, ".kv-nav-user-menu button.kv-nav-user-menu-item", "退出登录");
    // The menu asks first, as the account settings do.
    await click(d, ".kv-nav-user-menu button", "确认退出");
    const again = await find(d, "button.kv-login-btn", "使用飞书登录");
    assert.equal(await again.isEnabled(), true);
    await gone(d, ".kv-nav");
    assert.equal(fs.existsSync(path.join(profile.dirs.data, IDENTIFIER, "feishu_user.json")), false);
  } catch (e) {
    await failureShot(d, "screens", step);
    throw new Error(`${step}: ${e.message}\n--- program stderr ---\n${app.stderr()}\n--- browser ---\n${browser.log()}`,
      { cause: e });
  } finally {
    await stopAndRemoveProfile(app, profile);
  }
});

/** The rectangle of the first shown element matching `css`, in page pixels. */
async function rect(driver, css) {
  return driver.executeScript(
    `const e = document.querySelector(arguments[0]);
     if (!e) return null;
     const r = e.getBoundingClientRect();
     return { x: r.x, y: r.y, width: r.width, height: r.height, bottom: r.bottom,
              scrollHeight: e.scrollHeight, clientHeight: e.clientHeight };`,
    css,
  );
}

/** What has the keyboard focus: its tag, class and text. */
async function focused(driver) {
  return driver.executeScript(
    "const e = document.activeElement; return { tag: e.tagName, cls: e.className, text: e.textContent, href: e.getAttribute('href') };",
  );
}

// The faults a new user ran into, in the real window: a login start without any browser, a
// long error on the login card, the keyboard on the projects page, a double click on "+ 新增",
// a drag out of a dialog's field, and a dialog taller than the window.
test("the login card without a browser and with a long error", { skip: !backend && "no local backend", timeout: 120000 }, async () => {
  await admin("POST", "reset");
  // No handler for http links: the profile's data folders hold none, and the system's are not read.
  const profile = makeProfile("nobrowser", { ...signInEnv(backend) });
  const empty = path.join(profile.dirs.root, "no-handlers");
  fs.mkdirSync(empty);
  profile.env.XDG_DATA_DIRS = empty;
  profile.env.GSETTINGS_SCHEMA_DIR = "/usr/share/glib-2.0/schemas";
  const app = await launch({ profile });
  const d = app.driver;
  try {
    await waitForBridge(d);
    assert.equal(await d.executeScript("return document.documentElement.lang"), "zh-CN");
    const button = await find(d, "button.kv-login-btn", "使用飞书登录", 20000);
    await button.click();
    // The start fails with the opener's text; the button is usable again.
    const box = await find(d, ".kv-login-error", undefined, 20000);
    assert.match(await box.getText(), /^cannot open .*\/open-apis\/authen\/v1\/authorize: /);
    assert.doesNotMatch(await box.getText(), /state=/);
    const again = await find(d, "button.kv-login-btn", "使用飞书登录");
    assert.equal(await again.isEnabled(), true);
    assert.equal((await d.findElements(By.css(".kv-login-cancel"))).length, 0);

    // A 3,000-character error (a callback link without its values): the fixed sizes hold, the
    // error strip scrolls and stays clear of the version label.
    const link = "kavro://oauth-callback?x=" + "长".repeat(3000);
    await d.executeScript(
      "window.__KAVRO__.invoke('plugin:event|emit', { event: 'deep-link://new-url', payload: [arguments[0]] });",
      link,
    );
    await waitFor(async () => (await box.getText()).startsWith("回调参数缺失: kavro://"), 15000, "the long error");
    const btn = await rect(d, "button.kv-login-btn");
    assert.deepEqual([btn.width, btn.height], [260, 44]);
    const icon = await rect(d, ".kv-login-icon");
    assert.deepEqual([icon.width, icon.height], [64, 64]);
    const inner = await rect(d, ".kv-login-inner");
    assert.equal(inner.height, 480);
    const error = await rect(d, ".kv-login-error");
    const version = await rect(d, ".kv-login-version");
    assert.ok(error.bottom <= version.y, `the error (bottom ${error.bottom}) runs over the version line (${version.y})`);
    assert.ok(error.scrollHeight > error.clientHeight, "the error strip scrolls");
    const text = await rect(d, ".kv-login-error > span");
    assert.ok(text.y >= error.y, "the start of the error text is out of reach above the strip");
    await settledScreenshot(d, "screens-login-long-error");
  } catch (e) {
    await screenshot(d, "screens-failed-login-long-error").catch(() => {});
    throw new Error(`${e.message}\n--- program stderr ---\n${app.stderr()}`, { cause: e });
  } finally {
    await app.stop();
  }
});

test("the projects page by keyboard, the units dialog and dialogs under the pointer", { skip: !backend && "no local backend", timeout: 180000 }, async () => {
  await admin("POST", "reset");
  const profile = makeProfile("keyboard", signInEnv(backend));
  saveUser(profile);
  await sql(`insert into projects (name, description, created_at) values
               ('甲水厂', '', now() - interval '2 days'), ('乙泵站', '', now() - interval '1 day'),
               ('丙管网', '', now())`);
  const ids = Object.fromEntries((await sql("select id, name from projects")).map((p) => [p.name, p.id]));
  const app = await launch({ profile });
  const d = app.driver;
  let step = "start";
  try {
    await waitForBridge(d);
    await card(d, "甲水厂");
    const names = await cardTitles(d);
    assert.equal(names.length, 3);

    // Tab goes through every card (its title link, then its "⋯" button) and the new-project card.
    step = "tabbing through the cards";
    await d.executeScript("document.activeElement && document.activeElement.blur(); window.scrollTo(0, 0);");
    const reached = [];
    for (let i = 0; i < 30; i++) {
      await d.actions().sendKeys(Key.TAB).perform();
      const f = await focused(d);
      reached.push(f);
      if (f.cls.includes("kv-project-card-new")) break;
    }
    const links = reached.filter((f) => f.cls.includes("kv-project-card-link")).map((f) => f.text);
    assert.deepEqual(links, names);
    const triggers = reached.filter((f) => f.cls.includes("kv-project-card-menu-trigger"));
    assert.equal(triggers.length, 3);
    assert.ok(reached.at(-1).cls.includes("kv-project-card-new"), JSON.stringify(reached));
    // A focused "⋯" shows itself, with a focus ring.
    await d.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
    const readTrigger = () => d.executeScript(
      `const e = document.activeElement; const s = getComputedStyle(e);
       return { cls: e.className, opacity: s.opacity, outline: s.outlineStyle, name: e.getAttribute('aria-label') };`);
    // It fades in (a short transition).
    const trigger = await waitFor(async () => {
      const t = await readTrigger();
      return t.opacity === "1" || !t.cls.includes("kv-project-card-menu-trigger") ? t : null;
    }, 5000, "the focused menu button to show");
    assert.ok(trigger.cls.includes("kv-project-card-menu-trigger"), trigger.cls);
    assert.equal(trigger.outline, "solid");
    assert.equal(trigger.name, `项目操作：${names[2]}`);
    await settledScreenshot(d, "screens-keyboard-focus");

    // Enter on a card's link opens its records.
    step = "opening a card with Enter";
    await d.executeScript("document.activeElement.blur(); window.scrollTo(0, 0);");
    for (let i = 0; i < 15; i++) {
      await d.actions().sendKeys(Key.TAB).perform();
      const f = await focused(d);
      if (f.cls.includes("kv-project-card-link")) break;
    }
    assert.equal((await focused(d)).text, names[0]);
    await d.actions().sendKeys(Key.ENTER).perform();
    await waitFor(async () => (await d.getCurrentUrl()) === `kavro-app://localhost/project/${ids[names[0]]}`, 10000,
      "the records route");
    await d.navigate().back();
    await card(d, "甲水厂");

    // A double click on "+ 新增" adds one unit.
    step = "a double click on + 新增";
    await cardMenu(d, "甲水厂", "编辑单位");
    const field = await find(d, ".kv-modal-body input[placeholder='新增单位名称']");
    await typeInto(field, "一号泵站");
    const add = await find(d, ".kv-modal-body button.kv-btn-primary", "+ 新增");
    const unitPosts = async () => (await admin("GET", "log")).filter((e) => e.method === "POST" && e.path.startsWith("/rest/v1/units")).length;
    const postsBefore = await unitPosts();
    const unitLists = async () => (await admin("GET", "log")).filter((e) => e.method === "GET" && e.path.startsWith("/rest/v1/units")).length;
    await d.actions().doubleClick(add).perform();
    await waitFor(async () => JSON.stringify(await unitNames(d)) === JSON.stringify(["一号泵站"]), 15000,
      "the new unit in the list");
    // Both clicks were dispatched in the page when the actions ended; a call through the bridge
    // after them reached the backend: a second create the double click had started was sent
    // to the program before it.
    const listsBefore = await unitLists();
    const marker = await d.executeAsyncScript(
      "const [id, done] = arguments; window.__KAVRO__.invoke('feishu_fetch_units', { projectId: id }).then((l) => done(l.length), (e) => done(String(e)));",
      ids["甲水厂"]);
    assert.equal(marker, 1);
    assert.ok(await unitLists() > listsBefore, "the later unit list request at the backend");
    assert.equal(await unitPosts(), postsBefore + 1, "one create request");
    assert.deepEqual((await sql("select name from units")).map((u) => u.name), ["一号泵站"]);
    assert.equal(await d.findElements(By.css(".kv-modal-error")).then((l) => l.length), 0);
    await click(d, ".kv-modal .kv-modal-close");
    await gone(d, ".kv-modal-overlay");

    // Selecting text by a drag from the field to outside the box keeps the dialog and the text.
    step = "a drag out of the dialog";
    await click(d, ".kv-page-header button.kv-btn-primary", "+ 新建项目");
    const nameField = await find(d, "#kv-project-name");
    await typeInto(nameField, "拖动选中的文字");
    await d.executeScript("window.__kavroUps = 0; window.addEventListener('mouseup', () => window.__kavroUps++, true);");
    await d.actions().move({ origin: nameField }).press().move({ x: 20, y: 20 }).release().perform();
    // The release reached the page, and what its events changed has been drawn.
    await waitFor(() => d.executeScript("return window.__kavroUps > 0"), 10000, "the release in the page");
    await d.executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => setTimeout(done, 0));");
    await find(d, ".kv-modal .kv-modal-title", "新建项目");
    assert.equal(await (await find(d, "#kv-project-name")).getAttribute("value"), "拖动选中的文字");
    // A plain click on the overlay closes it, once the question about the typed name is answered.
    await d.actions().move({ x: 20, y: 20 }).click().perform();
    await click(d, ".kv-modal-discard button", "放弃");
    await gone(d, ".kv-modal-overlay");

    // A dialog taller than the window (a refusal with a long text in the units dialog): its
    // header stays in view and its body scrolls.
    step = "a dialog taller than the window";
    await admin("POST", "faults", { method: "POST", path: "/rest/v1/units", status: 500, body: "拒绝".repeat(1500), times: 1 });
    await cardMenu(d, "乙泵站", "编辑单位");
    await typeInto(await find(d, ".kv-modal-body input[placeholder='新增单位名称']"), "二号泵站");
    await click(d, ".kv-modal-body button.kv-btn-primary", "+ 新增");
    await find(d, ".kv-modal-error");
    const view = await d.executeScript("return innerHeight");
    const box = await rect(d, ".kv-modal");
    const close = await rect(d, ".kv-modal-close");
    const body = await rect(d, ".kv-modal-body");
    assert.ok(box.y >= 0 && box.bottom <= view, `the dialog (${box.y}..${box.bottom}) leaves the window (${view})`);
    assert.ok(close.y >= 0 && close.bottom <= view, "the close button is off screen");
    assert.ok(body.scrollHeight > body.clientHeight, "the body scrolls");
    await settledScreenshot(d, "screens-tall-dialog");
    await click(d, ".kv-modal .kv-modal-close");
    await click(d, ".kv-modal-discard button", "放弃");
    await gone(d, ".kv-modal-overlay");
  } catch (e) {
    await screenshot(d, `screens-failed-${step.replace(/\W+/g, "-")}`).catch(() => {});
    throw new Error(`${step}: ${e.message}\n--- program stderr ---\n${app.stderr()}`, { cause: e });
  } finally {
    await app.stop();
  }
});
