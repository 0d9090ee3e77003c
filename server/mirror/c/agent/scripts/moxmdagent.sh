#!/bin/sh
# The mirror agent under its keeper (see moxkeep.sh): restarted when it ends on its own, at
# most three times; the keeper waits up to 50 s for its stop, which unloads the mirror stack,
# so that the whole stop stays within the service's 60 s.
case "$1" in
    start|stop) exec "$(dirname "$0")/moxkeep.sh" --mdagent moxmdagent "$1" -a 2 -r 3 -w 50 ;;
    *) echo "Usage: $0 start|stop" >&2; exit 2 ;;
esac
