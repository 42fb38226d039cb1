// Reading /proc/PID/smaps into groups of mappings, so that the memory of two processes can be
// set side by side by what holds it (fonts, the engine's libraries, GL, anonymous memory by
// kind). Used by the memory benchmark's breakdown and by bench/memory_breakdown.mjs.
import fs from "node:fs";

const MB = 1024;  // smaps counts kB

/** The mappings of one process: { start, end, perms, path, kb: { Pss, Rss, ... } }. */
export function readSmaps(pid) {
  const text = fs.readFileSync(`/proc/${pid}/smaps`, "utf8");
  const maps = [];
  let cur = null;
  for (const line of text.split("\n")) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (head) {
      cur = { start: BigInt(`0x${head[1]}`), end: BigInt(`0x${head[2]}`), perms: head[3], path: head[4], kb: {} };
      maps.push(cur);
      continue;
    }
    const field = /^(\w+):\s+(\d+) kB$/.exec(line);
    if (field && cur) cur.kb[field[1]] = Number(field[2]);
  }
  return maps;
}

// The groups, first match wins; `test` gets the mapping and the process's executable.
const GROUPS = [
  ["fonts (files)", (m) => /\.(ttf|ttc|otf|otc|pfb|pcf(\.gz)?|woff2?)$/i.test(m.path) || m.path.includes("/fonts/")],
  ["font config caches", (m) => m.path.includes("fontconfig")],
  ["ICU data", (m) => /libicudata/.test(m.path)],
  ["GL / Mesa / LLVM", (m) => /\/dev\/dri|libgallium|\/dri\/|libLLVM|libGLX?_mesa|libEGL_mesa|libgbm|libglapi|swrast|llvmpipe/.test(m.path)],
  ["WebKit / JSC libraries", (m) => /libwebkit|libjavascriptcore/.test(m.path)],
  ["the executable", (m, exe) => exe !== null && m.path === exe],
  ["other libraries", (m) => /\.so(\.[\d.]+)?$/.test(m.path) || m.path.includes("/lib/")],
  ["shared memory (memfd, shm)", (m) => /^\/memfd:|^\/dev\/shm|SYSV|^\/\[aio\]/.test(m.path)],
  ["[heap] (malloc main arena)", (m) => m.path === "[heap]"],
  ["stacks", (m) => m.path.startsWith("[stack")],
  ["kernel ([vvar], [vdso])", (m) => /^\[(vvar|vdso|vsyscall)\]$/.test(m.path)],
  ["other files", (m) => m.path !== "" && !m.path.startsWith("[")],
];

const ARENA = 64n << 20n;

/**
 * Anonymous mappings by what made them. glibc's thread arenas are 64 MiB reservations at
 * 64 MiB boundaries (a readable head and an inaccessible tail); the JS engine's JIT code is
 * the one writable and executable region. Of the rest, neighbouring mappings make one region
 * (readable ones and their inaccessible tails), sorted by the region's size: the engine's own
 * allocator (libpas) and the JS heap reserve large regions and commit pages in them, malloc
 * maps its large blocks (a tile's pixels, a texture) one by one.
 */
