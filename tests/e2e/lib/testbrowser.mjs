// A test browser for the sign-in flow: installed as the private profile's default http(s)
// handler, it records the URL the program asks it to open, follows the local authorisation page
// to its kavro:// link (the 302 Location) and opens that link the way a desktop does, by starting
// the program with it. The second instance hands the link to the running one and ends.
import fs from "node:fs";
import path from "node:path";

import { programPath } from "./harness.mjs";

/**
 * Installs the test browser into `profile` (a harness profile). Gives
 * { log(): text, opened(): [urls], links(): [kavro links], handedOver(): number of second
 * instances that ended with 0 }.
 */
export function installTestBrowser(profile) {
  const logFile = path.join(profile.dirs.root, "browser.log");
  const script = path.join(profile.dirs.root, "browser.mjs");
  fs.writeFileSync(
    script,
    `import fs from "node:fs";
import { spawn } from "node:child_process";
const log = (line) => fs.appendFileSync(${JSON.stringify(logFile)}, line + "\\n");
const url = process.argv[2] ?? "";
log("open " + url);
let link = "";
try {
  const r = await fetch(url, { redirect: "manual" });
  link = r.headers.get("location") ?? "";
  log("status " + r.status);
} catch (e) {
  log("fetch failed " + e);
}
log("link " + link);
if (link.startsWith("kavro:")) {
  const child = spawn(${JSON.stringify(programPath())}, [link], { stdio: "ignore" });
  child.on("exit", (code, signal) => log("second instance exit " + (code ?? signal)));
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
    links: () => lines("link "),
    handedOver: () => lines("second instance exit ").filter((c) => c === "0").length,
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
