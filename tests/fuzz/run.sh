#!/usr/bin/env bash
# The fuzz targets of tests/fuzz, built with clang, libFuzzer, AddressSanitizer and UBSan.
#
#   bash tests/fuzz/run.sh SECONDS [TARGET...]   build, then run each target for SECONDS
#   bash tests/fuzz/run.sh build                 build only (the test command runs the
#                                                 short fixed runs through CTest, label fuzz)
#
# Build folder: $KAVRO_FUZZ_BUILD_DIR, default build-fuzz. Each run starts from the committed
# seed corpus and keeps what it finds in BUILD/tests/fuzz/long/<target>/ (crashes there too).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
build="${KAVRO_FUZZ_BUILD_DIR:-build-fuzz}"
targets_all=(json_records json_roundtrip text base64 bridge)

cc="$(command -v clang-14 || command -v clang)"
cxx="$(command -v clang++-14 || command -v clang++)"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Asio enables C++20 coroutines for clang only through <experimental/coroutine>: name them.
# UBSan's function check is left out: clang 14 cannot emit it for coroutine frames.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined"
flags="$flags -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1"
# Line tables only: a crash's stack trace names file and line. The test command's short fixed
# runs build at -O0, which compiles in half the time with the same sanitizer checks; a timed run
# builds at -O1 for the inputs a second (the folder is reconfigured and rebuilt when it changes).
opt="-O1"
[ "${1:-build}" = "build" ] && opt="-O0"
CC="$cc" CXX="$cxx" cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$opt -gline-tables-only -DNDEBUG" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$opt -gline-tables-only -DNDEBUG" \
  -DKAVRO_TESTS=ON -DKAVRO_FUZZ=ON "${launcher[@]}" \
  "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_targets

[ "${1:-build}" = "build" ] && exit 0
seconds="$1"
shift
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=("${targets_all[@]}")

status=0
for t in "${targets[@]}"; do
  work="$build/tests/fuzz/long/$t"
  mkdir -p "$work/corpus"
  echo "== fuzz_$t for ${seconds}s"
  if ! UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$build/tests/fuzz/fuzz_$t" \
      -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$work/" "$work/corpus" "tests/fuzz/corpus/$t" 2>"$work/log.txt"; then
    status=1
    echo "fuzz_$t FAILED: see $work/log.txt"
  fi
  grep -E "^Done [0-9]+ runs|stat::number_of_executed_units|stat::peak_rss_mb" "$work/log.txt" || true
done
exit $status