function anonymousGroups(maps) {
  const anon = maps.filter((m) => m.path === "" || m.path.startsWith("[anon"));
  anon.sort((a, b) => (a.start < b.start ? -1 : 1));
  const out = {};
  const add = (name, m) => {
    const g = (out[name] ??= { pss: 0, rss: 0, privateDirty: 0, count: 0 });
    g.pss += (m.kb.Pss ?? 0) / MB;
    g.rss += (m.kb.Rss ?? 0) / MB;
    g.privateDirty += (m.kb.Private_Dirty ?? 0) / MB;
    g.count++;
  };
  const rest = [];
  for (let i = 0; i < anon.length; i++) {
    const m = anon[i];
    const next = anon[i + 1];
    if (m.start % ARENA === 0n && m.perms.startsWith("rw") &&
        (m.end - m.start === ARENA || (next && next.start === m.end && next.perms.startsWith("---") &&
          next.end === m.start + ARENA))) {
      add("anonymous: malloc thread arenas (64 MiB heaps)", m);
      if (m.end - m.start !== ARENA) add("anonymous: malloc thread arenas (64 MiB heaps)", anon[++i]);
    } else if (m.perms.startsWith("rwx")) {
      add("anonymous: JIT code", m);
    } else {
      rest.push(m);
    }
  }
  const regions = [];
  for (const m of rest) {
    const last = regions[regions.length - 1];
    if (last && last.end === m.start) {
      last.end = m.end;
      last.maps.push(m);
    } else {
      regions.push({ start: m.start, end: m.end, maps: [m] });
    }
  }
  for (const r of regions) {
    const size = Number(r.end - r.start) / 1048576;
    const name = size >= 128 ? "anonymous: regions >= 128 MiB (engine allocator, JS heap)"
      : size >= 1 ? "anonymous: regions 1-128 MiB (large malloc blocks, engine pages)"
        : "anonymous: regions < 1 MiB";
    for (const m of r.maps) add(name, m);
  }
  return out;
}

/** One process's PSS by group (MB): { group: { pss, rss, privateDirty, count } }. */
export function groupSmaps(pid) {
  let exe = null;
  try {
    exe = fs.readlinkSync(`/proc/${pid}/exe`);
  } catch {
    // not readable: no executable group
  }
  const maps = readSmaps(pid);
  const out = {};
  const rest = [];
  for (const m of maps) {
    const found = GROUPS.find(([, test]) => test(m, exe));
    if (!found) {
      rest.push(m);
      continue;
    }
    const g = (out[found[0]] ??= { pss: 0, rss: 0, privateDirty: 0, count: 0 });
    g.pss += (m.kb.Pss ?? 0) / MB;
    g.rss += (m.kb.Rss ?? 0) / MB;
    g.privateDirty += (m.kb.Private_Dirty ?? 0) / MB;
    g.count++;
  }
  Object.assign(out, anonymousGroups(rest));
  return out;
}

/** The largest single files mapped (fonts, libraries), by PSS: [{ path, pss }] (MB). */
export function largestFiles(pid, n = 8) {
  const byPath = new Map();
  for (const m of readSmaps(pid)) {
    if (m.path === "" || m.path.startsWith("[")) continue;
    byPath.set(m.path, (byPath.get(m.path) ?? 0) + (m.kb.Pss ?? 0) / MB);
  }
  return [...byPath].sort((a, b) => b[1] - a[1]).slice(0, n).map(([p, pss]) => ({ path: p, pss }));
}

/** Two processes' groups side by side as lines of a table (MB of PSS), largest first. */
export function sideBySide(title, left, right, names = ["program", "anchor"]) {
  const keys = [...new Set([...Object.keys(left), ...Object.keys(right)])];
  const pss = (g, k) => g[k]?.pss ?? 0;
  keys.sort((a, b) => Math.max(pss(right, b), pss(left, b)) - Math.max(pss(right, a), pss(left, a)));
  const pad = (s, n) => String(s).padEnd(n);
  const num = (v) => v.toFixed(1).padStart(8);
  const lines = [`${pad(title, 62)}${names[0].padStart(9)}${names[1].padStart(9)}${"diff".padStart(9)}`];
  let tl = 0;
  let tr = 0;
  for (const k of keys) {
    const l = pss(left, k);
    const r = pss(right, k);
    tl += l;
    tr += r;
    if (Math.abs(l) < 0.05 && Math.abs(r) < 0.05) continue;
    lines.push(`  ${pad(k, 60)}${num(l)} ${num(r)} ${num(l - r)}`);
  }
  lines.push(`  ${pad("total", 60)}${num(tl)} ${num(tr)} ${num(tl - tr)}`);
  return lines;
}
