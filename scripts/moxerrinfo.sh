#!/bin/sh
# Error-information collection for a failed or hung monitor program: writes the process
# list, and for a hung program its process status and stack, into the given directory.
#   moxerrinfo.sh -t TYPE -n NAME -d DIR [-p PID]
set -u
type= name= dir= pid=
while [ $# -gt 0 ]; do
    case "$1" in
        -t) type=${2:-}; shift ;;
        -n) name=${2:-}; shift ;;
        -d) dir=${2:-}; shift ;;
        -p) pid=${2:-}; shift ;;
        *) echo "moxerrinfo.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
[ -n "$dir" ] && [ -d "$dir" ] || { echo "moxerrinfo.sh: no directory" >&2; exit 2; }
case "$pid" in *[!0-9]*) echo "moxerrinfo.sh: invalid pid" >&2; exit 2 ;; esac
{
    echo "monitor: $type $name"
    date
} > "$dir/monitor.txt"
ps -eo pid,ppid,stat,etime,args > "$dir/ps.txt" 2>&1
if [ -n "$pid" ]; then
    echo "$pid" > "$dir/pid.txt"
    cat "/proc/$pid/status" > "$dir/status.txt" 2>/dev/null
    cat "/proc/$pid/stack" > "$dir/stack.txt" 2>/dev/null
fi
exit 0
