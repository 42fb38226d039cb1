#!/usr/bin/env bash
# Installs every build and test dependency on a Debian 12 machine. Safe to run again:
# it installs only what is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  libcurl4-openssl-dev nlohmann-json3-dev libsodium-dev libbrotli-dev libasio-dev
  libgtest-dev libgmock-dev
  ca-certificates openssl minisign curl
  postgresql python3 python3-psycopg2
  libglib2.0-bin xvfb xauth x11-utils dbus-x11 fonts-noto-cjk fonts-noto-color-emoji imagemagick locales
  clang-14 libclang-rt-14-dev gdb
  clang-format-14
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "[bootstrap] installing: ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The end-to-end tests run the program in the zh_CN.UTF-8 locale.
if ! locale -a 2>/dev/null | grep -qi '^zh_CN\.utf-\?8$'; then
  echo "[bootstrap] generating the zh_CN.UTF-8 locale"
  $SUDO sed -i 's/^# *zh_CN.UTF-8 UTF-8/zh_CN.UTF-8 UTF-8/' /etc/locale.gen
  grep -q '^zh_CN.UTF-8 UTF-8' /etc/locale.gen || echo 'zh_CN.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi

# npm packages of the interface and of the end-to-end tests (from their lock files).
root="$(cd "$(dirname "$0")/.." && pwd)"
for dir in ui tests/e2e; do
  if [ -f "$root/$dir/package-lock.json" ]; then
    stamp="$root/$dir/node_modules/.kavro-lock"
    if [ ! -f "$stamp" ] || ! cmp -s "$stamp" "$root/$dir/package-lock.json"; then
      echo "[bootstrap] npm ci in $dir"
      (cd "$root/$dir" && npm ci --no-audit --no-fund --loglevel=error)
      cp "$root/$dir/package-lock.json" "$stamp"
    fi
  fi
done
