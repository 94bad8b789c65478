#!/usr/bin/env bash
# Makes the libraries of the Windows x64 build and prints their prefix.
#   scripts/windows-deps.sh
# The cross compiler, Wine and mingw's zlib come from Debian's archive
# (scripts/install-deps.sh installs them when missing). libsodium, Nettle
# (no public-key part, so no GMP) and miniupnpc are cross-built, static,
# from the same Debian source packages as the Linux build's libraries, and
# GoogleTest from Debian's googletest sources. RapidJSON is header-only:
# the prefix holds a folder with only its headers.
# The prefix is kept outside the checkout, under a key made of the package
# versions and this script, so that another checkout on the machine (CI's
# fresh clone) reuses it: only the first run builds (a few minutes).
# Progress and the build logs' tails go to stderr; stdout is the prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
host=x86_64-w64-mingw32
toolchain=$root/cmake/toolchain-windows-x64.cmake

have_packages() {
  local p
  for p in g++-mingw-w64-x86-64-posix wine64 libz-mingw-w64-dev dpkg-dev autoconf automake libtool m4 \
           googletest libsodium-dev nettle-dev libminiupnpc-dev rapidjson-dev cmake make; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || return 1
  done
}
have_packages || scripts/install-deps.sh >&2

# The source of each library is the one the Linux build's package came from.
source_of() { dpkg-query -W -f='${source:Package}=${source:Version}\n' "$1" | head -n1; }
sources=("$(source_of libsodium-dev)" "$(source_of nettle-dev)" "$(source_of libminiupnpc-dev)")
key=$({
  printf '%s\n' "${sources[@]}"
  dpkg-query -W -f='${Package}=${Version}\n' g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev \
    libz-mingw-w64-dev googletest rapidjson-dev
  cat "$0" "$toolchain"
} | sha256sum | cut -c1-16)
cache=${ORBELUNE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/orbelune}
prefix=$cache/windows-$key
if [[ -f $prefix/.complete ]]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
# One build at a time per machine; a second caller waits and then finds it.
exec 8>"$cache/windows.lock"
flock 8
if [[ -f $prefix/.complete ]]; then
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d "$cache/windows-build.XXXXXX")
srclist=$work/deb-src.list
cleanup() {
  rm -rf "$work" "$prefix.partial"
}
trap cleanup EXIT
rm -rf "$prefix.partial"
stage=$prefix.partial
mkdir -p "$stage"

jobs=${ORBELUNE_JOBS:-$(nproc)}
log=$work/build.log
# Runs one build step with its output in the log; on failure the log's tail.
run() {
  if ! nice "$@" >>"$log" 2>&1; then
    echo "windows-deps: failed: $*" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}

# The source packages, from a deb-src list of this script's own that only
# this script's apt calls read: the machine's lists stay as they are.
echo "windows-deps: fetching ${sources[*]}" >&2
. /etc/os-release
cat >"$srclist" <<EOF
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $VERSION_CODENAME main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $VERSION_CODENAME-updates main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security $VERSION_CODENAME-security main
EOF
apt_src=(-o Dir::Etc::SourceList="$srclist" -o Dir::Etc::SourceParts=/dev/null -o APT::Get::List-Cleanup=0
         -o DPkg::Lock::Timeout=600 -o APT::Sandbox::User=root)
run apt-get "${apt_src[@]}" update
(cd "$work" && run apt-get "${apt_src[@]}" source --only-source "${sources[@]}")
unpacked() { find "$work" -maxdepth 1 -type d -name "$1-*" | head -n1; }

export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
cflags="-O2 -g0"

echo "windows-deps: building libsodium" >&2
# Debian's libsodium source is a tag of the repository: no configure yet.
(cd "$(unpacked libsodium)" &&
  run autoreconf -fi &&
  run ./configure --host=$host --prefix="$stage" --disable-shared --enable-static CFLAGS="$cflags" &&
  run make -j "$jobs" install)

echo "windows-deps: building nettle" >&2
(cd "$(unpacked nettle)" &&
  run ./configure --host=$host --prefix="$stage" --disable-shared --enable-static --disable-public-key \
    --disable-documentation --disable-openssl CFLAGS="$cflags" &&
  run make -j "$jobs" install)

echo "windows-deps: building miniupnpc" >&2
run cmake -S "$(unpacked miniupnpc)" -B "$work/miniupnpc-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DUPNPC_BUILD_STATIC=ON -DUPNPC_BUILD_SHARED=OFF \
  -DUPNPC_BUILD_TESTS=OFF -DUPNPC_BUILD_SAMPLE=OFF
run cmake --build "$work/miniupnpc-build" -j "$jobs" --target install
# The static library needs its users to say so (MINIUPNP_STATICLIB) and
# Winsock; the description says both.
mkdir -p "$stage/lib/pkgconfig"
cat >"$stage/lib/pkgconfig/miniupnpc.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: miniupnpc
Description: UPnP IGD client, static
Version: ${sources[2]#*=}
Cflags: -I\${includedir} -DMINIUPNP_STATICLIB
Libs: -L\${libdir} -lminiupnpc -liphlpapi -lws2_32
EOF

echo "windows-deps: building googletest" >&2
gtest_src=/usr/src/googletest
run cmake -S "$gtest_src" -B "$work/googletest-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON
run cmake --build "$work/googletest-build" -j "$jobs" --target install

# RapidJSON: its headers alone, so that the cross compiler sees nothing else
# of the build machine's include folder.
mkdir -p "$stage/rapidjson"
ln -s /usr/include/rapidjson "$stage/rapidjson/rapidjson"

# The .pc files and CMake packages name the staging folder; they name the
# prefix once it is in place.
grep -rlF "$stage" "$stage/lib" | xargs -r sed -i "s|$stage|$prefix|g"
touch "$stage/.complete"
mv "$stage" "$prefix"
echo "windows-deps: built $prefix" >&2
echo "$prefix"
