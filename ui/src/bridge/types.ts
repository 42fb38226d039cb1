// Records that cross the bridge, with the keys the native side writes. The record types of the
// native field tables are generated into nativeTypes.ts.
import type { OpsRecord } from "./nativeTypes";

export type {
  ConversationRecord,
  InsightRecord,
  NicknameMapRecord,
  OpsRecord,
  ProjectSummary,
  UnitRecord,
} from "./nativeTypes";

export interface FeishuUserInfo {
  name: string;
  en_name: string;
  avatar_url: string;
  open_id: string;
  union_id: string;
  email: string | null;
  access_token: string | null;
}

export interface OpsRecordPage {
  records: OpsRecord[];
  has_more: boolean;
}

export interface AiConfig {
  endpoint: string;
  api_key: string;
  model: string;
}

export interface AiExtractedRecord {
  description: string;
  handling: string;
  status: string;
  category: string;
  reporter: string;
  handler: string;
  unit_name: string;
  submitted_at: string;
}

export interface ManualRecord {
  id: string;
  project_id: string;
  title: string;
  file_path: string;
  status: string;
  chunk_count: number | null;
  error_message: string | null;
  uploaded_at: string;
}

export interface QaSource {
  source_type: string;
  content: string;
  metadata: unknown;
  similarity: number;
}

export interface QaAnswer {
  answer: string;
  sources: QaSource[];
}

/** The updater's answer to a check when a newer version is offered. */
export interface UpdateInfo {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}

/** The messages of an update download's channel. */
export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };
