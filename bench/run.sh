#!/usr/bin/env bash
# Runs every benchmark side by side in one run and prints one table of figures and ratios
# (also written as JSON under bench/results/).
#
#   bash bench/run.sh                     builds what it needs into bench/build, full sizes
#   bash bench/run.sh --smoke --build-dir DIR
#                                         each benchmark once at its smallest size, with the
#                                         program and tools of an existing test build
#   bash bench/run.sh --only start,memory [--build-dir DIR] [--shipping-build-dir DIR]
#                                         only those parts (start, memory, bridge, bundle, fetch,
#                                         largedata, list);
#                                         the memory of the build that ships is measured when
#                                         its folder is given (bash bench/run.sh builds it)
#   bash bench/run.sh --only list --build-dir DIR --list-baseline OLD [--list-baseline-label L]
#                                         the record list also on the test build in OLD (older
#                                         code), side by side with DIR's
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"

smoke=""
build=""
only=""
shipping=""
baseline=""
baseline_label="baseline"
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke="--smoke" ;;
    --build-dir) build="$(cd "$2" && pwd)"; shift ;;
    --only) only="$2"; shift ;;
    --shipping-build-dir) shipping="$(cd "$2" && pwd)"; shift ;;
    --list-baseline) baseline="$(cd "$2" && pwd)"; shift ;;
    --list-baseline-label) baseline_label="$2"; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

if [ -z "$build" ]; then
  build="$here/build"
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  # A test build: the program's test commands and WebKit automation are what the page drives.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_TESTS=ON "${launcher[@]}" >/dev/null
  cmake --build "$build" -j "$(nproc)" --target kavro kavro_bench_anchor kavro_bench_fetch_breakdown kavro_bench_roundtrip kavro_bench_json_read
  # The build that ships (no test commands, no automation): the figures that can be taken
  # without WebDriver come from it too.
  shipping="$here/build-ship"
  cmake -S "$root" -B "$shipping" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_TESTS=OFF "${launcher[@]}" >/dev/null
  cmake --build "$shipping" -j "$(nproc)" --target kavro
fi

# The npm packages, from the lock files.
[ -d "$root/tests/e2e/node_modules/selenium-webdriver" ] ||
  (cd "$root/tests/e2e" && npm ci --no-audit --no-fund --loglevel=error)
[ -d "$here/node_modules/@supabase/postgrest-js" ] ||
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)

export KAVRO_PROGRAM="$build/src/app/kavro"
export BENCH_ANCHOR="$build/bench/kavro_bench_anchor"
export BENCH_BREAKDOWN="$build/bench/kavro_bench_fetch_breakdown"
if [ -n "$shipping" ]; then export BENCH_SHIPPING_PROGRAM="$shipping/src/app/kavro"; fi
if [ -n "$baseline" ]; then
  export BENCH_LIST_BASELINE="$baseline/src/app/kavro" BENCH_LIST_BASELINE_LABEL="$baseline_label"
fi
mkdir -p "$here/results"
out="$here/results/$(date -u +%Y%m%dT%H%M%SZ)-$$${smoke:+-smoke}.json"
cd "$here"
xvfb-run -a -s "-screen 0 1280x800x24" node bench.mjs $smoke ${only:+--only "$only"} --out "$out"
