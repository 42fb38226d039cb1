// The batch import as a person uses it, against the local backend and its scripted AI endpoint:
// from the project's record list to "批量导入", a pasted transcript with three events becomes
// three cards; one is saved in the editor, then "保存全部" saves the rest: the transcript is
// stored once and every record is linked to it; the one card whose record call fails is
// reported and stays, and a second press saves it alone. The rows are read back from the
// database. Screenshots of the cards, the editor on a card and the failure (1000 x 700).
import assert from "node:assert/strict";
import test from "node:test";

import { By, Key } from "selenium-webdriver";

import { admin, backend, invokeJson, saveUser, sql } from "../lib/backend.mjs";
import { WINDOW, launch, makeProfile, screenshot, waitFor, waitForBridge } from "../lib/harness.mjs";
import { click, find, pngSize, settledScreenshot, typeInto } from "../lib/page.mjs";

const TRANSCRIPT = [
  "张三：城北水厂二号泵异响，麻烦看一下",
  "李四：已更换轴承，恢复正常",
  "王五：城南泵站加药间停电了",
  "李四：在处理，电工已到场",
  "张三：城北水厂报表导出失败",
].join("\n");

const EVENTS = [
  {
    description: "二号泵异响", handling: "已更换轴承", status: "已完成", category: "操作",
    reporter: "张三", handler: "李四", unit_name: "城北水厂", submitted_at: "2026-12-01T09:30",
  },
  {
    description: "加药间停电", handling: "电工已到场", status: "处理中", category: "网络",
    reporter: "王五", handler: "李四", unit_name: " 城南泵站 ", submitted_at: "2026-12-02T14:05:00+08:00",
  },
  {
    description: "报表导出失败", handling: "", status: "待回复", category: "数据",
    reporter: "张三", handler: "", unit_name: "城北水厂", submitted_at: "",
  },
];

/**
 * Pastes `text` into a field as the clipboard does: the whole text lands in one input event
 * (typing would send each line break as a key of its own).
 */
async function pasteInto(driver, el, text) {
  await el.click();
  await driver.executeScript(
    `const [el, text] = arguments;
     const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), "value").set;
     setter.call(el, text);
     el.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertFromPaste", data: text }));`,
    el,
    text,
  );
  await waitFor(async () => (await el.getAttribute("value")) === text, 5000, "the pasted text");
}

/** The descriptions of the cards on the page, in order, with their numbers. */
async function shownCards(driver) {
  return driver.executeScript(
    `return [...document.querySelectorAll('.kv-batch-card')].map((c) =>
       c.querySelector('span').textContent + ' ' + c.querySelector('p').textContent);`,
  );
}

/** The message lines of the card view: the first line (top bar) and the error box below. */
async function messageLines(driver) {
  return driver.executeScript(
    `const first = [...document.querySelectorAll('button.kv-btn-accent')][0]?.previousElementSibling;
     const box = document.querySelector('.kv-modal-error');
     return { first: first && first.tagName === 'SPAN' ? first.textContent : null,
              colour: first ? getComputedStyle(first).color : null,
              rest: box ? box.textContent.split('\\n') : [] };`,
  );
}

