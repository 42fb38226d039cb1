#!/usr/bin/env bash
# Builds everything with the tests and runs every test: the native tests under CTest
# (they start PostgreSQL and the local backend themselves) and the interface tests (Vitest).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/bootstrap.sh

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

build="${KAVRO_TEST_BUILD_DIR:-build-test}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_TESTS=ON -DKAVRO_WERROR=ON "${launcher[@]}"
cmake --build "$build" -j "$(nproc)"

status=0
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 600) || status=1

# The native tests once more, built with AddressSanitizer and UBSan (not the end-to-end
# suites); any report fails the test that made it. Asio's coroutine frames free recycled
# blocks with free() that operator new gave (the mismatch g++ also warns about): that one
# check is off.
asan="${KAVRO_ASAN_BUILD_DIR:-build-asan}"
san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_TESTS=ON "${launcher[@]}" \
  "-DCMAKE_C_FLAGS=$san" "-DCMAKE_CXX_FLAGS=$san" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"
cmake --build "$asan" -j "$(nproc)"
# The end-to-end suites and the benchmark smoke run drive the whole program and its web engine:
# they run in the build above.
(cd "$asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:alloc_dealloc_mismatch=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --output-on-failure -j "$(nproc)" --timeout 600 -LE 'e2e|bench' -E '^e2e_') || status=1

# The fuzz targets: a short, fixed number of inputs each over the committed seed corpus
# (tests/fuzz/README.md: longer runs).
bash tests/fuzz/run.sh build
(cd "${KAVRO_FUZZ_BUILD_DIR:-build-fuzz}" && ctest --output-on-failure -j "$(nproc)" -L fuzz) || status=1

if [ -f ui/package.json ] && grep -q '"test"' ui/package.json; then
  (cd ui && NO_COLOR=1 npx vitest run) || status=1
fi
exit $status
