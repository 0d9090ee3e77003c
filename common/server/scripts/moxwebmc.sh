#!/bin/sh
# The web manager under its keeper: "start" returns once moxmonp reports moxwebmc ready,
# "stop" asks that keeper to end (SIGUSR2) and waits for it.
bin=$(cd "$(dirname "$0")" && pwd)

keeper_pids() {
    for d in /proc/[0-9]*; do
        cmd=$(tr '\0' ' ' < "$d/cmdline" 2>/dev/null) || continue
        case "$cmd" in
            "$bin/moxmonp --vuvadi"*|"moxmonp --vuvadi"*) echo "${d#/proc/}" ;;
        esac
    done
}

case "$1" in
    start)
        [ -n "$(keeper_pids)" ] && exit 0
        exec "$bin/moxmonp" --vuvadi -a 2 -r 0 -w 30
        ;;
    stop)
        pids=$(keeper_pids)
        [ -z "$pids" ] && exit 0
        kill -USR2 $pids 2>/dev/null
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
        echo "Usage: $0 start|stop" >&2
        exit 2
        ;;
esac
