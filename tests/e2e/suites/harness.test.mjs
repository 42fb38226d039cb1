// The harness's own rule for a program's end once its session has closed, on a stand-in
// program (a private copy of bash, found as the program is: by its file and the profile's
// HOME) started through the same wrapper: one still running is sent SIGTERM, and its suite
// passes only when it then ends with exit 0 in time; each SIGTERM is counted in the record.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, describe, test } from "node:test";

import { awaitProgramEnd, makeProfile, SIGTERM_RECORD, wrapperScript } from "../lib/harness.mjs";
import { processesOf } from "../lib/process.mjs";

// The record of this suite's SIGTERMs goes to a folder of its own, not the run's.
const artifacts = fs.mkdtempSync(path.join(os.tmpdir(), "kavro-e2e-harness-artifacts-"));
process.env.KAVRO_E2E_ARTIFACTS = artifacts;
const recordLines = () => {
  try {
    return fs.readFileSync(path.join(artifacts, SIGTERM_RECORD), "utf8").split("\n").filter(Boolean);
  } catch {
    return [];
  }
};

const LOOP = "while :; do sleep 0.1; done";
const CASES = [
  { name: "ends by itself with 0", script: "exit 0", failure: null, recorded: null },
  // A program that ends by itself with another status is its suite's own business.
  { name: "ends by itself with 3", script: "exit 3", failure: null, recorded: null },
  { name: "runs on, ends with 0 on SIGTERM", script: `trap 'exit 0' TERM; ${LOOP}`, failure: null, recorded: "exit 0" },
  { name: "runs on, ends with 1 on SIGTERM", script: `trap 'exit 1' TERM; ${LOOP}`,
    failure: /was sent SIGTERM; it ended with exit 1, not 0 \(note\)$/, recorded: "exit 1" },
  { name: "runs on, ended by SIGTERM itself", script: LOOP,
    failure: /was sent SIGTERM; it ended with exit 143, not 0 \(note\)$/, recorded: "exit 143" },
  { name: "runs on, ignores SIGTERM", script: `trap '' TERM; ${LOOP}`,
    failure: /was sent SIGTERM; it did not end within 3 s of it \(note\)\nbacktraces/, recorded: "not ended within 3 s, killed" },
  { name: "runs on, ends with 0 only after the grace", script: `trap 'sleep 5; exit 0' TERM; ${LOOP}`,
    failure: /did not end within 3 s of it/, recorded: "not ended within 3 s, killed" },
];

describe("the harness's end of a program after its session", () => {
  after(() => fs.rmSync(artifacts, { recursive: true, force: true }));

  for (const c of CASES) {
    test(c.name, async () => {
      const profile = makeProfile("harness-end");
      profile.program = path.join(profile.dirs.root, "stand-in");
      fs.copyFileSync("/bin/bash", profile.program);
      fs.chmodSync(profile.program, 0o755);
      const before = recordLines().length;
      const wrapper = spawn(wrapperScript(profile, profile.program), ["-c", c.script], { env: profile.env, stdio: "ignore" });
      const wrapperEnd = new Promise((resolve) => wrapper.on("exit", resolve));
      try {
        const failure = await awaitProgramEnd(profile, profile.program, { sigtermAfterMs: 1000, graceMs: 3000, note: " (note)" });
        if (c.failure === null) assert.equal(failure, null);
        else assert.match(failure ?? "null", c.failure);
        const lines = recordLines().slice(before);
        if (c.recorded === null) assert.deepEqual(lines, []);
        else {
          assert.equal(lines.length, 1, lines.join("\n"));
          assert.match(lines[0], new RegExp(`^\\S+ harness\\.test\\.mjs pid \\d+: ${c.recorded}$`));
        }
        // Whatever the outcome, nothing of the stand-in is left running.
        await wrapperEnd;
        assert.deepEqual(processesOf(profile.program, `HOME=${profile.dirs.home}`), []);
      } finally {
        wrapper.kill("SIGKILL");
        for (const pid of processesOf(profile.program, `HOME=${profile.dirs.home}`)) process.kill(pid, "SIGKILL");
        profile.cleanup();
      }
    });
  }
});
