// The commands the page can call: the program's commands (their names, arguments and results
// generated from the native command table into nativeTypes.ts) and the shell's plugin commands
// the interface uses.
import type { Channel } from "./channel";
import type { ProgramCommandArgs, ProgramCommandResults } from "./nativeTypes";
import type { DownloadEvent, UpdateInfo } from "./types";

type NoArgs = Record<string, never>;

interface Command<A, R> {
  args: A;
  result: R;
}

/** The program's commands: the arguments and results of the native command table. */
export type ProgramCommands = {
  [K in keyof ProgramCommandArgs]: Command<ProgramCommandArgs[K], ProgramCommandResults[K]>;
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
