#!/usr/bin/python3
"""Starts the local backend detached for a test run, or stops it.

  fixture.py start --state-dir DIR   free ports, waits until healthy, leaves it running
                                     (DIR/state.json describes it, DIR/backend.log is its output)
  fixture.py stop --state-dir DIR    stops the one started there and removes its data
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
PID_FILE = "backend.pid"


def our_process(pid):
    """True when pid is a local backend started from this folder (never signal anything else)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            argv = f.read().split(b"\0")
    except OSError:
        return False
    return any(a.endswith(b"local_backend.py") for a in argv)


def stop(state_dir):
    pid_path = os.path.join(state_dir, PID_FILE)
    try:
        with open(pid_path) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        pid = None
    if pid is not None and our_process(pid):
        os.kill(pid, signal.SIGTERM)
        deadline = time.time() + 30
        while time.time() < deadline and our_process(pid):
            time.sleep(0.1)
        if our_process(pid):
            os.kill(pid, signal.SIGKILL)
            time.sleep(0.5)
    for name in (PID_FILE, "state.json", "state.json.tmp"):
        try:
            os.remove(os.path.join(state_dir, name))
        except OSError:
            pass


def healthy(base):
    try:
        with urllib.request.urlopen(base + "/__admin/health", timeout=2) as r:
            return r.status == 200
    except OSError:
        return False


def start(state_dir, extra):
    os.makedirs(state_dir, exist_ok=True)
    stop(state_dir)  # a backend left over from an earlier run in this folder
    log = open(os.path.join(state_dir, "backend.log"), "ab")
    argv = ["/usr/bin/python3", os.path.join(HERE, "local_backend.py"), "--port", "0",
            "--https-port", "0", "--state-dir", state_dir] + extra
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True, close_fds=True)
    with open(os.path.join(state_dir, PID_FILE), "w") as f:
        f.write("%d\n" % proc.pid)
    state_file = os.path.join(state_dir, "state.json")
    deadline = time.time() + 90
    while time.time() < deadline:
        if proc.poll() is not None:
            break
        try:
            with open(state_file) as f:
                info = json.load(f)
            if info.get("pid") == proc.pid and healthy(info["http"]):
                print("local backend ready: %s" % json.dumps(info))
                return 0
        except (OSError, ValueError, KeyError):
            pass
        time.sleep(0.1)
    print("local backend did not start; its output:", file=sys.stderr)
    try:
        with open(os.path.join(state_dir, "backend.log"), "rb") as f:
            sys.stderr.write(f.read()[-6000:].decode("utf-8", "replace"))
    except OSError:
        pass
    if proc.poll() is None:
        proc.terminate()
    return 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("action", choices=["start", "stop"])
    ap.add_argument("--state-dir", required=True)
    a, extra = ap.parse_known_args()
    a.extra = extra
    state_dir = os.path.abspath(a.state_dir)
    if a.action == "start":
        extra = [x for x in a.extra if x != "--"]
        return start(state_dir, extra or ["--idle-exit", "3600"])
    stop(state_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
