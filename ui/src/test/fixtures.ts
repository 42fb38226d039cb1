import type { FeishuUserInfo, InsightRecord, ProjectSummary } from "../bridge";

export function makeUser(over: Partial<FeishuUserInfo> = {}): FeishuUserInfo {
  return {
    name: "张三",
    en_name: "San Zhang",
    avatar_url: "",
    open_id: "ou_1",
    union_id: "on_1",
    email: null,
    access_token: null,
    ...over,
  };
}

export function makeProject(over: Partial<ProjectSummary> = {}): ProjectSummary {
  return {
    record_id: "p1",
    name: "项目一",
    description: "",
    last_record_summary: "",
    record_count: 0,
    last_updated: 0,
    ...over,
  };
}

/** An insight row of project p1, pending and untimed. */
export function makeInsightRecord(over: Partial<InsightRecord> = {}): InsightRecord {
  return {
    project_id: "p1",
    unit_id: "",
    status: "待回复",
    category: "操作",
    handler: "",
    submitted_at: 0,
    created_at: 0,
    ...over,
  };
}
