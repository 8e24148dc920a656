#!/usr/bin/env bash
# Builds, then runs the server on this terminal's stdin/stdout.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" >&2
exec "$root/build/server/toy_server"
