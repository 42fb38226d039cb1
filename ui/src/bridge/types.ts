// Records that cross the bridge, with the keys the native side writes. Every record a program
// command gives back is generated into nativeTypes.ts from the native tables; the updater's
// types (the shell's plugin) are written here.
export type {
  AiConfig,
  AiExtractedRecord,
  ConversationRecord,
  FeishuUserInfo,
  InsightRecord,
  ManualRecord,
  NicknameMapRecord,
  OpsRecord,
  OpsRecordPage,
  ProjectSummary,
  QaAnswer,
  QaSource,
  UnitRecord,
} from "./nativeTypes";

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
