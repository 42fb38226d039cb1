#!/usr/bin/env bash
# Builds the program and runs it against the local backend on this machine
# (PostgreSQL and the stand-in backend on http://127.0.0.1:54321). Under Xvfb when
# there is no display.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/bootstrap.sh

build="${KAVRO_BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"

backend_pid=""
if [ -x tools/local_backend/serve.sh ]; then
  state_dir="${XDG_RUNTIME_DIR:-/tmp}/kavro-local-backend"
  tools/local_backend/serve.sh --port 54321 --state-dir "$state_dir" &
  backend_pid=$!
  trap '[ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 1 100); do
    if curl -fs http://127.0.0.1:54321/__admin/health >/dev/null 2>&1; then break; fi
    sleep 0.2
  done
fi

if [ -z "${DISPLAY:-}" ]; then
  exec_cmd=(xvfb-run -a -s "-screen 0 1280x800x24" "$build/src/app/kavro")
else
  exec_cmd=("$build/src/app/kavro")
fi
"${exec_cmd[@]}"
