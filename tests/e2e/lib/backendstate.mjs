// The state file of the local backend the suites marked BACKEND run against (its addresses and
// keys), named by KAVRO_TEST_BACKEND_STATE.
import fs from "node:fs";

/** The running local backend ({http, https, key, exchange_key, upload_key, ...}), or null. */
export function backendState() {
  const p = process.env.KAVRO_TEST_BACKEND_STATE;
  if (!p || !fs.existsSync(p)) return null;
  return JSON.parse(fs.readFileSync(p, "utf8"));
}
