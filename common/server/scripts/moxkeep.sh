#!/bin/sh
# A daemon under its moxmonp keeper: "start" returns once moxmonp reports the daemon ready,
# "stop" asks the keeper to end (SIGUSR2) and waits for it and the daemon.
# Usage: moxkeep.sh <keeper option> <daemon> start|stop [keeper's -a/-r/-w values]
bin=$(cd "$(dirname "$0")" && pwd)
opt=$1
daemon=$2
what=$3
shift 3 2>/dev/null || set --

pids_of() {
    for d in /proc/[0-9]*; do
        cmd=$(tr '\0' ' ' < "$d/cmdline" 2>/dev/null) || continue
        case "$cmd" in
            "$bin/$1"*|"$1"*) echo "${d#/proc/}" ;;
        esac
    done
}

keeper_pids() { pids_of "moxmonp $opt"; }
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
