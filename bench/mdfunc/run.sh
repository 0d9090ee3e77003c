#!/bin/sh
# Runs the mirror configuration reader benchmark in a sandbox with its own install path.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
MOX_SOURCE_DIR=$root exec "$root/tests/tools/mox-sandbox" "$build/bench/mdfunc_bench"
