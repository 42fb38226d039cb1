// The update from the local backend into the running program: the offer, the download with
// its byte count, the program file replaced, the restart into the new file; and a tampered
// package that never gets in. The program runs from a private copy of the test build, so
// the build's own binary is never replaced.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import test from "node:test";

import { By } from "selenium-webdriver";

import { admin, backend } from "../lib/backend.mjs";
import { invoke, launch, makeProfile, programPath, runDirect, screenshot, waitFor, waitForBridge } from "../lib/harness.mjs";
import { recordToasts, toastsRecorded } from "../lib/page.mjs";
import { processesOf } from "../lib/process.mjs";

const ERROR_TOASTS = ".kv-toast.kv-toast-error";

const FEED_PATH = "/storage/v1/object/public/kavro-updates/latest.json";
const SECRET_KEY = process.env.KAVRO_TEST_UPDATER_SECKEY;
const OFFER = "检测到新版本 v0.3.0，是否立即下载更新？";
const DONE = "更新已下载完成，重启应用以完成安装。";
// What the suite needs; a missing piece fails the suite with its name (a skipped test would
// count as passed).
const missing = (!backend && "the local backend (KAVRO_TEST_BACKEND_STATE names none)") ||
  (!SECRET_KEY && "minisign (the test build made no update key: KAVRO_TEST_UPDATER_SECKEY is empty)");
const skip = missing && `needs ${missing}`;

test("the update suite has the local backend and the update key", () => {
  assert.equal(missing, false, `the update suite needs ${missing}`);
});

const sha256 = (file) => createHash("sha256").update(fs.readFileSync(file)).digest("hex");

/** A private folder holding a copy of the test build, and a package: the same build plus a marker. */
function privateCopy(name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `kavro-e2e-${name}-app-`));
  const program = path.join(dir, "kavro");
  fs.copyFileSync(programPath(), program);
  fs.chmodSync(program, 0o755);
  const pkg = path.join(fs.mkdtempSync(path.join(os.tmpdir(), `kavro-e2e-${name}-pkg-`)), "kavro");
  fs.writeFileSync(pkg, Buffer.concat([fs.readFileSync(programPath()), Buffer.from(`\nkavro update ${Date.now()}\n`)]));
  return { dir, program, pkg, cleanup: () => [dir, path.dirname(pkg)].forEach((d) => fs.rmSync(d, { recursive: true, force: true })) };
}

/** The visible text of the first shown element matching `css` whose text matches `re`. */
async function shownText(driver, css, re) {
  return waitFor(async () => {
    for (const el of await driver.findElements(By.css(css))) {
      try {
        if (!(await el.isDisplayed())) continue;
        const text = (await el.getText()).trim();
        if (re.test(text)) return text;
      } catch {
        // gone while looked at
      }
    }
    return null;
  }, 60000, `${css} ${re}`);
}

async function clickButton(driver, label) {
  // A person reads the dialog before pressing: the page holds back a press on a button drawn in
  // the place of the one pressed less than half a second before (立即重启 where 下载更新 was).
  await new Promise((r) => setTimeout(r, 600));
  const buttons = await driver.findElements(By.xpath(`//div[contains(@class,'kv-modal')]//button[normalize-space()='${label}']`));
  assert.ok(buttons.length > 0, `no button ${label}`);
  await buttons[0].click();
}

/** The error toasts recorded so far, once there are at least `n`. */
async function toastsSeen(driver, n = 1) {
  return waitFor(async () => {
    const seen = await toastsRecorded(driver);
    return seen.length >= n ? seen : null;
  }, 60000, "the update-error toast");
}

/** CPU time (user + system, clock ticks) the process has used so far. */
function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return Number(fields[11]) + Number(fields[12]);  // utime and stime (fields 14 and 15)
}

const PLATFORM = process.arch === "arm64" ? "linux-aarch64" : "linux-x86_64";
const STAGED = /^\.kavro-update-[A-Za-z0-9]{6}$/;

async function feedRequests() {
  const log = await admin("GET", "log");
  return log.filter((e) => e.method === "GET" && e.path === FEED_PATH).length;
}

