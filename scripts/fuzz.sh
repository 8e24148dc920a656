#!/usr/bin/env bash
# Builds the wire-format fuzz target with clang's libFuzzer and runs it.
#   scripts/fuzz.sh [seconds]       (default 300)
# Extra arguments after the seconds go to libFuzzer. The corpus grows in
# fuzz-out/corpus, crash reproducers land in fuzz-out/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-300}
shift || true
cxx=${CXX_FUZZ:-clang++}
if ! command -v "$cxx" >/dev/null; then
  echo "fuzz.sh needs clang with libFuzzer (Debian: clang libclang-rt-14-dev)" >&2
  exit 1
fi
out="$root/build-fuzz"
mkdir -p "$out" "$root/fuzz-out/corpus"
"$cxx" -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" "$root"/wire/*.cpp "$root/fuzz/wire_fuzz.cpp" -lgmp -o "$out/wire_fuzz"
cd "$root/fuzz-out"
exec "$out/wire_fuzz" -max_total_time="$seconds" -dict="$root/fuzz/json.dict" \
  -max_len=8192 -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
  corpus "$root/fuzz/seeds" "$@"
