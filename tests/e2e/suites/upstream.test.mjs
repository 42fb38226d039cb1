// Hung and faulty upstreams against the real window: requests that never get an answer do
// not hold up a new command, and closing the window still ends the program; every injected
// fault on every route the commands use gives an error text (or, for a delay, the normal
// answer), never a hang, a crash or a success made of nothing.
import assert from "node:assert/strict";
import test from "node:test";

import { admin, backend, invokeJson, saveUser } from "../lib/backend.mjs";
import { launch, makeProfile, sleep, waitFor, waitForBridge } from "../lib/harness.mjs";

const HUNG = 100;

// Calls made from the page without waiting; their outcomes collect in window.__kavroOut.
async function fire(driver, name, calls) {
  await driver.executeScript(
    `const [name, calls] = arguments;
     window.__kavroOut = window.__kavroOut || {};
     const out = window.__kavroOut[name] = { settled: 0, ok: 0, errors: [], twice: 0 };
     for (const [cmd, args] of calls) {
       let done = false;
       window.__KAVRO__.invoke(cmd, args).then(
         () => { if (done) out.twice++; done = true; out.settled++; out.ok++; },
         (e) => { if (done) out.twice++; done = true; out.settled++; out.errors.push(String(e)); });
     }`, name, calls);
}
const outcome = (driver, name) => driver.executeScript("return window.__kavroOut[arguments[0]];", name);

function appEnv() {
  return {
    SUPABASE_URL: backend.http,
    KAVRO_TEST_UPLOAD_URL_FUNCTION_URL: `${backend.http}/api/getUploadUrl`,
    KAVRO_TEST_UPLOAD_URL_FUNCTION_KEY: backend.upload_key,
  };
}

test("100 hung requests: a new command still answers, and closing the window ends the program",
  { skip: !backend && "no local backend" }, async () => {
    await admin("POST", "reset");
    await admin("POST", "faults", { path: "/rest/v1/projects", hang: true });
    await admin("POST", "faults", { path: "/v1/models", hang: true });
    const profile = makeProfile("hung", appEnv());
    saveUser(profile);
    const app = await launch({ profile });
    let stopped = false;
    try {
      await waitForBridge(app.driver);
      const calls = [];
      for (let i = 0; i < HUNG; i++) {
        calls.push(i % 2 === 0 ? ["feishu_fetch_projects", {}] : ["fetch_ai_models", { endpoint: backend.http, apiKey: "sk-hung" }]);
      }
      await fire(app.driver, "hung", calls);
      await waitFor(async () => (await admin("GET", "log")).filter((e) => e.fault !== undefined).length >= HUNG,
        30000, "the hung requests to reach the backend");

      // New commands: on the backend's other routes, on the AI endpoint, and the shell's own.
      for (const [cmd, args] of [
        ["feishu_fetch_nickname_maps", {}],
        ["test_ai_connection", { endpoint: backend.http, apiKey: "sk-hung", model: "m" }],
        ["load_ai_config", {}],
        ["test_echo", { value: "still here" }],
      ]) {
        const r = await invokeJson(app.driver, cmd, args);
        assert.ok(r.ok, `${cmd} while ${HUNG} requests hang: ${r.error}`);
      }
      const hung = await outcome(app.driver, "hung");
      assert.equal(hung.settled, 0, "a hung request was answered");

      // Closing the window ends the program although 100 requests still wait.
      await app.driver.close().catch(() => {});
      await waitFor(() => app.exitCode() !== null, 20000, "the program to end after the window closed");
      assert.equal(app.exitCode(), 0);
      stopped = true;
    } finally {
      await app.stop();
      await admin("DELETE", "faults");
      if (!stopped) assert.fail("the program did not end");
    }
  });

