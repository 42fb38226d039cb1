// The program's own process, found without the driver: the process whose executable is the
// program under test (the profile's own program file when it names one) and whose
// environment carries the profile's HOME.
import fs from "node:fs";

import { programPath } from "./harness.mjs";

/**
 * Pids of the running processes whose program file is `program` (a process of a replaced,
 * deleted file no longer matches) and, when `envEntry` ("NAME=value") is given, whose
 * environment carries it.
 */
export function processesOf(program, envEntry) {
  // A program file removed meanwhile is still named by its path in /proc.
  let exe = program;
  try {
    exe = fs.realpathSync(program);
  } catch {
    // gone: compare the path as given
  }
  const out = [];
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (fs.readlinkSync(`/proc/${name}/exe`) !== exe) continue;
      if (envEntry !== undefined && !fs.readFileSync(`/proc/${name}/environ`, "utf8").split("\0").includes(envEntry)) continue;
      out.push(Number(name));
    } catch {
      // gone meanwhile, or not ours
    }
  }
  return out;
}

/** The pid of the program running with `profile`, or null. */
export function programPid(profile) {
  return processesOf(profile.program ?? programPath(), `HOME=${profile.dirs.home}`)[0] ?? null;
}

/** Ends the program of `profile` with SIGKILL; gives whether one was found. */
export function killProgram(profile) {
  const pid = programPid(profile);
  if (pid === null) return false;
  try {
    process.kill(pid, "SIGKILL");
    return true;
  } catch {
    return false;
  }
}
