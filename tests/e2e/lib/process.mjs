// The program's own process, found without the driver: the process whose executable is the
// program under test (the profile's own program file when it names one) and whose
// environment carries the profile's HOME.
import fs from "node:fs";

import { programPath } from "./harness.mjs";

/** The pid of the program running with `profile`, or null. */
export function programPid(profile) {
  const exe = fs.realpathSync(profile.program ?? programPath());
  const home = `HOME=${profile.dirs.home}`;
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (fs.readlinkSync(`/proc/${name}/exe`) !== exe) continue;
      const env = fs.readFileSync(`/proc/${name}/environ`, "utf8").split("\0");
      if (env.includes(home)) return Number(name);
    } catch {
      // gone meanwhile, or not ours
    }
  }
  return null;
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
