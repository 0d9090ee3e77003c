#!/bin/sh
# The README's two commands are the ones there are: scripts/demo and scripts/test, each an
# executable script; CI runs the test command; every demo option the README names is one
# the demo takes.
set -u
top=$1
fail=0
no() { echo "readme_commands: $*" >&2; fail=1; }
for cmd in scripts/demo scripts/test; do
    grep -q "^    $cmd\$" "$top/README.md" || no "README.md does not show the command $cmd"
    [ -x "$top/$cmd" ] || no "$cmd is not an executable script"
done
grep -q '^exec scripts/test$' "$top/.ci/run" || no ".ci/run does not run scripts/test"
for opt in $(grep -o 'scripts/demo --[a-z]*' "$top/README.md" | sed 's/.* //' | sort -u); do
    grep -q -- "$opt)" "$top/scripts/demo" || no "scripts/demo takes no $opt"
done
exit $fail
