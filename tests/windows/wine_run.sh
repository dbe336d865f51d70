#!/bin/sh
# usage: wine_run.sh PREFIX PROGRAM [ARGUMENT...]
# Runs a Windows program under Wine in the given prefix, with Wine's own
# diagnostics off, so that standard output and error are the program's alone,
# unless WINEDEBUG asks for some (the relay trace of the priority calls).
set -eu
[ $# -ge 2 ] || { echo "usage: $0 PREFIX PROGRAM [ARGUMENT...]" >&2; exit 2; }
export WINEPREFIX="$1" WINEDEBUG="${WINEDEBUG:--all}"
shift
exec wine "$@"