test("a signed update is offered, downloaded with progress, installed and restarted into", { skip, timeout: 240000 }, async () => {
  await admin("POST", "reset");
  const copy = privateCopy("update");
  const oldInode = fs.statSync(copy.program).ino;
  // Paced, so that the downloading stage can be seen.
  await admin("POST", "updates", {
    version: "0.3.0", notes: "端到端更新", secret_key: SECRET_KEY, package_path: copy.pkg,
    chunk_size: 512 * 1024, chunk_pause_ms: 40,
  });
  const profile = makeProfile("update", { SUPABASE_URL: backend.http, KAVRO_TEST_UPDATE_FEED: backend.http + FEED_PATH });
  profile.program = copy.program;
  const app = await launch({ profile, keepProfile: true });
  let restarted = [];
  let passed = false;
  try {
    await waitForBridge(app.driver);
    assert.equal(await shownText(app.driver, ".kv-modal .kv-update-text", /检测到新版本/), OFFER);
    await shownText(app.driver, ".kv-login-page", /./);  // the offer stands over the login screen
    await screenshot(app.driver, "update-offer");

    await clickButton(app.driver, "下载更新");
    const progress = await shownText(app.driver, ".kv-modal .kv-update-text", /^正在下载更新（[0-9.]+ (KB|MB)）\.\.\.$/);
    assert.ok(!progress.includes("（0 B）"), progress);
    await screenshot(app.driver, "update-downloading");

    assert.equal(await shownText(app.driver, ".kv-modal .kv-update-text", /更新已下载完成/), DONE);
    const installed = fs.statSync(copy.program);
    assert.notEqual(installed.ino, oldInode, "a new file at the program's path");
    assert.equal(installed.mode & 0o777, 0o755);
    assert.equal(sha256(copy.program), sha256(copy.pkg));
    assert.deepEqual(fs.readdirSync(copy.dir), ["kavro"], "no staged file left beside the program");

    const checksBefore = await feedRequests();
    // The program ends while the click is still being answered: the driver loses it.
    await clickButton(app.driver, "立即重启").catch(() => {});
    // The old process ends with 0 once the new one has been started.
    await waitFor(() => app.exitCode() === 0, 30000, "the old process to end with 0");
    restarted = await waitFor(() => {
      const pids = processesOf(copy.program);
      return pids.length > 0 ? pids : null;
    }, 30000, "a process of the replaced program file");
    // Its page came up and called the updater through its bridge: one more feed request.
    await waitFor(async () => (await feedRequests()) > checksBefore, 60000, "the new page's update check");
    // It holds the single-instance lock: a second start hands over to it and ends with 0.
    const second = await runDirect({ profile, args: ["kavro://oauth-callback?code=x&state=y"] });
    assert.equal(second.code, 0, second.stderr);
    await waitFor(() => app.stdout().includes("second instance opened with"), 20000, "the hand-over to the new process");
    passed = true;
  } finally {
    for (const pid of restarted) {
      try {
        process.kill(pid, "SIGTERM");
      } catch {
        // already gone
      }
    }
    // The restarted program ends on SIGTERM; one that does not is a failure (and is killed).
    const hung = await waitFor(() => processesOf(copy.program).length === 0, 60000, "the restarted program to end on SIGTERM")
      .then(() => null, (e) => e);
    if (hung) for (const pid of processesOf(copy.program)) process.kill(pid, "SIGKILL");
    await app.stop();
    profile.cleanup();
    copy.cleanup();
    await admin("DELETE", "updates");
    if (hung && passed) throw hung;
  }
});

test("a tampered package leaves the program file byte for byte and shows the error toast", { skip, timeout: 180000 }, async () => {
  await admin("POST", "reset");
  const copy = privateCopy("tampered");
  const before = { ino: fs.statSync(copy.program).ino, sum: sha256(copy.program) };
  // A long pre-release version: the offer wraps it inside the dialog.
  const version = `0.3.0-${"rc.".repeat(60)}1`;
  await admin("POST", "updates", { version, secret_key: SECRET_KEY, package_path: copy.pkg, tamper: true });
  const profile = makeProfile("tampered", { SUPABASE_URL: backend.http, KAVRO_TEST_UPDATE_FEED: backend.http + FEED_PATH });
  profile.program = copy.program;
  const app = await launch({ profile });
  try {
    await waitForBridge(app.driver);
    assert.equal(await shownText(app.driver, ".kv-modal .kv-update-text", /检测到新版本/).then((t) => t.replace(/\s/g, "")),
      `检测到新版本v${version}，是否立即下载更新？`);
    const [textWidth, boxWidth] = await app.driver.executeScript(
      "return [document.querySelector('.kv-update-text').scrollWidth, document.querySelector('.kv-modal-body').clientWidth]");
    assert.ok(textWidth <= boxWidth, `the offer is ${textWidth} px wide in a ${boxWidth} px dialog body`);
    // The toast lasts 3 s, and the driver's calls may queue behind the page's progress
    // updates: every toast shown is recorded in the page as it appears.
    await recordToasts(app.driver, ERROR_TOASTS);
    await clickButton(app.driver, "下载更新");
    const toasts = await toastsSeen(app.driver);
    assert.deepEqual(toasts, [
      "✕ 检查更新失败: 更新包的签名无效: 更新包与其签名不符",
    ]);
    assert.equal((await app.driver.findElements(By.css(".kv-modal"))).length, 0);
    assert.equal(fs.statSync(copy.program).ino, before.ino);
    assert.equal(sha256(copy.program), before.sum);
    assert.deepEqual(fs.readdirSync(copy.dir), ["kavro"], "the partial file is gone");
  } finally {
    await app.stop();
    copy.cleanup();
    await admin("DELETE", "updates");
  }
});

