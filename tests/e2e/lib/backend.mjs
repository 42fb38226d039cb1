// The local backend of the suites marked BACKEND: its state file, its admin API, and the
// things a suite sets up in a private profile.
import fs from "node:fs";
import path from "node:path";

import { backendState } from "./backendstate.mjs";
import { noteErrorText } from "./secrets.mjs";

/** The running local backend ({http, https, key, exchange_key, upload_key, ...}), or null. */
export const backend = backendState();

/** The application identifier of the build: names the program's data folder. */
export const IDENTIFIER = process.env.KAVRO_IDENTIFIER ?? "cn.hengchuan.kavro";

/** Calls the backend's admin API and returns its JSON answer. */
export async function admin(method, what, body) {
  const r = await fetch(`${backend.http}/__admin/${what}`, {
    method,
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!r.ok) throw new Error(`admin ${what}: ${r.status} ${await r.text()}`);
  return r.json();
}

/** Runs SQL in the backend's database and gives the rows. */
export async function sql(query, params) {
  const rows = await admin("POST", "sql", params === undefined ? { sql: query } : { sql: query, params });
  return Array.isArray(rows) ? rows : rows.rows;
}

/**
 * Like the harness's invoke, but the value crosses the driver as JSON text, so the key order
 * the page received survives (the driver's own object transfer does not keep it).
 */
export async function invokeJson(driver, cmd, args) {
  const r = await driver.executeAsyncScript(
    `const [cmd, args, done] = arguments;
     window.__KAVRO__.invoke(cmd, args).then(
       (value) => done({ ok: true, text: JSON.stringify(value === undefined ? null : value) }),
       (error) => done({ ok: false, error: error instanceof Error ? String(error.message) : error,
                         errorType: error instanceof Error ? "Error" : typeof error }));`,
    cmd,
    args,
  );
  if (!r.ok) noteErrorText(r.error);
  return r.ok ? { ok: true, value: JSON.parse(r.text) } : r;
}

/** A signed-in user as the sign-in flow leaves it (no token: nothing to unseal). */
export function saveUser(profile) {
  const dir = path.join(profile.dirs.data, IDENTIFIER);
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const user = { name: "端到端", en_name: "E2E", avatar_url: "", open_id: "ou_e2e", union_id: "on_e2e" };
  fs.writeFileSync(path.join(dir, "feishu_user.json"), JSON.stringify(user, null, 2), { mode: 0o600 });
}
