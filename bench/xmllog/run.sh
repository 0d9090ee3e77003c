#!/bin/sh
# Runs the configuration and log benchmarks in a sandbox with its own install path.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
exec "$root/tests/tools/mox-sandbox" "$build/bench/xmllog_bench"