test("a batch of three events saved with one conversation, the failing card retried alone", { skip: !backend && "no local backend", timeout: 180000 }, async () => {
  await admin("POST", "reset");
  const profile = makeProfile("batch-ui", { SUPABASE_URL: backend.http });
  saveUser(profile);
  const app = await launch({ profile });
  const d = app.driver;
  let step = "start";
  try {
    await waitForBridge(d);
    const call = async (cmd, args) => {
      const r = await invokeJson(d, cmd, args);
      assert.ok(r.ok, `${cmd}: ${r.error}`);
      return r.value;
    };
    await call("save_ai_config", { endpoint: backend.http, apiKey: "sk-batch", model: "deepseek-chat" });
    const project = await call("feishu_create_project", { name: "批量项目", description: "" });
    const north = await call("feishu_create_unit", { projectId: project.record_id, name: "城北水厂", description: "" });
    const south = await call("feishu_create_unit", { projectId: project.record_id, name: "城南泵站", description: "" });
    await admin("POST", "ai/script", { content: "```json\n" + JSON.stringify(EVENTS) + "\n```" });
    // The third record call fails once: the first two pass, the next one answers 500.
    await admin("POST", "faults", [
      { method: "POST", path: "/rest/v1/ops_records", times: 2 },
      { method: "POST", path: "/rest/v1/ops_records", times: 1, status: 500, body: { message: "磁盘已满" } },
    ]);
    await admin("DELETE", "log");

    step = "open the batch import";
    await d.navigate().refresh();
    await waitForBridge(d);
    await click(d, ".kv-project-card .kv-card-title", "批量项目");
    await click(d, ".kv-page-header button", "批量导入");
    await find(d, "h1.kv-page-title", "批量导入 — 批量项目");

    step = "extract";
    const paste = await find(d, "textarea[placeholder='将包含多个运维事件的微信聊天记录粘贴到这里...']");
    await pasteInto(d, paste, TRANSCRIPT);
    await click(d, "button.kv-btn-primary", "开始批量分析");
    await find(d, "span", "共 3 条记录", 30000);
    assert.deepEqual(await shownCards(d), ["#1 二号泵异响", "#2 加药间停电", "#3 报表导出失败"]);
    const firstCard = await find(d, ".kv-batch-card");
    const details = await firstCard.getText();
    assert.match(details, /时间: 2026-12-01 09:30/);
    assert.match(details, /单位: 城北水厂/);
    const shot = await settledScreenshot(d, "batch-cards");
    assert.deepEqual(pngSize(shot), WINDOW);

    step = "open a card from the keyboard";
    // Tab reaches each card (after its "删除" the next card); Enter on the third opens it.
    await d.executeScript("document.activeElement && document.activeElement.blur(); window.scrollTo(0, 0);");
    let focusedCard = null;
    for (let i = 0; i < 30 && !focusedCard; i++) {
      await d.actions().sendKeys(Key.TAB).perform();
      focusedCard = await d.executeScript(
        `const e = document.activeElement;
         return e.classList.contains('kv-batch-card') && e.textContent.includes('报表导出失败')
           ? { outline: getComputedStyle(e).outlineStyle } : null;`);
    }
    assert.ok(focusedCard, "Tab never reached the third card");
    assert.equal(focusedCard.outline, "solid");
    await settledScreenshot(d, "batch-keyboard-focus");
    await d.actions().sendKeys(Key.ENTER).perform();

    step = "save a card in the editor";
    await find(d, ".kv-modal .kv-modal-title", "新建记录");
    await settledScreenshot(d, "batch-editor");
    await click(d, ".kv-modal-footer button.kv-btn-primary", "保存");
    await waitFor(async () => (await d.findElements(By.css(".kv-modal-overlay"))).length === 0, 30000, "the editor to close");
    assert.deepEqual(await shownCards(d), ["#1 二号泵异响", "#2 加药间停电"]);

    step = "save all";
    await click(d, "button.kv-btn-accent", "保存全部 2 条");
    await find(d, "span", "保存完成：成功 1 条，失败 1 条", 30000);
    const lines = await messageLines(d);
    assert.equal(lines.first, "保存完成：成功 1 条，失败 1 条");
    assert.equal(lines.colour, "rgb(216, 90, 48)"); // coral
    assert.equal(lines.rest.length, 1);
    assert.match(lines.rest[0], /^#1 Supabase API 错误 500 Internal Server Error: .*磁盘已满/);
    assert.deepEqual(await shownCards(d), ["#1 加药间停电"]);
    await find(d, "button.kv-btn-accent", "保存全部 1 条");
    await settledScreenshot(d, "batch-failure");

    const conversations = await sql("select id, project_id, raw_text, created_by from conversations");
    assert.equal(conversations.length, 1);
    assert.deepEqual(
      { ...conversations[0], id: undefined },
      { id: undefined, project_id: project.record_id, raw_text: TRANSCRIPT, created_by: "端到端" },
    );
    const conversationId = conversations[0].id;
    const saved = () =>
      sql(`select description, handling, status, category, reporter, handler, unit_id::text as unit_id,
                  extract(epoch from submitted_at)::bigint as submitted_at, conversation_id::text as conversation_id
             from ops_records order by created_at, id`);
    let rows = await saved();
    assert.deepEqual(rows.map((r) => [r.description, r.unit_id, r.conversation_id]), [
      ["报表导出失败", north.record_id, String(conversationId)],
      ["二号泵异响", north.record_id, String(conversationId)],
    ]);
    // The editor filled the empty handler with the signed-in user's name.
    assert.equal(rows[0].handler, "端到端");
    rows = rows.slice(1);
    // 09:30 in the program's zone (Europe/Berlin, UTC+1 in December).
    assert.equal(Number(rows[0].submitted_at), Date.UTC(2026, 11, 1, 8, 30) / 1000);
    assert.equal(rows[0].status, "已完成");
    assert.equal(rows[0].handler, "李四");

    step = "retry the failure";
    await click(d, "button.kv-btn-accent", "保存全部 1 条");
    await waitFor(
      async () => (await d.executeScript("return location.pathname")) === `/project/${project.record_id}`,
      30000,
      "the record list",
    );
    rows = await saved();
    assert.equal(rows.length, 3);
    const retried = rows.find((r) => r.description === "加药间停电");
    assert.deepEqual(
      [retried.unit_id, retried.conversation_id, retried.status, retried.category],
      [south.record_id, String(conversationId), "处理中", "网络"],
    );
    assert.equal(Number(retried.submitted_at), Date.UTC(2026, 11, 2, 6, 5) / 1000);
    assert.equal((await sql("select count(*)::int as n from conversations"))[0].n, 1);
    assert.equal((await sql("select count(*)::int as n from units"))[0].n, 2);

    // What reached the backend: one transcript, four record calls (one refused), no unit created.
    // The editor's record call came first.
    const log = await admin("GET", "log");
    const posts = (table) => log.filter((e) => e.method === "POST" && e.path.startsWith(`/rest/v1/${table}`));
    assert.equal(posts("conversations").length, 1);
    assert.deepEqual(posts("ops_records").map((e) => e.status), [201, 201, 500, 201]);
    assert.equal(posts("units").length, 0);
    const bodies = posts("ops_records").map((e) => JSON.parse(e.body));
    assert.deepEqual(bodies.map((b) => b.description), ["报表导出失败", "二号泵异响", "加药间停电", "加药间停电"]);
  } catch (e) {
    await screenshot(d, `batch-ui-failed-${step.replace(/\W+/g, "-")}`).catch(() => {});
    throw e;
  } finally {
    await app.stop();
  }
});

test("the batch page keeps nothing of a failed extraction but its text and error", { skip: !backend && "no local backend", timeout: 120000 }, async () => {
  await admin("POST", "reset");
  const profile = makeProfile("batch-ui-fail", { SUPABASE_URL: backend.http });
  saveUser(profile);
  const app = await launch({ profile });
  const d = app.driver;
  try {
    await waitForBridge(d);
    const r = await invokeJson(d, "save_ai_config", { endpoint: backend.http, apiKey: "sk-batch", model: "m" });
    assert.ok(r.ok);
    const project = (await invokeJson(d, "feishu_create_project", { name: "空项目", description: "" })).value;
    await admin("POST", "ai/script", { content: "这不是 JSON" });
    await d.navigate().refresh();
    await waitForBridge(d);
    await click(d, ".kv-project-card .kv-card-title", "空项目");
    await click(d, ".kv-page-header button", "批量导入");
    await typeInto(await find(d, "textarea"), "甲：没有事件");
    await click(d, "button.kv-btn-primary", "开始批量分析");
    const box = await find(d, ".kv-modal-error", undefined, 30000);
    assert.match(await box.getText(), /^AI 返回格式异常: .*\(原始内容: 这不是 JSON\)$/);
    // The paste view is drawn again after the busy view, with the text as typed.
    assert.equal(await (await find(d, "textarea")).getAttribute("value"), "甲：没有事件");
    assert.equal((await d.findElements(By.css(".kv-batch-card"))).length, 0);
    assert.equal(await d.executeScript("return location.pathname"), `/project/${project.record_id}/batch`);

    // A link or token without a break in the transcript and the event wraps inside its card.
    const token = "https://monitor.example.cn/d/" + "A1b2C3d4E5".repeat(20);
    await admin("POST", "ai/script", { content: JSON.stringify([{
      description: `看板打不开 ${token}`, handling: token, status: "处理中", category: "网络",
      reporter: "administrator_on_duty_team", handler: "", unit_name: "", submitted_at: "" }]) });
    await pasteInto(d, await find(d, "textarea"), `甲：${token}`);
    await click(d, "button.kv-btn-primary", "开始批量分析");
    await find(d, ".kv-batch-card", undefined, 30000);
    await click(d, "button", "查看原文");
    await find(d, ".kv-card div", "原始对话");
    const overflowing = await d.executeScript(
      `return [document.documentElement, ...document.querySelectorAll('.kv-card, .kv-card > div')]
         .filter((el) => el.scrollWidth > el.clientWidth).map((el) => el.className || el.tagName)`);
    assert.deepEqual(overflowing, []);
    await settledScreenshot(d, "batch-long-token");
  } finally {
    await app.stop();
  }
});

test("a double-click or Enter twice on a card's 删除 removes that card only", { skip: !backend && "no local backend", timeout: 120000 }, async () => {
  await admin("POST", "reset");
  const profile = makeProfile("batch-ui-double", { SUPABASE_URL: backend.http });
  saveUser(profile);
  const app = await launch({ profile });
  const d = app.driver;
  let step = "start";
  try {
    await waitForBridge(d);
    const r = await invokeJson(d, "save_ai_config", { endpoint: backend.http, apiKey: "sk-batch", model: "m" });
    assert.ok(r.ok);
    await invokeJson(d, "feishu_create_project", { name: "删卡项目", description: "" });
    const five = [...EVENTS, ...EVENTS.slice(0, 2).map((e) => ({ ...e, description: `${e.description}（复报）` }))];
    await admin("POST", "ai/script", { content: JSON.stringify(five) });
    await d.navigate().refresh();
    await waitForBridge(d);
    await click(d, ".kv-project-card .kv-card-title", "删卡项目");
    await click(d, ".kv-page-header button", "批量导入");
    await pasteInto(d, await find(d, "textarea"), TRANSCRIPT);
    await click(d, "button.kv-btn-primary", "开始批量分析");
    await find(d, "span", "共 5 条记录", 30000);

    step = "a double-click on #1's 删除";
    const first = await find(d, ".kv-batch-card button");
    // Two presses 120 ms apart where the pointer is: the second comes down on #2's 删除, which
    // moved into the place of #1's.
    await d.actions().move({ origin: first }).press().release().pause(120).press().release().perform();
    await find(d, "span", "共 4 条记录", 5000);
    await new Promise((r) => setTimeout(r, 800));
    assert.deepEqual(await shownCards(d), ["#1 加药间停电", "#2 报表导出失败", "#3 二号泵异响（复报）", "#4 加药间停电（复报）"]);
    await settledScreenshot(d, "batch-double-click-delete");

    step = "Enter twice on #1's 删除";
    // (The focus goes to the card that takes the removed one's place.)
    await d.executeScript("document.querySelector('.kv-batch-card button').focus()");
    await new Promise((r) => setTimeout(r, 600));
    await d.actions().sendKeys(Key.ENTER).pause(150).sendKeys(Key.ENTER).perform();
    await find(d, "span", "共 3 条记录", 5000);
    await new Promise((r) => setTimeout(r, 800));
    assert.deepEqual(await shownCards(d), ["#1 报表导出失败", "#2 二号泵异响（复报）", "#3 加药间停电（复报）"]);
    assert.equal((await d.findElements(By.css(".kv-modal"))).length, 0, "the second Enter opened the card in the place");
    // The focus went to the card now first: an Enter once the user has seen it opens that card
    // (the second of the two had done nothing).
    await d.actions().sendKeys(Key.ENTER).perform();
    await find(d, ".kv-modal .kv-modal-title", "新建记录", 5000);
    assert.equal(await d.executeScript("return document.getElementById('kv-record-description').value"), "报表导出失败");
  } catch (e) {
    throw new Error(`${step}: ${e.message}`, { cause: e });
  } finally {
    await app.stop();
  }
});
