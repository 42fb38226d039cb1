// The secrets check of the end-to-end suites: no test key, function key, sign-in code, state
// or token may appear in a line the program logged or in an error text a command gave. The
// harness checks every run when it stops; any hit fails the suite.
import { backendState } from "./backendstate.mjs";

// Error texts the suites' calls received since the last check.
const errorTexts = [];

/** Notes an error text a command gave (called by the harness's invoke helpers). */
export function noteErrorText(text) {
  if (typeof text === "string" && text.length > 0) errorTexts.push(text.length > 1 << 20 ? text.slice(0, 1 << 20) : text);
}

// Sign-in codes, their states and the users' tokens the local backend issued. A backend that
// cannot be asked is a failure: the scan would shrink to the fixed keys without a word.
async function signInSecrets(state) {
  let codes;
  try {
    const r = await fetch(`${state.http}/__admin/oauth/codes`);
    if (!r.ok) throw new Error(`${r.status} ${await r.text()}`);
    codes = await r.json();
  } catch (e) {
    throw new Error(`the secrets check cannot read the sign-in codes the local backend issued (${state.http}): ${e.message}`);
  }
  const out = [];
  for (const c of Array.isArray(codes) ? codes : Object.values(codes)) {
    if (!c || typeof c !== "object") continue;
    for (const v of [c.code, c.state, c.user?.access_token]) if (typeof v === "string") out.push(v);
  }
  return out;
}

/** The secrets to look for: fixed keys of the backend and every key, code, state and token issued. */
export async function secrets() {
  const state = backendState();
  const list = [];
  if (state) {
    list.push(state.key, state.exchange_key, state.upload_key);
    list.push(...(await signInSecrets(state)));
  }
  // Short values (an empty token, "t") would match anywhere: only real secrets count.
  return [...new Set(list.filter((s) => typeof s === "string" && s.length >= 6))];
}

// AI keys of the suites all start with "sk-"; a bearer header never belongs in a text.
const PATTERNS = [/\bsk-[A-Za-z0-9_-]{2,}/, /Bearer [A-Za-z0-9._~+/=-]{6,}/];

/**
 * Scans `texts` ({where: text}) and the error texts noted since the last check; gives the hits
 * as "where: what" lines (empty when clean) and forgets the noted texts.
 */
export async function findSecrets(texts) {
  const all = { ...texts };
  errorTexts.splice(0).forEach((t, i) => (all[`error text ${i + 1}`] = t));
  const list = await secrets();
  const hits = [];
  for (const [where, text] of Object.entries(all)) {
    if (!text) continue;
    for (const s of list) if (text.includes(s)) hits.push(`${where}: contains ${s.slice(0, 3)}…`);
    for (const p of PATTERNS) {
      const m = p.exec(text);
      if (m) hits.push(`${where}: contains ${m[0].slice(0, 6)}…`);
    }
  }
  return hits;
}
