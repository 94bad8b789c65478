#!/usr/bin/env bash
# Exits 0 when /usr/bin/qemu-aarch64-static runs a threaded aarch64 program
# here, 1 with the reason on standard output when it does not (some kernels
# leave qemu-user 7.2 hanging at the first thread a program starts). The
# test command runs the arm64 engine only where it can.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(mktemp -d /tmp/orbelune-emulator.XXXXXX)
trap 'rm -rf "$dir"' EXIT
aarch64-linux-gnu-gcc -O2 -pthread -o "$dir/threads" scripts/emulator-threads.c
if out=$(timeout 20 /usr/bin/qemu-aarch64-static -L /usr/aarch64-linux-gnu "$dir/threads" </dev/null 2>&1) &&
  [[ $out == "threads ok" ]]; then
  exit 0
fi
echo "qemu-user cannot start a thread here ($(/usr/bin/qemu-aarch64-static --version | head -n 1), kernel $(uname -r)): a two-thread aarch64 program hangs at its first thread"
exit 1
