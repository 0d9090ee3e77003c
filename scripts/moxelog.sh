#!/bin/sh
# Error-log collection: archives what helps to find why a supervised process ended badly
# into the archive directory, keeping the newest archives of each caller up to the
# rotation count.
#   moxelog.sh -t TYPE -o ARCDIR -r ROTATE [-l] [-d] [-c]
#     -l  the log directory        -d  IPC objects and processes at this moment
#     -c  core files below the install path's bin directory
set -u
type=unknown
arcdir=
rotate=5
logs=0 dumps=0 cores=0
while [ $# -gt 0 ]; do
    case "$1" in
        -t) type=${2:-unknown}; shift ;;
        -o) arcdir=${2:-}; shift ;;
        -r) rotate=${2:-5}; shift ;;
        -l) logs=1 ;;
        -d) dumps=1 ;;
        -c) cores=1 ;;
        *) echo "moxelog.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
case "$type" in */*|.|..|'') echo "moxelog.sh: invalid type" >&2; exit 2 ;; esac
case "$rotate" in ''|*[!0-9]*) rotate=5 ;; esac
[ "$rotate" -ge 1 ] || rotate=1

base=$(cd "$(dirname "$0")/.." && pwd)
[ -n "$arcdir" ] || arcdir=$base/log
mkdir -p "$arcdir" || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/moxelog.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
dir=$work/elog_$type
mkdir -p "$dir"
date '+%Y-%m-%d %H:%M:%S %z' > "$dir/collected"
if [ "$logs" = 1 ] && [ -d "$base/log" ]; then
    # Archives of earlier collections would otherwise be archived again.
    mkdir -p "$dir/log"
    find "$base/log" -maxdepth 1 -type f ! -name 'elog_*.tar.gz*' -exec cp -p {} "$dir/log/" \;
fi
if [ "$dumps" = 1 ]; then
    ipcs -a > "$dir/ipcs.txt" 2>&1
    ps -eo pid,ppid,stat,lstart,args > "$dir/ps.txt" 2>&1
fi
if [ "$cores" = 1 ] && [ -d "$base/bin" ]; then
    mkdir -p "$dir/core"
    find "$base/bin" -maxdepth 1 -type f -name 'core*' -exec cp -p {} "$dir/core/" \;
fi

archive=$arcdir/elog_$type.tar.gz
# Rotation: the newest archive has no number; older ones are .1 (newest) up to .N-1.
i=$((rotate - 1))
while [ "$i" -ge 1 ]; do
    prev=$((i - 1))
    if [ "$prev" -eq 0 ]; then src=$archive; else src=$archive.$prev; fi
    [ -f "$src" ] && mv -f "$src" "$archive.$i"
    i=$prev
done
tar -czf "$archive.tmp" -C "$work" "elog_$type" && mv -f "$archive.tmp" "$archive"
