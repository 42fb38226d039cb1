#!/usr/bin/env bash
# Builds what the tests need and runs every test. Three builds, each covering its own part:
#
#  - build-asan (AddressSanitizer + UBSan, g++): every native test binary, and every native
#    test (unit and backend cases, whole-binary runs, the process-end loop, the local backend's
#    own tests), against a private PostgreSQL and local backend that CTest starts;
#  - build-test (plain, -Werror): the program and the benchmark tools only, for the
#    end-to-end suites and the benchmark smoke run, which drive the whole program and its web
#    engine;
#  - build-fuzz (clang, libFuzzer + ASan + UBSan): the fuzz targets only, a short fixed run
#    each over the committed seed corpus (tests/fuzz/README.md: longer runs);
#
# then the interface tests (Vitest). Before any build, every C++ source is checked against
# .clang-format (scripts/format.sh --check): a source laid out otherwise fails the command
# at once, with its name. A tool some test needs that is missing fails the
# configure with its name (KAVRO_REQUIRE_ALL_TESTS). Each phase prints its time; the exit
# status is non-zero when any build or test failed.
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

# Asio's coroutine frames free recycled blocks with free() that operator new gave (the mismatch
# g++ also warns about): that one check is off.
# The sanitizer build is there for its checks: -O1 (what AddressSanitizer is meant to run at)
# and -g1 (line tables: stack traces with file and line, no variable or type information)
# compile in less than half the time of -O2 -g.
asan="${KAVRO_ASAN_BUILD_DIR:-build-asan}"
san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_TESTS=ON -DKAVRO_REQUIRE_ALL_TESTS=ON \
  "${launcher[@]}" "-DCMAKE_C_FLAGS=$san" "-DCMAKE_CXX_FLAGS=$san" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
cmake --build "$asan" -j "$jobs" --target kavro_native_tests
phase "build asan (native tests)"

# The plain build keeps -O2, where g++'s flow-based warnings (-Werror) see what they see in a
# release build; -g1 is enough for the stack trace of a crash in an end-to-end suite.
build="${KAVRO_TEST_BUILD_DIR:-build-test}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_TESTS=ON -DKAVRO_WERROR=ON \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DKAVRO_REQUIRE_ALL_TESTS=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs" --target kavro kavro_bench_anchor kavro_bench_fetch_breakdown kavro_bench_roundtrip kavro_bench_json_read
phase "build plain (program, bench tools)"

bash tests/fuzz/run.sh build
phase "build fuzz"

# Every test has a time-out of its own (tests/CMakeLists.txt); --timeout only covers a test
# that would have none.
(cd "$asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:alloc_dealloc_mismatch=0 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" --timeout 300 -LE 'e2e|bench|fuzz') || status=1
phase "run native tests (asan)"

(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 300 -L 'e2e|bench') || status=1
phase "run e2e suites and bench smoke (plain)"

(cd "${KAVRO_FUZZ_BUILD_DIR:-build-fuzz}" && ctest --output-on-failure -j "$jobs" -L fuzz) || status=1
phase "run fuzz targets"

(cd ui && NO_COLOR=1 npx vitest run) || status=1
phase "run interface tests (vitest)"

echo "[test.sh] total: $((SECONDS - started)) s, $([ $status -eq 0 ] && echo passed || echo FAILED)"
exit $status
