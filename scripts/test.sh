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
# then the interface tests (Vitest). Most tests mostly wait (on the program and its web engine,
# on the local backend, which serves one suite at a time), so the sanitizer and fuzz builds run
# beside them on the processor time they leave idle, and never take it from a test. Before any
# build, every C++ source is checked against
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
# Steps that run beside others take only the processor time left idle (SCHED_IDLE; nice 19
# where that cannot be had).
idle=(nice -n 19)
if chrt --idle 0 true 2>/dev/null; then idle=(chrt --idle 0); fi

# A step in the background: `background KEY TITLE COMMAND` runs COMMAND (a shell line) in a
# process group of its own, its output kept in build-logs/KEY.log; `finish KEY` waits for it,
# shows its output and its time, and returns its status. An interrupted or failed run stops
# every step still running.
mkdir -p build-logs
declare -A job_pid=()
background() {
  local key=$1 title=$2 command=$3 offset=$((SECONDS - started))
  setsid bash -c "start=\$SECONDS; $command; rc=\$?
    echo \"[test.sh] $title: \$((SECONDS - start)) s, ended at \$((SECONDS - start + $offset)) s\"; exit \$rc" \
    >"build-logs/$key.log" 2>&1 </dev/null &
  job_pid[$key]=$!
  echo "[test.sh] $title: started in the background (build-logs/$key.log)"
}
finish() {
  local rc=0
  wait "${job_pid[$1]}" || rc=$?
  unset "job_pid[$1]"
  cat "build-logs/$1.log"
  return $rc
}
# A step stopped so early that it has no process group yet is stopped by its pid.
stop_all() { for pid in "${job_pid[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true; done; }
trap stop_all EXIT
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
step() { # step NAME: prints the time since step_start
  echo "[test.sh] $1: $((SECONDS - step_start)) s, ended at $((SECONDS - started)) s"
}

# The plain build first: the end-to-end suites need it, and a build that fails ends the command
# here. It keeps -O2, where g++'s flow-based warnings (-Werror) see what they see in a release
# build; -g1 is enough for the stack trace of a crash in an end-to-end suite.
build="${KAVRO_TEST_BUILD_DIR:-build-test}"
step_start=$SECONDS
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_TESTS=ON -DKAVRO_WERROR=ON \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DKAVRO_REQUIRE_ALL_TESTS=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs" --target kavro kavro_bench_anchor kavro_bench_fetch_breakdown kavro_bench_roundtrip kavro_bench_json_read
step "build plain (program, bench tools)"

# The sanitizer build, every native test binary, beside the end-to-end suites: -O0 compiles in
# about two thirds of the time of -O1 with the same checks (the plain build's -O2 keeps the
# optimiser's warnings); -g1 (line tables) gives stack traces with file and line. Asio's
# coroutine frames free recycled blocks with free() that operator new gave (the mismatch g++
# also warns about): that one check is off.
export asan="${KAVRO_ASAN_BUILD_DIR:-build-asan}" build jobs launcher_text="${launcher[*]}"
build_asan() {
  local san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  # shellcheck disable=SC2086
  cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_TESTS=ON -DKAVRO_REQUIRE_ALL_TESTS=ON \
    $launcher_text "-DCMAKE_C_FLAGS=$san" "-DCMAKE_CXX_FLAGS=$san" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null &&
    cmake --build "$asan" -j "$jobs" --target kavro_native_tests
}
build_fuzz() { bash tests/fuzz/run.sh build; }
# Every test has a time-out of its own (tests/CMakeLists.txt); --timeout only covers a test
# that would have none.
run_e2e() { cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 300 -L 'e2e|bench'; }
export -f build_asan build_fuzz run_e2e
# The end-to-end harness adds a line here for each program it had to send SIGTERM after its
# session closed (tests/e2e/README.md); counted once the suites have ended.
sigterm_record="test-artifacts/e2e/sigterm-ends.txt"
rm -f "$sigterm_record"
background asan "build asan (native tests)" "${idle[*]} bash -c build_asan"
background e2e "run e2e suites and bench smoke (plain)" run_e2e

# Then the fuzz build, beside the rest of the end-to-end suites and the native tests.
asan_built=1
finish asan || { asan_built=0; status=1; }
background fuzz "build fuzz" "${idle[*]} bash -c build_fuzz"

# The native tests run once the end-to-end suites have ended, so that no two test layers share
# the machine; twice as many at once as there are processors, since most of them wait on the
# local backend (one case at a time) or on timers.
finish e2e || status=1
if [ -s "$sigterm_record" ]; then
  echo "[test.sh] e2e: $(wc -l <"$sigterm_record") program(s) sent SIGTERM after their session closed," \
    "$(grep -vc ': exit 0$' "$sigterm_record" || true) of them not ending with exit 0 in time ($sigterm_record)"
else
  echo "[test.sh] e2e: no program needed a SIGTERM after its session closed"
fi
if [ $asan_built -eq 1 ]; then
  step_start=$SECONDS
  (cd "$asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:alloc_dealloc_mismatch=0 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --output-on-failure -j "$((2 * jobs))" --timeout 300 -LE 'e2e|bench|fuzz') || status=1
  step "run native tests (asan)"
fi

if finish fuzz; then
  step_start=$SECONDS
  (cd "${KAVRO_FUZZ_BUILD_DIR:-build-fuzz}" && ctest --output-on-failure -j "$jobs" -L fuzz) || status=1
  step "run fuzz targets"
else
  status=1
fi

# Vitest takes one worker fewer than there are processors unless told.
step_start=$SECONDS
(cd ui && NO_COLOR=1 npx vitest run --maxWorkers="$jobs" --minWorkers=1) || status=1
step "run interface tests (vitest)"

echo "[test.sh] total: $((SECONDS - started)) s, $([ $status -eq 0 ] && echo passed || echo FAILED)"
exit $status
