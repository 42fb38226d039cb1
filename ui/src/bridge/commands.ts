// The commands the page can call: the program's 34 commands (argument keys camelCase, as the
// native command table takes them) and the shell's plugin commands the interface uses.
import type { Channel } from "./channel";
import type {
  AiConfig,
  AiExtractedRecord,
  ConversationRecord,
  DownloadEvent,
  FeishuUserInfo,
  InsightRecord,
  ManualRecord,
  NicknameMapRecord,
  OpsRecord,
  OpsRecordPage,
  ProjectSummary,
  QaAnswer,
  UnitRecord,
  UpdateInfo,
} from "./types";

type NoArgs = Record<string, never>;

interface Command<A, R> {
  args: A;
  result: R;
}

interface OpsRecordFields {
  unitId: string;
  description: string;
  handling: string;
  status: string;
  category: string;
  reporter: string;
  handler: string;
  /** Unix seconds. */
  submittedAt: number;
  conversationId?: string | null;
}

export interface ProgramCommands {
  load_ai_config: Command<NoArgs, AiConfig>;
  save_ai_config: Command<{ endpoint: string; apiKey: string; model: string }, null>;
  feishu_get_saved_user: Command<NoArgs, FeishuUserInfo | null>;
  feishu_logout: Command<NoArgs, null>;
  test_ai_connection: Command<{ endpoint: string; apiKey: string; model: string }, string>;
  fetch_ai_models: Command<{ endpoint: string; apiKey: string }, string[]>;
  ai_extract_op_record: Command<{ projectId: string; rawText: string }, AiExtractedRecord>;
  ai_batch_extract: Command<{ projectId: string; rawText: string }, AiExtractedRecord[]>;
  fetch_manuals: Command<{ projectId: string }, ManualRecord[]>;
  upload_manual: Command<
    { fileContent: string; fileName: string; title: string; projectId: string },
    string
  >;
  ask_question: Command<{ question: string; projectId: string }, QaAnswer>;
  feishu_login_start: Command<NoArgs, null>;
  feishu_login_exchange: Command<{ code: string; state: string }, FeishuUserInfo>;
  feishu_fetch_projects: Command<NoArgs, ProjectSummary[]>;
  feishu_create_project: Command<{ name: string; description: string }, ProjectSummary>;
  feishu_update_project: Command<{ recordId: string; name: string; description: string }, null>;
  feishu_delete_project: Command<{ recordId: string }, null>;
  feishu_fetch_units: Command<{ projectId: string }, UnitRecord[]>;
  feishu_fetch_all_units: Command<NoArgs, UnitRecord[]>;
  feishu_create_unit: Command<{ projectId: string; name: string; description: string }, UnitRecord>;
  feishu_update_unit: Command<
    { projectId: string; recordId: string; name: string; description: string },
    null
  >;
  feishu_delete_unit: Command<{ recordId: string }, null>;
  feishu_fetch_ops_records_page: Command<
    { projectId: string; statusFilter: string; offset: number; limit: number },
    OpsRecordPage
  >;
  feishu_fetch_ops_records: Command<{ projectId: string }, OpsRecord[]>;
  feishu_fetch_all_ops_records: Command<NoArgs, OpsRecord[]>;
  feishu_fetch_insight_records: Command<{ since: number }, InsightRecord[]>;
  feishu_fetch_conversation: Command<{ conversationId: string }, ConversationRecord>;
  feishu_save_conversation: Command<{ projectId: string; rawText: string }, ConversationRecord>;
  feishu_fetch_nickname_maps: Command<NoArgs, NicknameMapRecord[]>;
  feishu_save_nickname_map: Command<{ nickname: string; realName: string }, NicknameMapRecord>;
  feishu_delete_nickname_map: Command<{ recordId: string }, null>;
  feishu_create_op_record: Command<{ projectId: string } & OpsRecordFields, OpsRecord>;
  feishu_update_op_record: Command<{ recordId: string } & OpsRecordFields, null>;
  feishu_delete_op_record: Command<{ recordId: string }, null>;
}

export interface EventTarget {
  kind: "Any";
}

export interface PluginCommands {
  "plugin:event|listen": Command<{ event: string; target: EventTarget; handler: number }, number>;
  "plugin:event|unlisten": Command<{ event: string; eventId: number }, null>;
  "plugin:updater|check": Command<NoArgs, UpdateInfo | null>;
  "plugin:updater|download_and_install": Command<
    { onEvent: Channel<DownloadEvent>; rid: number },
    null
  >;
  "plugin:process|restart": Command<NoArgs, null>;
}

export type Commands = ProgramCommands & PluginCommands;
export type CommandName = keyof Commands;
export type ProgramCommandName = keyof ProgramCommands;
export type CommandArgs<K extends CommandName> = Commands[K]["args"];
export type CommandResult<K extends CommandName> = Commands[K]["result"];

/** The names of the program's commands, in the order of the native command table. */
export const PROGRAM_COMMAND_NAMES = [
  "load_ai_config",
  "save_ai_config",
  "feishu_get_saved_user",
  "feishu_logout",
  "test_ai_connection",
  "fetch_ai_models",
  "ai_extract_op_record",
  "ai_batch_extract",
  "fetch_manuals",
  "upload_manual",
  "ask_question",
  "feishu_login_start",
  "feishu_login_exchange",
  "feishu_fetch_projects",
  "feishu_create_project",
  "feishu_update_project",
  "feishu_delete_project",
  "feishu_fetch_units",
  "feishu_fetch_all_units",
  "feishu_create_unit",
  "feishu_update_unit",
  "feishu_delete_unit",
  "feishu_fetch_ops_records_page",
  "feishu_fetch_ops_records",
  "feishu_fetch_all_ops_records",
  "feishu_fetch_insight_records",
  "feishu_fetch_conversation",
  "feishu_save_conversation",
  "feishu_fetch_nickname_maps",
  "feishu_save_nickname_map",
  "feishu_delete_nickname_map",
  "feishu_create_op_record",
  "feishu_update_op_record",
  "feishu_delete_op_record",
] as const satisfies readonly ProgramCommandName[];

// Compile-time check that the list above names every program command.
type MissingCommand = Exclude<ProgramCommandName, (typeof PROGRAM_COMMAND_NAMES)[number]>;
const everyCommandListed: [MissingCommand] extends [never] ? true : MissingCommand = true;
void everyCommandListed;
