import type { AiExtractedRecord, FeishuUserInfo, InsightRecord, OpsRecord, ProjectSummary } from "../bridge";
import { EMPTY_OPS_RECORD } from "../bridge/nativeTypes";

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

/** One event as the extraction commands give it. */
export function makeExtracted(over: Partial<AiExtractedRecord> = {}): AiExtractedRecord {
  return {
    description: "二号泵异响",
    handling: "更换轴承",
    status: "已完成",
    category: "操作",
    reporter: "张三",
    handler: "李四",
    unit_name: "城北水厂",
    submitted_at: "2026-12-01T09:30",
    ...over,
  };
}

/** An op record of project p1: pending, without unit, time or transcript. */
export function makeOpsRecord(over: Partial<OpsRecord> = {}): OpsRecord {
  return { ...EMPTY_OPS_RECORD, record_id: "r1", project_id: "p1", status: "待回复", ...over };
}
