#!/bin/sh
# The alert synchronisation daemon under its keeper: "start" returns once moxmonp reports
# moxaltd ready, "stop" asks that keeper to end (SIGUSR2) and waits for it and the daemon.
bin=$(cd "$(dirname "$0")" && pwd)

pids_of() {
    for d in /proc/[0-9]*; do
        cmd=$(tr '\0' ' ' < "$d/cmdline" 2>/dev/null) || continue
        case "$cmd" in
            "$bin/$1"*|"$2"*) echo "${d#/proc/}" ;;
        esac
    done
}

keeper_pids() { pids_of "moxmonp --webalert" "moxmonp --webalert"; }
daemon_pids() { pids_of "moxaltd" "moxaltd"; }

case "$1" in
    start)
        [ -n "$(keeper_pids)" ] && exit 0
        exec "$bin/moxmonp" --webalert -a 2 -r 0 -w 30
        ;;
    stop)
        pids="$(keeper_pids) $(daemon_pids)"
        [ -z "$(keeper_pids)" ] && [ -z "$(daemon_pids)" ] && exit 0
        kill -USR2 $(keeper_pids) 2>/dev/null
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
