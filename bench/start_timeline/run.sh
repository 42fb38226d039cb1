#!/usr/bin/env bash
# The start of the program and of the anchor step by step: each is started ROUNDS times in turn
# (the order rotated every round), in a fresh profile as the start benchmark makes one (a saved
# user, no session bus of its own), with marks.c preloaded. Then summary.py prints, for every
# step, the median time from the spawn, and the first call's time per round against the first
# name's.
#
#   bash bench/start_timeline/run.sh [--rounds N] [--out DIR] NAME=PROGRAM [NAME=PROGRAM ...]
#   e.g. bash bench/start_timeline/run.sh anchor=build/bench/kavro_bench_anchor program=build/src/app/kavro
#
# PROGRAM is a test build of the program (it prints its start marks) or the anchor. Runs under
# Xvfb when there is no display.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
rounds=10
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    *=*) break ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--rounds N] [--out DIR] NAME=PROGRAM ..." >&2; exit 2; }
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$0" --rounds "$rounds" ${out:+--out "$out"} "$@"
fi
out="${out:-$(mktemp -d "${TMPDIR:-/tmp}/kavro-start-timeline-XXXXXX")}"
mkdir -p "$out"
gcc -O2 -shared -fPIC -o "$out/marks.so" "$here/marks.c" -ldl
locale="$(locale -a 2>/dev/null | grep -iE '^zh_CN\.utf-?8$' | head -1 || true)"
identifier="${KAVRO_IDENTIFIER:-cn.hengchuan.kavro}"

descendants() {
  local p
  for p in $(ps -o pid= --ppid "$1" 2>/dev/null); do echo "$p"; descendants "$p"; done
}

one_start() {  # NAME PROGRAM ROUND
  local name=$1 program=$2 round=$3 base="$out/$1-$3" profile pid i
  profile="$(mktemp -d "${TMPDIR:-/tmp}/kavro-start-profile-XXXXXX")"
  mkdir -p "$profile/home/.local/share/$identifier" "$profile/home/.config" "$profile/home/.cache" "$profile/runtime"
  chmod 700 "$profile/runtime"
  printf '%s\n' '{"name":"端到端","en_name":"E2E","avatar_url":"","open_id":"ou_e2e","union_id":"on_e2e"}' \
    > "$profile/home/.local/share/$identifier/feishu_user.json"
  rm -f "$base".*
  local env=(env -i PATH="$PATH" DISPLAY="$DISPLAY" HOME="$profile/home" XDG_DATA_HOME="$profile/home/.local/share"
             XDG_CONFIG_HOME="$profile/home/.config" XDG_CACHE_HOME="$profile/home/.cache"
             XDG_RUNTIME_DIR="$profile/runtime" TZ=Europe/Berlin LANG="${locale:-C.UTF-8}" NO_AT_BRIDGE=1
             GDK_BACKEND=x11 MESA_SHADER_CACHE_DISABLE=true KAVRO_TEST_UPDATE_FEED=off
             SUPABASE_URL="${SUPABASE_URL:-http://127.0.0.1:9}" KAVRO_BENCH_START_MARK=1 BENCH_START_MARK=1
             LD_PRELOAD="$out/marks.so" START_MARKS="$base.marks")
  [ -n "$locale" ] && env+=(LC_ALL="$locale")
  [ -n "${XAUTHORITY:-}" ] && env+=(XAUTHORITY="$XAUTHORITY")
  date +%s%N > "$base.spawn"
  "${env[@]}" "$program" > "$base.stdout" 2> "$base.stderr" &
  pid=$!
  for i in $(seq 1 1000); do grep -q "first" "$base.stdout" 2>/dev/null && break; sleep 0.01; done
  sleep 0.5  # the first screen's own calls
  local tree
  tree="$pid $(descendants "$pid")"
  kill $tree 2>/dev/null || true
  sleep 0.3
  kill -9 $tree 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$profile"
}

specs=("$@")
for round in $(seq 1 "$rounds"); do
  for j in "${!specs[@]}"; do
    spec="${specs[$(( (j + round) % ${#specs[@]} ))]}"
    one_start "${spec%%=*}" "${spec#*=}" "$round"
  done
done
names=()
for spec in "${specs[@]}"; do names+=("${spec%%=*}"); done
python3 "$here/summary.py" "$out" "${names[@]}"
echo "marks: $out" >&2
