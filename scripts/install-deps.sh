#!/usr/bin/env bash
# Installs from Debian's archive whatever the build, the tests and the demo
# need and the machine lacks, and the host kit's packages from npm. Safe to
# run again: it installs only what is missing. Needs root.
set -euo pipefail

# Several checkouts on one machine may run this at once: one at a time, and
# apt waits for a dpkg lock held by anything else.
exec 9>/tmp/orbelune-install-deps.lock
flock 9

packages=(
  # build
  cmake g++ make pkg-config python3 ccache
  rapidjson-dev libsodium-dev nettle-dev zlib1g-dev libminiupnpc-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # clang 16: -Wthread-safety build and libFuzzer
  clang-16 libclang-rt-16-dev
  # real components the tests start: STUN/TURN server and client, gateway, NAT
  coturn miniupnpd-nftables nftables iproute2 procps
  # release engine for arm64: Debian's cross compiler, the arm64 libraries
  # (multiarch, below) and user-mode emulation to test it
  g++-aarch64-linux-gnu qemu-user-static
  # engine for Windows x64: Debian's mingw-w64 cross compiler (POSIX threads),
  # its zlib, Wine to test it, and what scripts/windows-deps.sh needs to
  # unpack and configure Debian's source packages
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 dpkg-dev autoconf automake libtool m4
  # the host kit's long-call example drives a real browser (headless, no sandbox as root)
  chromium
)
# arm64 -dev packages install beside the amd64 ones once dpkg knows the
# architecture; they are only looked for after that.
arm64_packages=(libsodium-dev:arm64 nettle-dev:arm64 zlib1g-dev:arm64 libminiupnpc-dev:arm64)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
need_arch=0
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  need_arch=1
  missing+=("${arm64_packages[@]}")
else
  for p in "${arm64_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
fi
# The host kit (host/node) needs Node.js 18 or newer and npm; Debian 12's
# nodejs is 18. A newer node installed by other means is kept.
if ! command -v node >/dev/null 2>&1 || (($(node -p 'process.versions.node.split(".")[0]') < 18)); then
  missing+=(nodejs npm)
elif ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: missing packages (${missing[*]}) and not root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  if ((need_arch)); then
    dpkg --add-architecture arm64
  fi
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The host kit's packages, exactly as locked; skipped while the lock is the
# one installed last.
kit="$(dirname "$0")/../host/node"
if [[ -f $kit/package-lock.json ]] && ! cmp -s "$kit/package-lock.json" "$kit/node_modules/.installed-lock"; then
  (cd "$kit" && npm ci --no-audit --no-fund --loglevel=error >/dev/null && cp package-lock.json node_modules/.installed-lock)
fi

# coturn's package starts a system service; the tests start their own servers.
if command -v systemctl >/dev/null 2>&1; then
  systemctl disable --now coturn >/dev/null 2>&1 || true
fi
exit 0
