#!/bin/sh
# The alert synchronisation daemon under its keeper (see moxkeep.sh).
case "$1" in
    start|stop) exec "$(dirname "$0")/moxkeep.sh" --webalert moxaltd "$1" ;;
    *) echo "Usage: $0 start|stop" >&2; exit 2 ;;
esac
