// A default browser for a private profile that only notes the URLs the program asks it to
// open (one a line), for suites that sign in without the authorisation page or must not
// start anything.
import fs from "node:fs";
import path from "node:path";

/** Installs it into `profile`; gives a function that reads the noted URLs. */
export function installNotingBrowser(profile) {
  const logFile = path.join(profile.dirs.root, "opened.log");
  const script = path.join(profile.dirs.root, "note.mjs");
  fs.writeFileSync(script, `import fs from "node:fs";\nfs.appendFileSync(${JSON.stringify(logFile)}, (process.argv[2] ?? "") + "\\n");\n`);
  const apps = path.join(profile.dirs.data, "applications");
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(path.join(apps, "kavro-noting-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Noting Browser\nExec=${process.execPath} ${script} %u\n` +
    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
  fs.writeFileSync(path.join(profile.dirs.config, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=kavro-noting-browser.desktop\n" +
    "x-scheme-handler/https=kavro-noting-browser.desktop\n");
  return () => {
    try {
      return fs.readFileSync(logFile, "utf8").split("\n").filter(Boolean);
    } catch {
      return [];
    }
  };
}
