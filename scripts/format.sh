#!/usr/bin/env bash
# Lays out every C++ source of the tree with clang-format-14 and the committed .clang-format.
#
#   bash scripts/format.sh            rewrites the files that differ
#   bash scripts/format.sh --check    names the files that differ and exits 1 when there are any
#
# The sources are the files git tracks under src/, tools/, tests/ and bench/ ending in .cpp,
# .hpp, .h or .cc, taken in a fixed order, so that every run on the same tree does the same.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *) echo "usage: bash scripts/format.sh [--check]" >&2; exit 2 ;;
esac

formatter="${CLANG_FORMAT:-clang-format-14}"
if ! command -v "$formatter" >/dev/null 2>&1; then
  echo "[format] $formatter not found (bash scripts/bootstrap.sh installs it)" >&2
  exit 2
fi
version="$("$formatter" --version)"
case "$version" in
  *"version 14."*) ;;
  *) echo "[format] $formatter is not clang-format 14 ($version): its layout would differ" >&2; exit 2 ;;
esac

mapfile -t files < <(git ls-files -- 'src/*' 'tools/*' 'tests/*' 'bench/*' |
  grep -E '\.(cpp|hpp|h|cc)$' | LC_ALL=C sort |
  while read -r f; do [ -f "$f" ] && printf '%s\n' "$f"; done)  # not a file deleted but not yet staged

# One formatter process for every file: --dry-run --Werror reports each place that differs as
# "FILE:LINE:COL: error: ...", and exits non-zero when there is any.
report="$("$formatter" --style=file --dry-run --Werror "${files[@]}" 2>&1)" && status=0 || status=$?
mapfile -t differ < <(printf '%s\n' "$report" |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*clang-format-violations.*$/\1/p' | LC_ALL=C sort -u)
if [ "$status" -ne 0 ] && [ "${#differ[@]}" -eq 0 ]; then
  printf '%s\n' "$report" >&2
  echo "[format] $formatter failed" >&2
  exit 2
fi

if [ "$check" -eq 1 ]; then
  if [ "${#differ[@]}" -gt 0 ]; then
    echo "[format] ${#differ[@]} of ${#files[@]} C++ sources differ from .clang-format:" >&2
    printf '  %s\n' "${differ[@]}" >&2
    echo "[format] run: bash scripts/format.sh" >&2
    exit 1
  fi
  echo "[format] ${#files[@]} C++ sources laid out as .clang-format says"
  exit 0
fi

if [ "${#differ[@]}" -gt 0 ]; then "$formatter" --style=file -i "${differ[@]}"; fi
echo "[format] ${#differ[@]} of ${#files[@]} C++ sources rewritten"
