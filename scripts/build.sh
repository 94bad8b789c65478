#!/usr/bin/env bash
# Configures and builds one variant into its own folder.
#   scripts/build.sh normal|asan|tsan|clang|fuzz [targets...]
# The normal (GCC) build then runs clang's thread-safety analysis over the
# units it rebuilt, when clang-16 is installed (scripts/thread_safety.py;
# ORBELUNE_THREAD_SAFETY=0 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
variant=${1:-normal}
shift || true
jobs=${ORBELUNE_JOBS:-$(nproc)}
case $variant in
  normal) dir=build; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)   dir=build-asan; args=(-DCMAKE_BUILD_TYPE=Debug -DORBELUNE_SANITIZE=address,undefined -DORBELUNE_BENCHMARKS=OFF) ;;
  tsan)   dir=build-tsan; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBELUNE_SANITIZE=thread -DORBELUNE_BENCHMARKS=OFF) ;;
  clang)  dir=build-clang; args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
                                 -DORBELUNE_WERROR=ON) ;;
  fuzz)   dir=build-fuzz; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
                                -DORBELUNE_FUZZ=ON -DORBELUNE_SANITIZE=address,undefined
                                -DORBELUNE_TESTS=OFF -DORBELUNE_BENCHMARKS=OFF) ;;
  *) echo "unknown variant $variant" >&2; exit 2 ;;
esac
if command -v ccache >/dev/null 2>&1; then
  # Paths relative to the checkout, so that a fresh clone elsewhere still hits.
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G "Unix Makefiles" "${args[@]}" >/dev/null
if (($#)); then
  cmake --build "$dir" -j "$jobs" --target "$@"
else
  cmake --build "$dir" -j "$jobs"
fi
if [[ $variant == normal && ${ORBELUNE_THREAD_SAFETY:-1} != 0 ]]; then
  ORBELUNE_JOBS=$jobs scripts/thread_safety.py "$dir"
fi
