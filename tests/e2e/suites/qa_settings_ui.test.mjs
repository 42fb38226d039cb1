// The question and settings screens as a person uses them, in the real window against the
// local backend. Questions: a project chosen, a question typed with surrounding blanks, the
// busy label, the answer as it came and its sources grouped with their relevance; a failing
// question function's {"error":"boom"} shown as "boom" with its quotes. Settings: the AI
// settings with the build's default endpoint, a model chosen from the scripted endpoint's
// list, saved (the file's bytes checked) and tested; a nickname added, replaced and deleted;
// manuals uploaded through the real file field (a file with bytes and an empty one) and
// listed; a sign-out that fails keeps its confirmation and says why. Screenshots of both screens (1000 x 700 window) go to the artifacts folder.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import test from "node:test";

import { By } from "selenium-webdriver";

import { WINDOW, launch, makeProfile, stopAndRemoveProfile, waitFor, waitForBridge } from "../lib/harness.mjs";
import { IDENTIFIER, admin, backend, saveUser, sql } from "../lib/backend.mjs";
import { chooseOption, click, failureShot, find, gone, pasteInto, pngSize, settledScreenshot, typeInto } from "../lib/page.mjs";

/** The scripted question function's requests since the log was last cleared. */
async function logged(prefix) {
  return (await admin("GET", "log")).filter((e) => e.path.startsWith(prefix));
}

function header(entry, name) {
  return entry.headers.find(([k]) => k.toLowerCase() === name)?.[1];
}

/** The groups of the answer view: heading, then the first line and content of each source. */
async function sourceGroups(driver) {
  return driver.executeScript(
    `return [...document.querySelectorAll('.kv-qa-source-group')].map((g) => [
       g.firstElementChild.textContent,
       [...g.querySelectorAll('.kv-qa-source')].map((s) => [
         s.querySelector('.kv-qa-source-title').textContent,
         s.querySelector('.kv-qa-source-content').textContent,
       ]),
     ]);`,
  );
}

/** The texts of the `cells` of each element matching `rows`, in page order. */
async function rowTexts(driver, rows, cells) {
  return driver.executeScript(
    `const [rows, cells] = arguments;
     return [...document.querySelectorAll(rows)].map((r) => cells.map((c) => r.querySelector(c).textContent));`,
    rows,
    cells,
  );
}

const nicknameRows = (driver) =>
  rowTexts(driver, ".kv-nickname-row", [".kv-nickname-row-nickname", ".kv-nickname-row-real-name"]);
const manualRows = (driver) => rowTexts(driver, ".kv-manual-row", [".kv-manual-title", ".kv-manual-status"]);

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

/** Long texts wrap or end in an ellipsis: the page never grows wider than the window. */
async function assertNoSidewaysScroll(driver, what) {
  const [scroll, client] = await driver.executeScript(
    "return [document.documentElement.scrollWidth, document.documentElement.clientWidth]");
  assert.ok(scroll <= client, `${what}: the page is ${scroll} px wide in a ${client} px window`);
}

/** The width and height of the first element matching `css`. */
async function boxOf(driver, css) {
  return driver.executeScript(
    "const r = document.querySelector(arguments[0]).getBoundingClientRect(); return { width: r.width, height: r.height };",
    css,
  );
}

const LONG_PROJECT = "城西片区二期供水管网改造工程".repeat(12);

async function blob(filePath) {
  const r = await fetch(`${backend.http}/__admin/blob?path=${encodeURIComponent(filePath)}`);
  assert.equal(r.status, 200, `blob ${filePath}`);
  return Buffer.from(await r.arrayBuffer());
}

