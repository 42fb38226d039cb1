// What the suites do on the page as a person would: find what is shown, wait for it to go,
// click, type; and screenshots taken once the page has painted.
import fs from "node:fs";
import zlib from "node:zlib";

import { By, Key } from "selenium-webdriver";

import { screenshot, waitFor } from "./harness.mjs";

/** The width and height of a PNG file, from its header. */
export function pngSize(file) {
  const b = fs.readFileSync(file);
  return { width: b.readUInt32BE(16), height: b.readUInt32BE(20) };
}

/** How many colours an 8-bit RGB(A) PNG shows, counted up to `limit` (null for other kinds). */
export function pngColours(file, limit = 64) {
  const b = fs.readFileSync(file);
  const width = b.readUInt32BE(16);
  const height = b.readUInt32BE(20);
  const [depth, type, , , interlace] = b.subarray(24, 29);
  if (depth !== 8 || (type !== 2 && type !== 6) || interlace !== 0) return null;
  const bpp = type === 6 ? 4 : 3;
  const chunks = [];
  for (let at = 8; at < b.length; ) {
    const len = b.readUInt32BE(at);
    if (b.toString("latin1", at + 4, at + 8) === "IDAT") chunks.push(b.subarray(at + 8, at + 8 + len));
    at += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(chunks));
  const stride = width * bpp;
  let prev = Buffer.alloc(stride);
  const seen = new Set();
  for (let y = 0; y < height && seen.size < limit; y++) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const a = i >= bpp ? line[i - bpp] : 0;
      const up = prev[i];
      const c = i >= bpp ? prev[i - bpp] : 0;
      let add = 0;
      if (filter === 1) add = a;
      else if (filter === 2) add = up;
      else if (filter === 3) add = (a + up) >> 1;
      else if (filter === 4) {
        const p = a + up - c;
        const pa = Math.abs(p - a), pb = Math.abs(p - up), pc = Math.abs(p - c);
        add = pa <= pb && pa <= pc ? a : pb <= pc ? up : c;
      }
      line[i] = (line[i] + add) & 0xff;
    }
    for (let x = 0; x < stride; x += bpp) seen.add(line.readUIntBE(x, bpp));
    prev = line;
  }
  return seen.size;
}

/**
 * A screenshot of what the window shows once the page has painted: the window can lag behind the
 * page's first frames, so it is taken after two animation frames and again while it shows
 * a single colour.
 */
export async function settledScreenshot(driver, name) {
  return waitFor(async () => {
    await driver.executeAsyncScript(
      `const done = arguments[0];
       document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done())));`,
    );
    const file = await screenshot(driver, name);
    const colours = pngColours(file);
    return colours === null || colours > 8 ? file : null;
  }, 15000, `a painted screenshot "${name}"`);
}

/** Waits for a shown element matching `css`, whose visible text is `text` when given. */
export async function find(driver, css, text, ms = 15000) {
  return waitFor(
    async () => {
      for (const el of await driver.findElements(By.css(css))) {
        if (!(await el.isDisplayed())) continue;
        if (text === undefined || (await el.getText()).trim() === text) return el;
      }
      return null;
    },
    ms,
    text === undefined ? css : `${css} "${text}"`,
  );
}

/** Waits until nothing shown matches `css` (with `text`, when given). */
export async function gone(driver, css, text, ms = 15000) {
  await waitFor(
    async () => {
      for (const el of await driver.findElements(By.css(css))) {
        try {
          if (!(await el.isDisplayed())) continue;
          if (text === undefined || (await el.getText()).trim() === text) return false;
        } catch {
          // the element went away while it was looked at
        }
      }
      return true;
    },
    ms,
    `${css}${text === undefined ? "" : ` "${text}"`} to go away`,
  );
}

export async function click(driver, css, text) {
  const el = await find(driver, css, text);
  await el.click();
  return el;
}

/** Types into a field as a person does: clicks it, selects what it holds, types over it. */
export async function typeInto(el, text) {
  await el.click();
  await el.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
  await el.sendKeys(text);
  await waitFor(async () => (await el.getAttribute("value")) === text, 5000, `the field to hold "${text}"`);
}

/**
 * Picks the option shown as `text` in a select element, as a person does, once the option is
 * there (a list that loads after its screen may fill the select a moment later).
 */
export async function chooseOption(select, text) {
  let found = null;
  await waitFor(async () => {
    for (const option of await select.findElements(By.css("option"))) {
      if ((await option.getText()).trim() === text) {
        found = option;
        return true;
      }
    }
    return false;
  }, 10000, `the option "${text}"`);
  await found.click();
  await waitFor(async () => (await select.getAttribute("value")) === (await found.getAttribute("value")),
    5000, `the option "${text}" to be chosen`);
}

/**
 * Puts `text` into a field as a paste does. For texts the driver's key map types wrongly under
 * Xvfb (a ":" arrives as ";"); the page sees an input event as from the keyboard.
 */
export async function pasteInto(driver, el, text) {
  await el.click();
  await driver.executeScript(
    `const [el, text] = arguments;
     const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
     Object.getOwnPropertyDescriptor(proto, "value").set.call(el, text);
     el.dispatchEvent(new Event("input", { bubbles: true }));`,
    el,
    text,
  );
  await waitFor(async () => (await el.getAttribute("value")) === text, 5000, `the field to hold "${text}"`);
}

/** A screenshot named after the step that failed, when the window is still there. */
export async function failureShot(driver, prefix, step) {
  try {
    await screenshot(driver, `${prefix}-failed-${step.replace(/\W+/g, "-")}`);
  } catch {
    // the window may be gone
  }
}

/**
 * From now on the page records the text of every toast matching `selector` as it appears: a
 * toast lasts 3 s, and the driver's calls may queue behind the page's own work.
 */
export async function recordToasts(driver, selector = ".kv-toast") {
  await driver.executeScript(
    `const selector = arguments[0];
     window.__kavroToasts = [];
     new MutationObserver(() => {
       for (const el of document.querySelectorAll(selector)) {
         if (!window.__kavroToasts.includes(el.textContent)) window.__kavroToasts.push(el.textContent);
       }
     }).observe(document.body, { childList: true, subtree: true, characterData: true });`,
    selector,
  );
}

/** The toast texts recorded since recordToasts. */
export function toastsRecorded(driver) {
  return driver.executeScript("return window.__kavroToasts ?? [];");
}
