#!/usr/bin/env bash
# Builds what the tests need and runs every test. Three builds, each covering its own part:
#
#  - build-test (plain, -Werror): the program and the benchmark tools only, for the
#    end-to-end suites and the benchmark smoke run, which drive the whole program and its web
#    engine;
#  - build-asan (AddressSanitizer + UBSan, g++): every native test binary, and every native
#    test (unit and backend cases, whole-binary runs, the process-end loop, the local backend's
#    own tests), against a private PostgreSQL and local backend that CTest starts;
#  - build-fuzz (clang, libFuzzer + ASan + UBSan): the fuzz targets only, a short fixed run
#    each over the committed seed corpus (tests/fuzz/README.md: longer runs);
#
# then the interface tests (Vitest). The plain build comes first; the end-to-end suites, which
# mostly wait on the program and its web engine, then run while the other two builds compile on
# the processor time they leave idle. Before any build, every C++ source is checked against
# .clang-format (scripts/format.sh --check): a source laid out otherwise fails the command at
# once, with its name. A tool some test needs that is missing fails the configure with its name
# (KAVRO_REQUIRE_ALL_TESTS). Each phase prints its time; the exit status is non-zero when any
# build or test failed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/bootstrap.sh

# The layout first: a check of seconds, before builds of minutes.
if ! bash scripts/format.sh --check; then
  echo "[test.sh] FAILED: C++ sources differ from .clang-format (bash scripts/format.sh lays them out)" >&2
  exit 1
fi

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
jobs="$(nproc)"
status=0
started=$SECONDS
phase_start=$SECONDS
phase() { # phase NAME: prints the time of the phase that just ended
  echo "[test.sh] $1: $((SECONDS - phase_start)) s"
  phase_start=$SECONDS
}
# The builds that run beside the end-to-end suites take only the processor time those leave
# idle (SCHED_IDLE; nice 19 where that cannot be had), so that the suites see an unloaded machine.
idle=(nice -n 19)
if chrt --idle 0 true 2>/dev/null; then idle=(chrt --idle 0); fi

# The plain build first: the end-to-end suites need it and run while the other builds compile.
# It keeps -O2, where g++'s flow-based warnings (-Werror) see what they see in a release build;
# -g1 is enough for the stack trace of a crash in an end-to-end suite.
build="${KAVRO_TEST_BUILD_DIR:-build-test}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_TESTS=ON -DKAVRO_WERROR=ON \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DKAVRO_REQUIRE_ALL_TESTS=ON "${launcher[@]}" >/dev/null
plain_built=1
cmake --build "$build" -j "$jobs" --target kavro kavro_bench_anchor kavro_bench_fetch_breakdown kavro_bench_roundtrip kavro_bench_json_read || {
  plain_built=0
  status=1
}
phase "build plain (program, bench tools)"

# The end-to-end suites and the benchmark smoke run, in the background, in a process group of
# their own (stopped whole if this script is interrupted); their output is shown when they end.
# Every test has a time-out of its own (tests/CMakeLists.txt); --timeout only covers a test
# that would have none.
e2e_log="$build/e2e-ctest.log"
e2e_pid=""
if [ $plain_built -eq 1 ]; then
  setsid bash -c 'start=$SECONDS; cd "$1" && ctest --output-on-failure -j "$2" --timeout 300 -L "e2e|bench"; rc=$?
    echo "[test.sh] run e2e suites and bench smoke (plain, beside the builds): $((SECONDS - start)) s"; exit $rc' \
    e2e "$build" "$jobs" >"$e2e_log" 2>&1 </dev/null &
  e2e_pid=$!
  stop_e2e() { [ -z "$e2e_pid" ] || kill -TERM -- "-$e2e_pid" 2>/dev/null || true; }
  trap stop_e2e EXIT
  trap 'stop_e2e; exit 130' INT
  trap 'stop_e2e; exit 143' TERM
  echo "[test.sh] e2e suites and bench smoke started in the background (output: $e2e_log)"
fi

# The sanitizer build: -O0 compiles in about two thirds of the time of -O1 with the same checks
# (the plain build's -O2 keeps the optimiser's warnings); -g1 (line tables) gives stack traces
# with file and line. Asio's coroutine frames free recycled blocks with free() that operator
# new gave (the mismatch g++ also warns about): that one check is off.
asan="${KAVRO_ASAN_BUILD_DIR:-build-asan}"
san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
asan_built=1
"${idle[@]}" cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_TESTS=ON -DKAVRO_REQUIRE_ALL_TESTS=ON \
  "${launcher[@]}" "-DCMAKE_C_FLAGS=$san" "-DCMAKE_CXX_FLAGS=$san" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null || asan_built=0
if [ $asan_built -eq 1 ]; then
  "${idle[@]}" cmake --build "$asan" -j "$jobs" --target kavro_native_tests || asan_built=0
fi
[ $asan_built -eq 1 ] || status=1
phase "build asan (native tests)"

fuzz_built=1
"${idle[@]}" bash tests/fuzz/run.sh build || { fuzz_built=0; status=1; }
phase "build fuzz"

if [ -n "$e2e_pid" ]; then
  e2e_status=0
  wait "$e2e_pid" || e2e_status=$?
  e2e_pid=""
  cat "$e2e_log"
  [ $e2e_status -eq 0 ] || status=1
  phase "wait for the e2e suites"
fi

if [ $asan_built -eq 1 ]; then
  (cd "$asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:alloc_dealloc_mismatch=0 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --output-on-failure -j "$jobs" --timeout 300 -LE 'e2e|bench|fuzz') || status=1
  phase "run native tests (asan)"
fi

if [ $fuzz_built -eq 1 ]; then
  (cd "${KAVRO_FUZZ_BUILD_DIR:-build-fuzz}" && ctest --output-on-failure -j "$jobs" -L fuzz) || status=1
  phase "run fuzz targets"
fi

(cd ui && NO_COLOR=1 npx vitest run) || status=1
phase "run interface tests (vitest)"

echo "[test.sh] total: $((SECONDS - started)) s, $([ $status -eq 0 ] && echo passed || echo FAILED)"
exit $status
