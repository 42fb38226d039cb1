// The commands the page can call: the program's 34 commands (their arguments generated from the
// native command table into nativeTypes.ts) and the shell's plugin commands the interface uses.
import type { Channel } from "./channel";
import type { ProgramCommandArgs } from "./nativeTypes";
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

/** What each program command gives back. */
interface ProgramResults {
  load_ai_config: AiConfig;
  save_ai_config: null;
  feishu_get_saved_user: FeishuUserInfo | null;
  feishu_logout: null;
  test_ai_connection: string;
  fetch_ai_models: string[];
  ai_extract_op_record: AiExtractedRecord;
  ai_batch_extract: AiExtractedRecord[];
  fetch_manuals: ManualRecord[];
  upload_manual: string;
  ask_question: QaAnswer;
  feishu_login_start: null;
  feishu_login_exchange: FeishuUserInfo;
  feishu_fetch_projects: ProjectSummary[];
  feishu_create_project: ProjectSummary;
  feishu_update_project: null;
  feishu_delete_project: null;
  feishu_fetch_units: UnitRecord[];
  feishu_fetch_all_units: UnitRecord[];
  feishu_create_unit: UnitRecord;
  feishu_update_unit: null;
  feishu_delete_unit: null;
  feishu_fetch_ops_records_page: OpsRecordPage;
  feishu_fetch_ops_records: OpsRecord[];
  feishu_fetch_all_ops_records: OpsRecord[];
  feishu_fetch_insight_records: InsightRecord[];
  feishu_fetch_conversation: ConversationRecord;
  feishu_save_conversation: ConversationRecord;
  feishu_fetch_nickname_maps: NicknameMapRecord[];
  feishu_save_nickname_map: NicknameMapRecord;
  feishu_delete_nickname_map: null;
  feishu_create_op_record: OpsRecord;
  feishu_update_op_record: null;
  feishu_delete_op_record: null;
}

/** The program's commands: the arguments of the native command table, and their results. */
export type ProgramCommands = {
  [K in keyof ProgramCommandArgs]: Command<ProgramCommandArgs[K], ProgramResults[K]>;
};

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
