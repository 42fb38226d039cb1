// A local backend of a bench script's own (free ports, a state folder of its own), started
// before the e2e backend helpers are imported, which read its state file.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

/** Starts the backend; gives the e2e backend helpers and its stop. */
export async function privateBackend(name) {
  const stateDir = fs.mkdtempSync(path.join(process.env.TMPDIR ?? "/tmp", `kavro-${name}-backend-`));
  const fixture = (action) => {
    const r = spawnSync("/usr/bin/python3", [path.join(root, "tools/local_backend/fixture.py"), action, "--state-dir",
      stateDir], { encoding: "utf8" });
    if (r.status !== 0) throw new Error(`local backend ${action} failed: ${r.stderr}`);
  };
  fixture("start");
  process.env.KAVRO_TEST_BACKEND_STATE = path.join(stateDir, "state.json");
  const helpers = await import("../tests/e2e/lib/backend.mjs");
  return {
    ...helpers,
    stop: () => {
      fixture("stop");
      fs.rmSync(stateDir, { recursive: true, force: true });
    },
  };
}
