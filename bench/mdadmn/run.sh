#!/bin/sh
# Runs the mirror administration library benchmarks in a sandbox with its own /tmp.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
"$root/tests/tools/mox-sandbox" "$build/bench/cp_bench"
exec "$root/tests/tools/mox-sandbox" "$build/bench/runner_bench"
