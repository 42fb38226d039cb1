#!/usr/bin/env bash
# Runs the local backend in the foreground: a private PostgreSQL and the stand-in services
# on 127.0.0.1. Ends (and removes its database) on SIGINT/SIGTERM.
#   tools/local_backend/serve.sh --port 54321 --state-dir DIR [--https-port Q] [--seed]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec /usr/bin/python3 "$here/local_backend.py" "$@"
