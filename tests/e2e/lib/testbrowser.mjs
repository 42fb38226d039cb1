// A test browser for the sign-in flow: installed as the private profile's default http(s)
// handler, it records the URL the program asks it to open and goes the way a browser does:
// it follows the authorisation page's redirects (to the redirect_uri page, which sends it on to
// the kavro:// link) and hands a link of another scheme to the desktop (`gio open`), which
// starts the handler the program registered for it (its desktop entry and mimeapps.list): the
// program with the link, a second instance that hands it to the running one and ends.
import fs from "node:fs";
import path from "node:path";

/**
 * Installs the test browser into `profile` (a harness profile). Gives
 * { log(): text, opened(): [urls], links(): [kavro links], handedOver(): number of links the
 * desktop took (its handler started) }.
 */
export function installTestBrowser(profile) {
  const logFile = path.join(profile.dirs.root, "browser.log");
  const script = path.join(profile.dirs.root, "browser.mjs");
  fs.writeFileSync(
    script,
    `import fs from "node:fs";
import { spawn } from "node:child_process";
const log = (line) => fs.appendFileSync(${JSON.stringify(logFile)}, line + "\\n");
let url = process.argv[2] ?? "";
log("open " + url);
let link = "";
try {
  for (let hop = 0; hop < 10; hop++) {
    const r = await fetch(url, { redirect: "manual" });
    log("status " + r.status);
    const location = r.headers.get("location");
    if (r.status < 300 || r.status > 399 || !location) break;
    const next = new URL(location, url).href;
    if (!/^https?:/i.test(next)) {
      link = next;
      break;
    }
    log("redirect " + next);
    url = next;
  }
} catch (e) {
  log("fetch failed " + e);
}
log("link " + link);
if (link) {
  // Not a web address: the desktop's handler for its scheme opens it.
  const child = spawn("gio", ["open", link], { stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  child.on("exit", (code, signal) => log("desktop open exit " + (code ?? signal) + (err ? " " + err.trim() : "")));
}
`,
  );
  const apps = path.join(profile.dirs.data, "applications");
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(
    path.join(apps, "kavro-test-browser.desktop"),
    [
      "[Desktop Entry]",
      "Type=Application",
      "Name=Test Browser",
      `Exec=${process.execPath} ${script} %u`,
      "MimeType=x-scheme-handler/http;x-scheme-handler/https;",
      "NoDisplay=true",
      "",
    ].join("\n"),
  );
  fs.writeFileSync(
    path.join(profile.dirs.config, "mimeapps.list"),
    "[Default Applications]\n" +
      "x-scheme-handler/http=kavro-test-browser.desktop\n" +
      "x-scheme-handler/https=kavro-test-browser.desktop\n",
  );
  const log = () => {
    try {
      return fs.readFileSync(logFile, "utf8");
    } catch {
      return "";
    }
  };
  const lines = (prefix) =>
    log()
      .split("\n")
      .filter((l) => l.startsWith(prefix))
      .map((l) => l.slice(prefix.length));
  return {
    log,
    opened: () => lines("open "),
    redirects: () => lines("redirect "),
    links: () => lines("link "),
    handedOver: () => lines("desktop open exit ").filter((c) => c === "0").length,
  };
}

/** The environment a test build needs to sign in against the local backend of `backend`. */
export function signInEnv(backend) {
  return {
    SUPABASE_URL: backend.http,
    KAVRO_TEST_FEISHU_AUTHORIZE_URL: `${backend.http}/open-apis/authen/v1/authorize`,
    KAVRO_TEST_OAUTH_REDIRECT_URL: `${backend.http}/oauth/redirect`,
    KAVRO_TEST_OAUTH_EXCHANGE_URL: `${backend.http}/api/oauthexchange`,
    KAVRO_TEST_OAUTH_EXCHANGE_KEY: backend.exchange_key,
  };
}