test("a restart that cannot start the program leaves it running as it was: the toast, an idle process, the lock held", { skip, timeout: 240000 }, async () => {
  await admin("POST", "reset");
  const copy = privateCopy("restart");
  await admin("POST", "updates", { version: "0.3.0", secret_key: SECRET_KEY, package_path: copy.pkg });
  const profile = makeProfile("restart", { SUPABASE_URL: backend.http, KAVRO_TEST_UPDATE_FEED: backend.http + FEED_PATH });
  profile.program = copy.program;
  const app = await launch({ profile, keepProfile: true });
  try {
    await waitForBridge(app.driver);
    const [pid] = await waitFor(() => {
      const pids = processesOf(copy.program);
      return pids.length === 1 ? pids : null;
    }, 20000, "the program's process");
    await shownText(app.driver, ".kv-modal .kv-update-text", /检测到新版本/);
    await recordToasts(app.driver, ERROR_TOASTS);
    await clickButton(app.driver, "下载更新");
    assert.equal(await shownText(app.driver, ".kv-modal .kv-update-text", /更新已下载完成/), DONE);
    // Later starts are started from the test build: the installed file is made unstartable.
    profile.program = programPath();

    const causes = [
      // The system's text of the error, in English or in the Chinese of the zh_CN locale.
      { name: "the installed file lost its execute permission", spoil: () => fs.chmodSync(copy.program, 0o644), os: "(Permission denied|权限不够)" },
      { name: "the installed file is gone", spoil: () => fs.rmSync(copy.program), os: "(No such file or directory|没有那个文件或目录)" },
    ];
    for (const [i, c] of causes.entries()) {
      c.spoil();
      const error = `重启失败，无法启动程序文件 ${copy.program.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}: ${c.os}`;
      if (i === 0) {
        await clickButton(app.driver, "立即重启");
        const toasts = await toastsSeen(app.driver);
        assert.equal(toasts.length, 1, c.name);
        assert.match(toasts[0], new RegExp(`^✕ 检查更新失败: ${error}$`), c.name);
        assert.equal((await app.driver.findElements(By.css(".kv-modal"))).length, 0, c.name);
      } else {
        const r = await invoke(app.driver, "plugin:process|restart", {});
        assert.equal(r.ok, false, c.name);
        assert.match(r.error, new RegExp(`^${error}$`), c.name);
      }
      // Still the running instance: a second start hands over to it and ends with 0. Its
      // hand-over is also the window over which the CPU time of the program is read.
      const handedBefore = app.stdout().split("second instance opened with").length;
      const ticks = cpuTicks(pid);
      const t0 = Date.now();
      const second = await runDirect({ profile, args: [] });
      await waitFor(() => app.stdout().split("second instance opened with").length > handedBefore, 20000, "the hand-over");
      const wallTicks = Math.max(1, ((Date.now() - t0) / 1000) * 100);
      assert.equal(second.code, 0, `${c.name}: ${second.stderr}`);
      const busy = (cpuTicks(pid) - ticks) / wallTicks;
      assert.ok(busy < 0.5, `${c.name}: the program used ${(busy * 100).toFixed(0)} % of a core while idle`);
      // The page still answers at once.
      assert.equal(await app.driver.executeScript("return 1 + 1"), 2);
    }
    assert.equal(app.exitCode(), null, "the program still runs");
  } finally {
    await app.stop();
    profile.cleanup();
    copy.cleanup();
    await admin("DELETE", "updates");
  }
});

