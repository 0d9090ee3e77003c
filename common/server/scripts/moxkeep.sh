#!/bin/sh
# A daemon under its moxmonp keeper: "start" returns once moxmonp reports the daemon ready,
# "stop" asks the keeper to end (SIGUSR2) and waits for it and the daemon.
# Usage: moxkeep.sh <keeper option> <daemon> start|stop [keeper's -a/-r/-w values]
bin=$(cd "$(dirname "$0")" && pwd -P)
opt=$1
daemon=$2
what=$3
shift 3 2>/dev/null || set --

# The processes running the installed program $1 (by the file they run, as the daemons
# count their own: a program merely named like it is none of them), with $2, when
# given, as their first argument.
pids_of() {
    for d in /proc/[0-9]*; do
        [ "$(readlink "$d/exe" 2>/dev/null)" = "$bin/$1" ] || continue
        if [ $# -gt 1 ]; then
            first=$(tr '\0' '\n' < "$d/cmdline" 2>/dev/null | sed -n 2p) || continue
            [ "$first" = "$2" ] || continue
        fi
        echo "${d#/proc/}"
    done
}

keeper_pids() { pids_of moxmonp "$opt"; }
daemon_pids() { pids_of "$daemon"; }

case "$what" in
    start)
        [ -n "$(keeper_pids)" ] && exit 0
        [ $# -eq 0 ] && set -- -a 2 -r 0 -w 30
        exec "$bin/moxmonp" "$opt" "$@"
        ;;
    stop)
        keepers=$(keeper_pids)
        pids="$keepers $(daemon_pids)"
        [ -z "$(echo $pids)" ] && exit 0
        [ -n "$keepers" ] && kill -USR2 $keepers 2>/dev/null
        i=0
        while [ $i -lt 600 ]; do
            alive=""
            for p in $pids; do [ -d "/proc/$p" ] && alive=1; done
            [ -z "$alive" ] && exit 0
            sleep 0.1
            i=$((i + 1))
        done
        exit 1
        ;;
    *)
        echo "Usage: $0 <keeper option> <daemon> start|stop" >&2
        exit 2
        ;;
esac
