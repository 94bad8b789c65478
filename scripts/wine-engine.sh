#!/bin/sh
# Runs a Windows executable under Wine with a prefix prepared by the test
# command's Windows stage:
#   scripts/wine-engine.sh WINE_DIR EXE [ARGS...]
# WINE_DIR holds "root", the prefix whose server the stage keeps running,
# and "template", a finished copy of it. Wine makes its sockets in its
# server, so they live in the server's network namespace, not the caller's:
# started inside a named network namespace (a lab host), the executable
# gets a prefix of that namespace's own, copied from the template, whose
# server then starts there too; in the machine's namespace it shares the
# running server. The environment is not needed: the tests start engines
# with a bare one.
set -eu
dir=$1
exe=$2
shift 2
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
exec "$wine64" "$exe" "$@"