test("every fault on every route gives its error text, and the program stays alive",
  { skip: !backend && "no local backend" }, async () => {
    await admin("POST", "reset");
    const profile = makeProfile("faults", appEnv());
    saveUser(profile);
    const app = await launch({ profile });
    const tried = {};
    try {
      await waitForBridge(app.driver);
      const call = (cmd, args) => invokeJson(app.driver, cmd, args);
      const project = await call("feishu_create_project", { name: "故障项目", description: "" });
      assert.ok(project.ok, project.error);
      const projectId = project.value.record_id;
      const unit = await call("feishu_create_unit", { projectId, name: "一号站", description: "" });
      assert.ok(unit.ok, unit.error);
      const saved = await call("feishu_save_conversation", { projectId, rawText: "张三：泵站异响" });
      assert.ok(saved.ok, saved.error);
      assert.ok((await call("save_ai_config", { endpoint: backend.http, apiKey: "sk-faults", model: "m" })).ok);

      // route (the request path the fault matches) → the commands that go there
      const routes = [
        ["/rest/v1/projects", "feishu_fetch_projects", {}],
        ["/rest/v1/projects", "feishu_create_project", { name: "新项目", description: "" }],
        ["/rest/v1/units", "feishu_fetch_units", { projectId }],
        ["/rest/v1/units", "feishu_create_unit", { projectId, name: "二号站", description: "" }],
        ["/rest/v1/ops_records", "feishu_fetch_ops_records", { projectId }],
        ["/rest/v1/ops_records", "feishu_fetch_ops_records_page", { projectId, statusFilter: "", offset: 0, limit: 10 }],
        ["/rest/v1/ops_records", "feishu_fetch_insight_records", { since: 0 }],
        ["/rest/v1/ops_records", "feishu_create_op_record", {
          projectId, unitId: unit.value.record_id, description: "d", handling: "h", status: "待回复", category: "操作",
          reporter: "张三", handler: "李四", submittedAt: 1765000000 }],
        ["/rest/v1/conversations", "feishu_fetch_conversation", { conversationId: saved.value.record_id ?? saved.value.id }],
        ["/rest/v1/conversations", "feishu_save_conversation", { projectId, rawText: "李四：已处理" }],
        ["/rest/v1/nickname_maps", "feishu_fetch_nickname_maps", {}],
        ["/rest/v1/nickname_maps", "feishu_save_nickname_map", { nickname: "老张", realName: "张三" }],
        ["/rest/v1/manuals", "fetch_manuals", { projectId }],
        ["/api/getUploadUrl", "upload_manual", { fileContent: "aGVsbG8=", fileName: "a.pdf", title: "a", projectId }],
        ["/blob/", "upload_manual", { fileContent: "aGVsbG8=", fileName: "b.pdf", title: "b", projectId }],
        ["/functions/v1/qa-proxy", "ask_question", { question: "泵站为什么异响？", projectId }],
        ["/v1/chat/completions", "test_ai_connection", { endpoint: backend.http, apiKey: "sk-faults", model: "m" }],
        ["/v1/chat/completions", "ai_extract_op_record", { projectId, rawText: "张三：二号泵异响" }, async () => {
          // After a delay the request goes on: the model's answer is a record.
          await admin("POST", "ai/script", { content: JSON.stringify({
            description: "二号泵异响", handling: "", status: "待回复", category: "操作", reporter: "张三",
            handler: "", unit_name: "一号站", submitted_at: "2026-12-01T09:30" }) });
        }],
        ["/v1/models", "fetch_ai_models", { endpoint: backend.http, apiKey: "sk-faults" }],
      ];
      const faults = [
        ["500", { status: 500, body: { message: "injected failure" } }],
        ["reset", { reset: true }],
        ["truncated body", { truncated: true }],
        ["malformed JSON", { malformed: true }],
        ["non-UTF-8 body", { non_utf8: true }],
        ["long delay", { delay_ms: 2500 }],
      ];
      for (const [route, cmd, args, beforeDelay] of routes) {
        for (const [fault, rule] of faults) {
          await admin("DELETE", "faults");
          if (fault === "long delay" && beforeDelay) await beforeDelay();
          // The upload-URL function is tried three times: the fault stays for every try.
          await admin("POST", "faults", { path: route, ...rule });
          const r = await call(cmd, args);
          const what = `${fault} on ${route} (${cmd})`;
          tried[route] = (tried[route] ?? 0) + 1;
          // The blob store's answer is its status alone: a 2xx with a bad body is a stored blob.
          const bodyOnly = ["truncated body", "malformed JSON", "non-UTF-8 body"].includes(fault);
          if (fault === "long delay" || (route === "/blob/" && bodyOnly)) {
            assert.ok(r.ok, `${what}: the answer after the delay: ${r.error}`);
            continue;
          }
          assert.equal(r.ok, false, `${what} was reported as success: ${JSON.stringify(r.value)}`);
          assert.equal(r.errorType, "string", `${what}: not an error text`);
          assert.ok(r.error.length > 0, `${what}: an empty error text`);
          assert.ok(!r.error.includes("\uFFFD") || fault === "non-UTF-8 body" || fault === "500",
            `${what}: replacement characters in ${r.error}`);
        }
      }
      await admin("DELETE", "faults");
      const alive = await call("test_echo", { value: "alive" });
      assert.deepEqual(alive, { ok: true, value: "alive" });
      assert.equal(app.exitCode(), null);
      const total = Object.values(tried).reduce((a, b) => a + b, 0);
      console.log(`faults tried: ${total} (${Object.entries(tried).map(([r, n]) => `${r} ${n}`).join(", ")})`);
    } finally {
      await admin("DELETE", "faults");
      await app.stop();
    }
  });
