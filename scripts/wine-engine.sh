#!/bin/sh
# Runs a Windows executable under Wine with a prefix prepared by the test
# command's Windows stage:
#   scripts/wine-engine.sh [--exit-status] WINE_DIR EXE
# WINE_DIR holds "root", the prefix whose server the stage keeps running,
# and "template", a finished copy of it. Wine makes its sockets in its
# server, so they live in the server's network namespace, not the caller's:
# started inside a named network namespace (a lab host), the executable
# gets a prefix of that namespace's own, copied from the template, whose
# server then starts there too; in the machine's namespace it shares the
# running server. The environment is not needed: the tests start engines
# with a bare one.
#
# With --exit-status the executable runs under WINE_DIR/wine-exit-status.exe
# (scripts/wine-exit-status.c), and this script ends with the exit code
# Windows recorded for it. Wine's own status for a process is not always that
# code: on a loaded machine its server may kill a process whose Windows side
# has already ended, and a parent then sees SIGKILL.
set -eu
status=
if [ "$1" = --exit-status ]; then
  status=1
  shift
fi
dir=$1
exe=$2
prefix=$dir/root
ns=$(ip netns identify $$ 2>/dev/null || true)
if [ -n "$ns" ]; then
  prefix=$dir/ns-$ns
  if [ ! -d "$prefix" ]; then
    # Two engines may start in one namespace at once: one copy wins.
    cp -a "$dir/template" "$prefix.$$"
    mv -T "$prefix.$$" "$prefix" 2>/dev/null || rm -rf "$prefix.$$"
  fi
fi
WINEPREFIX=$prefix WINEDEBUG=-all
export WINEPREFIX WINEDEBUG
# Debian keeps Wine's 64-bit loader beside its wrapper, which wants 32-bit
# Wine.
wine64=/usr/lib/wine/wine64
[ -x "$wine64" ] || wine64=wine64
if [ -z "$status" ]; then
  exec "$wine64" "$exe"
fi
# Wine's drive Z: is the Unix root.
windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }
file=$(mktemp "$dir/exit-status.XXXXXX")
rc=0
"$wine64" "$dir/wine-exit-status.exe" "$(windows_path "$file")" "$(windows_path "$(realpath "$exe")")" || rc=$?
code=$(cat "$file")
rm -f "$file"
# No code recorded: the launcher itself was stopped; say what stopped it.
[ -n "$code" ] || exit "$rc"
# A code whose low byte is 0 must still read as a failure.
if [ "$code" -ne 0 ] && [ $((code % 256)) -eq 0 ]; then exit 1; fi
exit $((code % 256))
