"""The start timeline of bench/start_timeline/run.sh: python3 summary.py DIR NAME [NAME ...]

For every step, the median time (ms) from the spawn over the rounds, for each NAME side by side,
and the difference of the last name's to the first's; then each name's first call per round
against the first name's in the same round (median and middle half of the ratios)."""
import glob
import os
import re
import statistics
import sys

STEPS = [
    ("libraries loaded", lambda p, s: p == "main" and s == "libraries-loaded"),
    ("main", lambda p, s: p == "main" and s == "main"),
    ("gtk_init done", lambda p, s: p == "main" and s == "gtk-init-done"),
    ("web context made", lambda p, s: p == "main" and s == "web-context-made"),
    ("first load (web process spawned)", lambda p, s: p == "main" and s in ("load-html", "load-uri")),
    ("window shown", lambda p, s: p == "main" and s == "window-shown"),
    ("main loop", lambda p, s: p == "main" and s == "main-loop"),
    ("network process: main", lambda p, s: p == "WebKitNetworkProcess" and s == "main"),
    ("web process: main", lambda p, s: p == "WebKitWebProcess" and s == "main"),
    ("web process: gtk_init done", lambda p, s: p == "WebKitWebProcess" and s == "gtk-init-done"),
    ("page requested", lambda p, s: p == "main" and s.startswith("request-1 ")),
    ("entry script requested", lambda p, s: p == "main" and s.startswith("request-2 ")),
    ("first call", lambda p, s: s == "first-call"),
    ("second call (first screen)", lambda p, s: s == "second-call"),
]


def one_start(base):
    with open(base + ".spawn") as f:
        t0 = int(f.read().strip())
    events = []
    main_pid = None
    if os.path.exists(base + ".marks"):
        with open(base + ".marks") as f:
            lines = [l.rstrip("\n").split(" ", 3) for l in f if l.count(" ") >= 3]
        for ns, pid, program, step in lines:
            if main_pid is None:
                main_pid = pid
            events.append((int(ns), "main" if pid == main_pid else program, step))
    with open(base + ".stdout", errors="replace") as f:
        for line in f:
            m = re.search(r"first (?:command|message) (\d+)", line)
            if m:
                events.append((int(m.group(1)), "main", "first-call"))
            m = re.match(r"\[kavro\] command 2 \S+ (\d+)", line)
            if m:
                events.append((int(m.group(1)), "main", "second-call"))
    times = {}
    for ns, program, step in sorted(events):
        for name, match in STEPS:
            if name not in times and match(program, step):
                times[name] = (ns - t0) / 1e6
    return times


def main():
    folder, names = sys.argv[1], sys.argv[2:]
    runs = {}
    for name in names:
        runs[name] = {}
        for spawn in glob.glob(os.path.join(folder, f"{name}-*.spawn")):
            rnd = spawn[len(os.path.join(folder, name)) + 1:-len(".spawn")]
            if rnd.isdigit():
                runs[name][int(rnd)] = one_start(spawn[:-len(".spawn")])
    print(f"{'step (ms from spawn, median)':34}" + "".join(f"{n:>14}" for n in names) +
          (f"{'last-first':>12}" if len(names) > 1 else ""))
    for step, _ in STEPS:
        values = []
        for name in names:
            xs = [r[step] for r in runs[name].values() if step in r]
            values.append(statistics.median(xs) if xs else float("nan"))
        if all(v != v for v in values):
            continue
        diff = f"{values[-1] - values[0]:12.1f}" if len(names) > 1 else ""
        print(f"{step:34}" + "".join(f"{v:14.1f}" for v in values) + diff)
    ref = names[0]
    for name in names[1:]:
        ratios = sorted(runs[name][r]["first call"] / runs[ref][r]["first call"] for r in runs[name]
                        if r in runs[ref] and "first call" in runs[name][r] and "first call" in runs[ref][r])
        if ratios:
            n = len(ratios)
            print(f"first call, {name} / {ref} in the same round: median {statistics.median(ratios):.3f} "
                  f"(middle half {ratios[n // 4]:.3f}–{ratios[(3 * n) // 4]:.3f}, {n} rounds)")


if __name__ == "__main__":
    main()
