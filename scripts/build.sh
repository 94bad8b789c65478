#!/usr/bin/env bash
# Configures and builds one variant into its own folder.
#   scripts/build.sh normal|asan|tsan|clang|fuzz [targets...]
#   scripts/build.sh release [x64|arm64...]
# The normal (GCC) build then runs clang's thread-safety analysis over the
# units it rebuilt, when clang-16 is installed (scripts/thread_safety.py;
# ORBELUNE_THREAD_SAFETY=0 skips it).
# release builds the self-contained engine for Linux x64 and arm64 (or the
# ones named) into build-release/: orbelune-direct-VERSION-linux-ARCH, its
# .sha256 and VERSION, the project's version, for the scripts that pack it.
#   scripts/build.sh windows [targets...]
# windows cross-builds for Windows x64 with mingw-w64 into build-windows/,
# against the libraries of scripts/windows-deps.sh (a prefix cached outside
# the checkout), tests included (they run under Wine), and copies the static,
# stripped engine to build-windows/orbelune-direct-win32-x64.exe with its
# .sha256.
set -euo pipefail
cd "$(dirname "$0")/.."
variant=${1:-normal}
shift || true
jobs=${ORBELUNE_JOBS:-$(nproc)}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  # Paths relative to the checkout, so that a fresh clone elsewhere still hits.
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

if [[ $variant == release ]]; then
  arches=("$@")
  ((${#arches[@]})) || arches=(x64 arm64)
  mkdir -p build-release
  for arch in "${arches[@]}"; do
    # The normal build's compile flags: the release executable is made of the
    # object code the tests ran (and ccache shares it); only the link differs.
    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBELUNE_RELEASE=ON -DORBELUNE_TESTS=OFF -DORBELUNE_BENCHMARKS=OFF)
    case $arch in
      x64) ;;
      arm64) args+=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-linux-arm64.cmake") ;;
      *) echo "unknown release architecture $arch (x64, arm64)" >&2; exit 2 ;;
    esac
    cmake -S . -B "build-release/$arch" -G "Unix Makefiles" "${args[@]}" "${launcher[@]}" >/dev/null
    cmake --build "build-release/$arch" -j "$jobs" --target orbelune-direct
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "build-release/$arch/CMakeCache.txt")
    name="orbelune-direct-$version-linux-$arch"
    cp "build-release/$arch/bin/orbelune-direct" "build-release/$name"
    (cd build-release && sha256sum "$name" > "$name.sha256")
    echo "$version" > build-release/VERSION
    echo "build-release/$name"
  done
  exit 0
fi

if [[ $variant == windows ]]; then
  prefix=$(scripts/windows-deps.sh)
  # The release link (static, stripped) for every executable of the build:
  # the tests run what ships.
  cmake -S . -B build-windows -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBELUNE_RELEASE=ON \
    -DORBELUNE_BENCHMARKS=OFF -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-windows-x64.cmake" \
    -DORBELUNE_WINDOWS_PREFIX="$prefix" "${launcher[@]}" >/dev/null
  if (($#)); then
    cmake --build build-windows -j "$jobs" --target "$@"
  else
    cmake --build build-windows -j "$jobs"
  fi
  if [[ -f build-windows/bin/orbelune-direct.exe ]]; then
    name=orbelune-direct-win32-x64.exe
    cp build-windows/bin/orbelune-direct.exe "build-windows/$name"
    (cd build-windows && sha256sum "$name" > "$name.sha256")
    sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-windows/CMakeCache.txt > build-windows/VERSION
    echo "build-windows/$name"
  fi
  exit 0
fi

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
cmake -S . -B "$dir" -G "Unix Makefiles" "${args[@]}" "${launcher[@]}" >/dev/null
if (($#)); then
  cmake --build "$dir" -j "$jobs" --target "$@"
else
  cmake --build "$dir" -j "$jobs"
fi
if [[ $variant == normal && ${ORBELUNE_THREAD_SAFETY:-1} != 0 ]]; then
  ORBELUNE_JOBS=$jobs scripts/thread_safety.py "$dir"
fi
