#!/usr/bin/env bash
# Installs the dependencies, then configures and builds, warnings as errors:
#   scripts/build.sh [CONFIG...]            (default: default)
# CONFIG     compiler  build type      sanitizers                 directory
# default    g++       RelWithDebInfo  -                          build/
# clang      clang++   RelWithDebInfo  -                          build-clang/
# asan       clang++   Debug           address, undefined         build-asan/
# tsan       g++       RelWithDebInfo  thread                     build-tsan/
# All but default leave out the benchmarks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
(($#)) || set -- default
for config in "$@"; do
  case $config in
    default) dir=build args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    clang) args=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    asan) args=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DTOY_SANITIZE=address,undefined) ;;
    tsan) args=(-DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOY_SANITIZE=thread) ;;
    *) echo "build.sh: unknown configuration '$config' (default, clang, asan, tsan)" >&2; exit 2 ;;
  esac
  if [ "$config" != default ]; then
    dir=build-$config
    # Their tests are named after the configuration, so that one CTest run
    # over several of them tells them apart.
    args+=(-DTOY_BUILD_BENCH=OFF "-DTOY_TEST_PREFIX=$config.")
  fi
  [ -n "${deps_done:-}" ] || { "$root/scripts/deps.sh"; deps_done=1; }
  cmake -S "$root" -B "$root/$dir" -DTOY_WARNINGS_AS_ERRORS=ON "${args[@]}" >/dev/null
  cmake --build "$root/$dir" -j "$(nproc)"
done