test("questions and settings in the real window", { skip: !backend && "no local backend", timeout: 180000 }, async () => {
  await admin("POST", "reset");
  const profile = makeProfile("qa-settings", {
    SUPABASE_URL: backend.http,
    KAVRO_TEST_UPLOAD_URL_FUNCTION_URL: `${backend.http}/api/getUploadUrl`,
    KAVRO_TEST_UPLOAD_URL_FUNCTION_KEY: backend.upload_key,
    MESA_SHADER_CACHE_DISABLE: "true",
  });
  saveUser(profile);
  const [pump, plant] = await sql(
    `insert into projects (name, description) values ('城北泵站', ''), ('南区水厂', ''), (%s, '') returning id, name`,
    [LONG_PROJECT],
  );
  const app = await launch({ profile, keepProfile: true });
  const d = app.driver;
  let step = "start";
  try {
    await waitForBridge(d);
    await find(d, ".kv-nav", undefined, 20000);

    // ---- the question screen
    step = "the question screen";
    await click(d, ".kv-nav-icon-link", "问答");
    await find(d, "h1.kv-page-title", "问答");
    const ask = await find(d, ".kv-card > button.kv-btn-primary", "提问");
    assert.equal(await ask.isEnabled(), false);
    const projectSelect = await find(d, "#kv-qa-project");
    await waitFor(async () => (await projectSelect.findElements(By.css("option"))).length === 4, 15000,
      "the project list");
    await chooseOption(projectSelect, "南区水厂");
    const question = await find(d, "#kv-qa-question");
    await typeInto(question, "   ");
    assert.equal(await ask.isEnabled(), false, "a question of blanks cannot be asked");
    await typeInto(question, "  二号泵  异响怎么处理？  ");
    assert.equal(await ask.isEnabled(), true);

    step = "asking a question";
    const answer = "先停泵检查轴承。\n  若仍异响，更换叶轮。";
    await admin("POST", "qa/script", {
      delay_ms: 1500,
      answer,
      sources: [
        { source_type: "conversation_raw", content: "张三：二号泵又响了", metadata: null },
        { source_type: "manual", content: "第 3 章   轴承检修", metadata: { title: "泵站手册" }, similarity: 0.125 },
        { source_type: "ops_record", content: "二号泵异响，已更换轴承", metadata: { record_id: "r1" }, similarity: 0.7 },
        { source_type: "manual", content: "附录", similarity: 1 },
      ],
    });
    await admin("DELETE", "log");
    await ask.click();
    await find(d, ".kv-card > button.kv-btn-primary", "回答中…");
    const pre = await find(d, "pre.kv-qa-answer", undefined, 20000);
    assert.equal(await d.executeScript("return arguments[0].textContent", pre), answer);
    assert.deepEqual(await sourceGroups(d), [
      ["📖 参考手册", [["泵站手册 — 相关度 13%", "第 3 章   轴承检修"], ["手册 — 相关度 100%", "附录"]]],
      ["📋 参考历史记录", [["相关度 70%", "二号泵异响，已更换轴承"]]],
      ["💬 原始会话", [["相关度 0%", "张三：二号泵又响了"]]],
    ]);
    await find(d, ".kv-card > button.kv-btn-primary", "提问");
    const [qaCall] = await logged("/functions/v1/qa-proxy");
    assert.deepEqual(JSON.parse(qaCall.body), { question: "二号泵  异响怎么处理？", project_id: plant.id });
    assert.equal(header(qaCall, "authorization"), `Bearer ${backend.key}`);
    // the question box keeps what was typed
    assert.equal(await question.getAttribute("value"), "  二号泵  异响怎么处理？  ");

    step = "the question screen screenshot";
    await d.actions().move({ x: 500, y: 650 }).perform();
    const qaShot = await settledScreenshot(d, "qa-settings-qa");
    assert.deepEqual(pngSize(qaShot), WINDOW);
    await d.executeScript("window.scrollTo(0, document.body.scrollHeight)");
    const sourcesShot = await settledScreenshot(d, "qa-settings-qa-sources");
    assert.deepEqual(pngSize(sourcesShot), WINDOW);
    await d.executeScript("window.scrollTo(0, 0)");

    step = "a failing question function";
    await admin("POST", "qa/script", { error: "boom" });
    await ask.click();
    const error = await find(d, ".kv-card .kv-modal-error", '"boom"', 20000);
    assert.ok(error);
    assert.equal((await d.findElements(By.css("pre.kv-qa-answer"))).length, 0);

    step = "another project clears the answer";
    // a cited passage of one unbroken run wraps inside its box
    await admin("POST", "qa/script", {
      answer: "城北的回答",
      sources: [{ source_type: "manual", content: `https://docs.invalid/${"z".repeat(600)}`,
                  metadata: { title: "T".repeat(300) }, similarity: 0.5 }],
    });
    await ask.click();
    await find(d, "pre.kv-qa-answer", "城北的回答", 20000);
    await assertNoSidewaysScroll(d, "an answer with a long source");
    await chooseOption(projectSelect, "城北泵站");
    await gone(d, "pre.kv-qa-answer");
    await chooseOption(projectSelect, LONG_PROJECT);
    await assertNoSidewaysScroll(d, "a long project name chosen");
    await chooseOption(projectSelect, "城北泵站");

    // ---- the settings screen
    step = "the settings screen";
    await click(d, ".kv-nav-icon-link", "设置");
    await find(d, "h1.kv-page-title", "设置");
    await find(d, ".kv-settings-user-name", "端到端");
    await find(d, ".kv-settings-user-en-name", "E2E");
    await find(d, ".kv-settings-section .kv-nav-avatar-fallback", "端");

    step = "the AI settings without a settings file";
    const endpoint = await find(d, "#kv-ai-endpoint");
    const key = await find(d, "#kv-ai-key");
    const model = await find(d, "#kv-ai-model");
    const defaults = await d.executeAsyncScript(
      "const done = arguments[0]; window.__KAVRO__.invoke('load_ai_config', {}).then(done, done);",
    );
    assert.equal(await endpoint.getAttribute("value"), defaults.endpoint);
    assert.equal(await endpoint.getAttribute("placeholder"), defaults.endpoint);
    assert.equal(await key.getAttribute("value"), "");
    assert.equal(await key.getAttribute("type"), "password");
    assert.equal(await model.isEnabled(), false);
    assert.equal(await model.getAttribute("value"), "deepseek-chat");
    const listModels = await find(d, ".kv-settings-section button", "获取模型列表");
    const testButton = await find(d, ".kv-settings-section button", "连通性测试");
    assert.equal(await listModels.isEnabled(), false);
    assert.equal(await testButton.isEnabled(), false);

    step = "choosing a model from the endpoint's list";
    await pasteInto(d, endpoint, `  ${backend.http}  `);
    await typeInto(key, "sk-e2e");
    await admin("POST", "ai/script", { path: "/v1/models", models: ["kavro-small", "kavro-large"] });
    await admin("DELETE", "log");
    await listModels.click();
    await waitFor(async () => model.isEnabled(), 15000, "the model list");
    assert.equal(await model.getAttribute("value"), "kavro-small");
    await chooseOption(model, "kavro-large");
    const [modelsCall] = await logged("/v1/models");
    assert.equal(header(modelsCall, "authorization"), "Bearer sk-e2e");

    step = "saving the AI settings";
    await click(d, ".kv-settings-section button", "保存配置");
    await find(d, ".kv-ai-save-message", "保存成功");
    const file = fs.readFileSync(path.join(profile.dirs.data, IDENTIFIER, "ai_config.json"), "utf8");
    const escaped = backend.http.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");
    assert.match(file, new RegExp(
      `^\\{\\n  "endpoint": "${escaped}",\\n  "api_key": "kvsealed:v1:[A-Za-z0-9+/]+=*",\\n  "model": "kavro-large"\\n\\}$`));
    assert.ok(!file.includes("sk-e2e"), "the key is not kept in the clear");

    step = "testing the connection";
    await admin("DELETE", "log");
    await testButton.click();
    const result = await find(d, ".kv-ai-test-result", "连接成功: OK", 20000);
    assert.match(await result.getAttribute("style"), /var\(--kv-success\)/);
    const [chat] = await logged("/v1/chat/completions");
    assert.deepEqual(JSON.parse(chat.body), {
      max_tokens: 10, messages: [{ content: "连通性测试：回复OK即可", role: "user" }], model: "kavro-large",
    });

    step = "a long connection error";
    await pasteInto(d, endpoint, `http://127.0.0.1:1/${"p".repeat(300)}`);
    await testButton.click();
    await find(d, '.kv-ai-test-result[data-ok="false"]', undefined, 20000);
    await assertNoSidewaysScroll(d, "a long connection error");
    // the save message beside it keeps its one line
    assert.ok((await boxOf(d, ".kv-ai-save-message")).height < 30, "保存成功 on one line");
    await pasteInto(d, endpoint, backend.http);

    step = "adding a nickname";
    const nickField = await find(d, ".kv-nickname-input");
    const nameField = await find(d, ".kv-real-name-input");
    const add = await find(d, ".kv-settings-section button", "添加");
    await find(d, ".kv-settings-section div", "暂无映射，添加后 AI 提取时会自动将昵称转换为真实姓名。");
    await typeInto(nickField, "  老王 ");
    await typeInto(nameField, " 王建国 ");
    await add.click();
    await waitFor(async () => same(await nicknameRows(d), [["老王", "王建国"]]), 15000, "the new nickname row");
    assert.equal(await nickField.getAttribute("value"), "");
    assert.equal(await nameField.getAttribute("value"), "");
    await typeInto(nickField, "阿明");
    await typeInto(nameField, "李明");
    await add.click();
    await waitFor(async () => same(await nicknameRows(d), [["阿明", "李明"], ["老王", "王建国"]]), 15000,
      "the second nickname in its place by the Chinese collation (阿 a before 老 lao)");

    step = "replacing a nickname";
    await typeInto(nickField, "老王");
    await typeInto(nameField, "王二");
    await add.click();
    await waitFor(async () => same(await nicknameRows(d), [["阿明", "李明"], ["老王", "王二"]]), 15000,
      "the replaced nickname");
    const stored = await sql("select nickname, real_name from nickname_maps order by nickname");
    assert.deepEqual(stored.map((r) => `${r.nickname}=${r.real_name}`).sort(), ["老王=王二", "阿明=李明"].sort());

    step = "deleting a nickname";
    const laoWang = await waitFor(async () => {
      for (const row of await d.findElements(By.css(".kv-nickname-row"))) {
        if ((await row.findElement(By.css(".kv-nickname-row-nickname")).getText()) === "老王") return row;
      }
      return null;
    }, 5000, "the row of 老王");
    await laoWang.findElement(By.css("button.kv-nickname-delete")).click();
    await waitFor(async () => same(await nicknameRows(d), [["阿明", "李明"]]), 15000, "the row to go");
    assert.deepEqual((await sql("select nickname from nickname_maps")).map((r) => r.nickname), ["阿明"]);

    step = "a long nickname";
    await pasteInto(d, nickField, "昵".repeat(300));
    await pasteInto(d, nameField, "名".repeat(600));
    await add.click();
    await waitFor(async () => (await nicknameRows(d)).length === 2, 15000, "the long nickname row");
    await assertNoSidewaysScroll(d, "a long nickname");
    const fullName = await d.executeScript(
      `return [...document.querySelectorAll(".kv-nickname-row-real-name")].map((e) => e.getBoundingClientRect().width);`);
    assert.ok(Math.min(...fullName) > 200, `the full names keep their room: ${fullName}`);

    step = "the manual list";
    const manualProject = await find(d, ".kv-manual-project");
    const loadList = await find(d, ".kv-settings-section button", "加载列表");
    assert.equal(await loadList.isEnabled(), false);
    await chooseOption(manualProject, "城北泵站");
    await loadList.click();
    await find(d, ".kv-settings-section button", "加载列表");
    assert.deepEqual(await manualRows(d), []);

    step = "uploading a manual through the file field";
    const upload = await find(d, ".kv-settings-section button", "上传手册");
    assert.equal(await upload.isEnabled(), false);
    const bytes = Buffer.concat([Buffer.from("%PDF-1.4 泵站手册\n"), Buffer.from([0, 255, 128, 10])]);
    const manualFile = path.join(profile.dirs.root, "泵站 手册.pdf");
    fs.writeFileSync(manualFile, bytes);
    await (await find(d, "input.kv-manual-file")).sendKeys(manualFile);
    await typeInto(await find(d, ".kv-manual-title-input"), "  泵站手册 ");
    await waitFor(async () => upload.isEnabled(), 5000, "the upload button");
    await admin("DELETE", "log");
    await upload.click();
    await waitFor(async () => same(await manualRows(d), [["泵站手册", "pending"]]), 30000, "the uploaded manual");
    assert.equal(await (await find(d, ".kv-manual-title-input")).getAttribute("value"), "");
    assert.equal(await (await find(d, "input.kv-manual-file")).getAttribute("value"), "");
    assert.equal(await (await find(d, ".kv-settings-section button", "上传手册")).isEnabled(), false);
    assert.equal((await d.findElements(By.css(".kv-settings-section .kv-modal-error"))).length, 0);
    const [urlCall] = await logged("/api/getUploadUrl");
    assert.deepEqual(JSON.parse(urlCall.body), { fileName: "泵站 手册.pdf" });
    const rows = await sql(`select title, status, file_path from manuals where project_id = '${pump.id}'`);
    assert.deepEqual(rows.map((r) => [r.title, r.status]), [["泵站手册", "pending"]]);
    assert.deepEqual(await blob(rows[0].file_path), bytes);

    step = "uploading an empty file";
    const emptyFile = path.join(profile.dirs.root, "空白");
    fs.writeFileSync(emptyFile, "");
    await (await find(d, "input.kv-manual-file")).sendKeys(emptyFile);
    await typeInto(await find(d, ".kv-manual-title-input"), "空白手册");
    const uploadAgain = await find(d, ".kv-settings-section button", "上传手册");
    await waitFor(async () => uploadAgain.isEnabled(), 5000, "the upload button");
    await uploadAgain.click();
    await waitFor(async () => (await manualRows(d)).length === 2, 30000, "the empty manual in the list");
    assert.equal((await d.findElements(By.css(".kv-settings-section .kv-modal-error"))).length, 0);
    const empty = await sql(`select file_path from manuals where title = '空白手册'`);
    assert.equal(empty.length, 1);
    assert.equal((await blob(empty[0].file_path)).length, 0);

    step = "long manual texts";
    await sql(`insert into manuals (project_id, title, file_path, status, error_message) values (%s, %s, 'x', 'failed', %s)`,
      [pump.id, "泵站运行维护手册".repeat(40), "切块失败".repeat(120)]);
    await click(d, ".kv-settings-section button", "加载列表");
    await waitFor(async () => (await manualRows(d)).length === 3, 15000, "the manual with long texts");
    const titles = await d.executeScript(
      `return [...document.querySelectorAll(".kv-manual-title")].map((e) => e.getBoundingClientRect().width);`);
    assert.ok(Math.min(...titles) > 200, `the titles keep their room: ${titles}`);
    await chooseOption(manualProject, LONG_PROJECT);
    await assertNoSidewaysScroll(d, "long manual texts and a long project name");

    step = "the settings screen screenshots";
    await d.executeScript("window.scrollTo(0, 0)");
    await d.actions().move({ x: 500, y: 650 }).perform();
    const topShot = await settledScreenshot(d, "qa-settings-settings-top");
    assert.deepEqual(pngSize(topShot), WINDOW);
    await d.executeScript("window.scrollTo(0, document.body.scrollHeight)");
    const bottomShot = await settledScreenshot(d, "qa-settings-settings-bottom");
    assert.deepEqual(pngSize(bottomShot), WINDOW);

    step = "the sign-out confirmation";
    await d.executeScript("window.scrollTo(0, 0)");
    await click(d, ".kv-settings-section button", "退出登录");
    await find(d, ".kv-settings-section span", "退出后需重新授权");
    await click(d, ".kv-settings-section button", "取消");
    await gone(d, ".kv-settings-section span", "退出后需重新授权");
    // A saved user that cannot be removed (a folder stands in its place): still signed in,
    // the confirmation stays and says why.
    step = "a failed sign-out";
    const userFile = path.join(profile.dirs.data, IDENTIFIER, "feishu_user.json");
    fs.rmSync(userFile);
    fs.mkdirSync(userFile);
    await click(d, ".kv-settings-section button", "退出登录");
    await click(d, ".kv-settings-section button", "确认退出");
    const refusal = await find(d, ".kv-settings-section .kv-modal-error");
    assert.match(await refusal.getText(), /^清除用户信息失败: /);
    await find(d, ".kv-settings-section span", "退出后需重新授权");
    await find(d, ".kv-nav");

    step = "signing out";
    fs.rmdirSync(userFile);
    await click(d, ".kv-settings-section button", "确认退出");
    await find(d, "button.kv-login-btn", "使用飞书登录");
    assert.equal(fs.existsSync(userFile), false);
    assert.equal((await d.findElements(By.css(".kv-toast"))).length, 0);
  } catch (e) {
    await failureShot(d, "qa-settings", step);
    throw new Error(`${step}: ${e.message}\n--- program stderr ---\n${app.stderr()}`, { cause: e });
  } finally {
    await stopAndRemoveProfile(app, profile);
  }
});
