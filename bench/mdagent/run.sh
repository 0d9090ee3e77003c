#!/bin/sh
# Runs the mirror agent benchmark in a sandbox with its own install path and its own
# System V objects.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
MOX_SOURCE_DIR=$root MOX_BUILD_DIR=$build exec "$root/tests/tools/mox-sandbox" \
    "$build/bench/mdagent_bench"