test("a package not made for the offered version or for this machine is refused, the program file byte for byte", { skip, timeout: 300000 }, async () => {
  const windowsExe = Buffer.concat([Buffer.from("MZ\x90\x00", "latin1"), Buffer.alloc(64 * 1024, 7)]);
  const cases = [
    {
      name: "a Windows program signed for windows-x86_64, listed for this platform", version: "0.3.0", pkg: windowsExe,
      trusted_comment: "kavro 0.3.0 windows-x86_64",
      toast: `更新包的签名不是为这一版本和平台签发的: 可信注释为「kavro 0.3.0 windows-x86_64」，应为「kavro 0.3.0 ${PLATFORM}」`,
    },
    {
      name: "a Windows program signed for this platform", version: "0.3.0", pkg: windowsExe,
      toast: `更新包不是可在本机（${PLATFORM}）运行的程序: 它不是 ELF 可执行文件`,
    },
    {
      name: "an old release offered as 9.9.9", version: "9.9.9", pkg: null, trusted_comment: `kavro 0.2.13 ${PLATFORM}`,
      toast: `更新包的签名不是为这一版本和平台签发的: 可信注释为「kavro 0.2.13 ${PLATFORM}」，应为「kavro 9.9.9 ${PLATFORM}」`,
    },
  ];
  for (const c of cases) {
    await admin("POST", "reset");
    const copy = privateCopy("refused");
    const before = { ino: fs.statSync(copy.program).ino, sum: sha256(copy.program) };
    const pkg = c.pkg ? c.pkg.toString("base64") : fs.readFileSync(copy.pkg).toString("base64");
    await admin("POST", "updates", {
      version: c.version, secret_key: SECRET_KEY, package_base64: pkg, platform: PLATFORM,
      ...(c.trusted_comment ? { trusted_comment: c.trusted_comment } : {}),
    });
    const profile = makeProfile("refused", { SUPABASE_URL: backend.http, KAVRO_TEST_UPDATE_FEED: backend.http + FEED_PATH });
    profile.program = copy.program;
    const app = await launch({ profile });
    try {
      await waitForBridge(app.driver);
      assert.equal(await shownText(app.driver, ".kv-modal .kv-update-text", /检测到新版本/), `检测到新版本 v${c.version}，是否立即下载更新？`, c.name);
      await recordToasts(app.driver, ERROR_TOASTS);
      await clickButton(app.driver, "下载更新");
      assert.deepEqual(await toastsSeen(app.driver), [`✕ 检查更新失败: ${c.toast}`], c.name);
      assert.equal(fs.statSync(copy.program).ino, before.ino, c.name);
      assert.equal(sha256(copy.program), before.sum, c.name);
      assert.equal(fs.statSync(copy.program).mode & 0o777, 0o755, c.name);
      assert.deepEqual(fs.readdirSync(copy.dir), ["kavro"], c.name);
    } finally {
      await app.stop();
      copy.cleanup();
      await admin("DELETE", "updates");
    }
  }
});

test("staged files: leftovers of ended downloads go at the check, a download ended by closing the window leaves none", { skip, timeout: 240000 }, async () => {
  await admin("POST", "reset");
  const copy = privateCopy("staged");
  // What a killed download left, and a file of a similar name that is not ours.
  const leftover = path.join(copy.dir, ".kavro-update-Kill01");
  fs.writeFileSync(leftover, Buffer.alloc(4 * 1024 * 1024, 1));
  fs.writeFileSync(path.join(copy.dir, ".kavro-update-notes"), "kept");
  // Slow, so that the window closes while the download runs.
  await admin("POST", "updates", {
    version: "0.3.0", secret_key: SECRET_KEY, package_path: copy.pkg, chunk_size: 64 * 1024, chunk_pause_ms: 200,
  });
  const profile = makeProfile("staged", { SUPABASE_URL: backend.http, KAVRO_TEST_UPDATE_FEED: backend.http + FEED_PATH });
  profile.program = copy.program;
  const app = await launch({ profile, keepProfile: true });
  try {
    await waitForBridge(app.driver);
    await shownText(app.driver, ".kv-modal .kv-update-text", /检测到新版本/);
    await waitFor(() => !fs.existsSync(leftover), 20000, "the leftover to be removed by the check");
    assert.deepEqual(fs.readdirSync(copy.dir).sort(), [".kavro-update-notes", "kavro"]);

    await clickButton(app.driver, "下载更新");
    await shownText(app.driver, ".kv-modal .kv-update-text", /^正在下载更新（[0-9.]+ (KB|MB)）\.\.\.$/);
    const staged = fs.readdirSync(copy.dir).filter((n) => STAGED.test(n));
    assert.equal(staged.length, 1, `the running download's file: ${staged}`);
    assert.ok(fs.statSync(path.join(copy.dir, staged[0])).size > 0);

    await app.driver.close();  // the main window: the program ends
    await waitFor(() => app.exitCode() !== null, 30000, "the program to end");
    assert.equal(app.exitCode(), 0);
    assert.deepEqual(fs.readdirSync(copy.dir).sort(), [".kavro-update-notes", "kavro"], "the partial file is gone");
  } finally {
    await app.stop();
    profile.cleanup();
    copy.cleanup();
    await admin("DELETE", "updates");
  }
});
