// Record commands through the real window's bridge, against the local backend: a project, a
// unit and an op record created, then paged back.
import assert from "node:assert/strict";
import test from "node:test";

import { admin, backend, invokeJson as invoke, saveUser } from "../lib/backend.mjs";
import { launch, makeProfile, waitForBridge } from "../lib/harness.mjs";
import { commandArgs, recordKeys } from "../lib/nativeTypes.mjs";

const OPS_KEYS = recordKeys("OpsRecord");

test("projects, units and op records through the bridge", { skip: !backend && "no local backend" }, async () => {
  await admin("POST", "reset");
  const profile = makeProfile("records", { SUPABASE_URL: backend.http });
  saveUser(profile);
  const app = await launch({ profile });
  try {
    await waitForBridge(app.driver);
    const call = async (cmd, args) => {
      const r = await invoke(app.driver, cmd, args);
      assert.ok(r.ok, `${cmd}: ${r.error}`);
      return r.value;
    };

    const user = await call("feishu_get_saved_user", {});
    assert.equal(user?.open_id, "ou_e2e");

    const project = await call("feishu_create_project", { name: " 端到端项目 ", description: " 说明 " });
    assert.deepEqual(Object.keys(project),
      ["record_id", "name", "description", "last_record_summary", "record_count", "last_updated"]);
    assert.equal(project.name, "端到端项目");
    assert.equal(project.description, "说明");
    assert.equal(project.record_count, 0);

    const dup = await invoke(app.driver, "feishu_create_project", { name: "端到端项目", description: "" });
    assert.deepEqual([dup.ok, dup.error, dup.errorType], [false, "项目名称已存在", "string"]);

    const unit = await call("feishu_create_unit", { projectId: project.record_id, name: "单位甲", description: "" });
    assert.deepEqual(await call("feishu_fetch_units", { projectId: project.record_id }), [unit]);

    // Every text input of the write empty, then the ones this suite is about.
    const empty = commandArgs().feishu_create_op_record.filter(([, optional]) => !optional).map(([key]) => [key, ""]);
    const base = {
      ...Object.fromEntries(empty),
      projectId: project.record_id, unitId: unit.record_id, handling: "", status: "待回复",
      category: "操作", reporter: "甲", handler: "乙",
    };
    const created = [];
    for (let i = 0; i < 3; i++) {
      created.push(await call("feishu_create_op_record",
        { ...base, description: `故障 ${i}`, submittedAt: 1704164645 + i * 60 }));
    }
    assert.deepEqual(Object.keys(created[0]), OPS_KEYS);
    assert.equal(created[0].submitted_at, 1704164645);

    // Newest first, two a page, then the rest.
    const first = await call("feishu_fetch_ops_records_page",
      { projectId: project.record_id, statusFilter: "pending", offset: 0, limit: 2 });
    assert.deepEqual(Object.keys(first), ["records", "has_more"]);
    assert.deepEqual(first.records.map((r) => r.description), ["故障 2", "故障 1"]);
    assert.equal(first.has_more, true);
    const second = await call("feishu_fetch_ops_records_page",
      { projectId: project.record_id, statusFilter: "pending", offset: 2, limit: 2 });
    assert.deepEqual(second.records.map((r) => r.record_id), [created[0].record_id]);
    assert.equal(second.has_more, false);
    const done = await call("feishu_fetch_ops_records_page",
      { projectId: project.record_id, statusFilter: "done", offset: 0, limit: 30 });
    assert.deepEqual(done, { records: [], has_more: false });

    const projects = await call("feishu_fetch_projects", {});
    assert.equal(projects.length, 1);
    assert.equal(projects[0].record_count, 3);
    assert.equal(projects[0].last_record_summary, "故障 2");
    assert.equal(projects[0].last_updated, 1704164645 + 120);

    const refused = await invoke(app.driver, "feishu_delete_project", { recordId: project.record_id });
    assert.equal(refused.error, "该项目下存在运维记录，无法删除");
  } finally {
    await app.stop();
  }
});
