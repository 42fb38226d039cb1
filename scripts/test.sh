#!/usr/bin/env bash
# Builds everything with the tests and runs every test: the native tests under CTest
# (they start PostgreSQL and the local backend themselves) and the interface tests (Vitest).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/bootstrap.sh

build="${KAVRO_TEST_BUILD_DIR:-build-test}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRO_TESTS=ON -DKAVRO_WERROR=ON
cmake --build "$build" -j "$(nproc)"

status=0
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 600) || status=1

if [ -f ui/package.json ] && grep -q '"test"' ui/package.json; then
  (cd ui && NO_COLOR=1 npx vitest run) || status=1
fi
exit $status
