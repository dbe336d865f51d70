#!/bin/sh
# usage: wine_prefix.sh create|remove DIR
# create: makes a fresh Wine prefix in DIR, Wine's own messages in DIR.log,
#         whose relay trace shows kernel32's priority calls alone, and
#         starts its Wine server to stay until remove.
# remove: ends the prefix's Wine server and removes DIR.
set -eu
[ $# -eq 2 ] || { echo "usage: $0 create|remove DIR" >&2; exit 2; }
export WINEPREFIX="$2" WINEDEBUG=-all
case "$1" in
create)
    rm -rf "$WINEPREFIX" "$WINEPREFIX.log"
    # Console programs need neither Mono nor Gecko; their installers would ask.
    WINEDLLOVERRIDES="mscoree,mshtml=" wineboot --init >"$WINEPREFIX.log" 2>&1 ||
        { cat "$WINEPREFIX.log" >&2; exit 1; }
    # A relay trace (WINEDEBUG=-all,+relay) shows the priority calls alone.
    wine reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ \
        /d 'KERNEL32.SetPriorityClass;KERNEL32.SetThreadPriority' /f >>"$WINEPREFIX.log" 2>&1 ||
        { cat "$WINEPREFIX.log" >&2; exit 1; }
    # A server that ends when its last program does can end while the next
    # one connects ("recvmsg: Connection reset by peer"): the tests' server
    # stays until remove.
    wineserver --wait
    wineserver --persistent </dev/null >>"$WINEPREFIX.log" 2>&1
    # Wine's services start with the first program the server sees, holding
    # its descriptors as long as the server runs: this one, not a test's.
    WINEDLLOVERRIDES="mscoree,mshtml=" wineboot </dev/null >>"$WINEPREFIX.log" 2>&1 ||
        { cat "$WINEPREFIX.log" >&2; exit 1; }
    ;;
remove)
    # The server may have ended by itself already.
    wineserver --kill 2>/dev/null || true
    rm -rf "$WINEPREFIX" "$WINEPREFIX.log"
    ;;
*)
    echo "usage: $0 create|remove DIR" >&2
    exit 2
    ;;
esac
