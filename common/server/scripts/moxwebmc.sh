#!/bin/sh
# The web manager under its keeper (see moxkeep.sh).
case "$1" in
    start|stop) exec "$(dirname "$0")/moxkeep.sh" --vuvadi moxwebmc "$1" ;;
    *) echo "Usage: $0 start|stop" >&2; exit 2 ;;
esac
