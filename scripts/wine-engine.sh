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
# Debian keeps Wine's 64-bit loader beside its wrapper, which wants 32-bit
# Wine.
wine64=/usr/lib/wine/wine64
[ -x "$wine64" ] || wine64=wine64
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=wineserver
WINEDEBUG=-all
export WINEDEBUG
ns=$(ip netns identify $$ 2>/dev/null || true)
if [ -n "$ns" ]; then
  prefix=$dir/ns-$ns
  # The first engine in a namespace copies the prefix and starts its server
  # for good, with Wine's own services, whose output goes nowhere: a server
  # that came and went with each engine cost seconds a start, and a service
  # of a server shutting down as the next engine started wrote its error
  # into that engine's standard error. Two engines may start in one
  # namespace at once; the lock makes the second wait for the first's boot.
  # The server ends with the namespace (the tests and the lab end what runs
  # in theirs) or at the end of the stage. A namespace made again under an
  # earlier one's name (its inode tells them apart) gets a fresh server.
  exec 9>"$prefix.lock"
  flock 9
  netns=$(stat -L -c %i /proc/self/ns/net)
  if [ "$(cat "$prefix.booted" 2>/dev/null)" != "$netns" ]; then
    if [ -d "$prefix" ]; then
      WINEPREFIX=$prefix "$wineserver" -k </dev/null >/dev/null 2>&1 9>&- || true
      rm -rf "$prefix"
    fi
    cp -a "$dir/template" "$prefix"
    WINEPREFIX=$prefix "$wineserver" -p </dev/null >/dev/null 2>&1 9>&-
    WINEPREFIX=$prefix "$wine64" wineboot </dev/null >/dev/null 2>&1 9>&-
    echo "$netns" > "$prefix.booted"
  fi
  exec 9>&-
fi
WINEPREFIX=$prefix
export WINEPREFIX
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
