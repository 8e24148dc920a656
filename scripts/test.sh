#!/usr/bin/env bash
# Builds, then runs every test (unit, BlueZ peer, end-to-end) through CTest:
#   scripts/test.sh [CONFIG...] [CTEST-OPTION...]
# CONFIG names builds of scripts/build.sh. Without one, runs what CI runs:
# the suite of the default build and the suite built with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer (asan), in one CTest run.
# Everything from the first option on goes to ctest, e.g.
#   scripts/test.sh tsan -L server --repeat until-fail:5
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
configs=()
while (($#)) && [[ $1 != -* ]]; do
  configs+=("$1")
  shift
done
((${#configs[@]})) || configs=(default asan)
"$root/scripts/build.sh" "${configs[@]}"

dir_of() { if [ "$1" = default ]; then echo "$root/build"; else echo "$root/build-$1"; fi; }
if ((${#configs[@]} == 1)); then
  cd "$(dir_of "${configs[0]}")"
else
  # One run over the builds: one summary, and the tests of all of them
  # share the cores.
  mkdir -p "$root/build-test"
  cd "$root/build-test"
  for c in "${configs[@]}"; do echo "subdirs(\"$(dir_of "$c")\")"; done >CTestTestfile.cmake
fi
ctest --output-on-failure -j "$(nproc)" "$@"
