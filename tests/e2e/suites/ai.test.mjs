// AI assistance through the real window's bridge, against the local backend: the settings
// saved and read back, a record extracted from a chat transcript by the scripted model and
// normalised, and a manual uploaded into the blob store and listed.
import assert from "node:assert/strict";
import test from "node:test";

import { admin, backend, invokeJson as invoke, saveUser } from "../lib/backend.mjs";
import { launch, makeProfile, waitForBridge } from "../lib/harness.mjs";

const EXTRACTED_KEYS = [
  "description", "handling", "status", "category", "reporter", "handler", "unit_name", "submitted_at",
];

test("AI settings, extraction and a manual upload through the bridge", { skip: !backend && "no local backend" }, async () => {
  await admin("POST", "reset");
  const profile = makeProfile("ai", {
    SUPABASE_URL: backend.http,
    KAVRO_TEST_UPLOAD_URL_FUNCTION_URL: `${backend.http}/api/getUploadUrl`,
    KAVRO_TEST_UPLOAD_URL_FUNCTION_KEY: backend.upload_key,
  });
  saveUser(profile);
  const app = await launch({ profile });
  try {
    await waitForBridge(app.driver);
    const call = async (cmd, args) => {
      const r = await invoke(app.driver, cmd, args);
      assert.ok(r.ok, `${cmd}: ${r.error}`);
      return r.value;
    };

    // Settings: saved as typed, read back in their key order.
    assert.equal(await call("save_ai_config", { endpoint: `${backend.http}/`, apiKey: "sk-e2e", model: "deepseek-chat" }), null);
    const config = await call("load_ai_config", {});
    assert.deepEqual(Object.keys(config), ["endpoint", "api_key", "model"]);
    assert.equal(config.api_key, "sk-e2e");

    const project = await call("feishu_create_project", { name: "AI 项目", description: "" });
    await call("feishu_create_unit", { projectId: project.record_id, name: "城北水厂", description: "" });

    // One record: the model answers in a fence with a status and a category outside the lists.
    const reply = {
      description: "二号泵异响", handling: "已更换轴承", status: "完成了", category: "缺陷",
      reporter: "张三", handler: "李四", unit_name: "城北水厂", submitted_at: "2026-12-01T09:30",
    };
    await admin("POST", "ai/script", { content: "```json\n" + JSON.stringify(reply) + "\n```" });
    const record = await call("ai_extract_op_record", { projectId: project.record_id, rawText: "张三：二号泵有异响\n李四：已更换轴承" });
    assert.deepEqual(Object.keys(record), EXTRACTED_KEYS);
    assert.equal(record.description, "二号泵异响");
    assert.equal(record.status, "待回复");
    assert.equal(record.category, "操作");
    assert.equal(record.unit_name, "城北水厂");

    // The model got the settings' key and the unit names as reference.
    const log = await admin("GET", "log");
    const chat = log.filter((e) => e.path.startsWith("/v1/chat/completions")).pop();
    assert.ok(chat, "no chat request reached the endpoint");
    const auth = chat.headers.find(([k]) => k.toLowerCase() === "authorization");
    assert.equal(auth?.[1], "Bearer sk-e2e");
    assert.match(JSON.parse(chat.body).messages[0].content, /城北水厂/);

    // A manual: the decoded bytes land in the blob store, the row is listed.
    const bytes = Buffer.from("手册内容 manual bytes \u0000\u00ff", "utf8");
    const uploaded = await call("upload_manual", {
      fileContent: bytes.toString("base64"), fileName: "泵站手册.pdf", title: "泵站手册", projectId: project.record_id,
    });
    assert.equal(uploaded, "上传成功");
    const manuals = await call("fetch_manuals", { projectId: project.record_id });
    assert.equal(manuals.length, 1);
    assert.equal(manuals[0].title, "泵站手册");
    assert.equal(manuals[0].status, "pending");
    const blob = await fetch(`${backend.http}/__admin/blob?path=${encodeURIComponent(manuals[0].file_path)}`);
    assert.equal(blob.status, 200);
    assert.deepEqual(Buffer.from(await blob.arrayBuffer()), bytes);
  } finally {
    await app.stop();
  }
});
