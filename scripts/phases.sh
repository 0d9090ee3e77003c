# Sourced by scripts/test and scripts/test-long: runs named phases, keeps their wall
# times, and on exit (success or not) prints them with the ten slowest tests, and what is
# left of the run's time goal when the script set one (phase_goal).

phase_log=$(mktemp)
phase_secs=$(mktemp)
phase_goals=$(mktemp)
slow_log=$(mktemp)
cpu_file=$(mktemp)
phases_started=$(date +%s)

phases_report() {
    status=$?
    echo
    echo "== phase times (wall; cpu: user + system of everything the phase ran) =="
    cat "$phase_log"
    printf '  %-12s %6ss\n' total $(($(date +%s) - phases_started))
    if [ -s "$slow_log" ]; then
        echo "== ten slowest tests =="
        sort -k1,1 -rn "$slow_log" | head -n 10 | awk '{printf "  %8.1fs  %s\n", $1, $2}'
    fi
    if [ -s "$phase_goals" ]; then
        echo "== left of the time goal (what a change adds comes out of this) =="
        # A phase that did not run has used nothing of its goal yet.
        awk -v total=$(($(date +%s) - phases_started)) -F '\t' '
            FILENAME == ARGV[1] { used[$2] = $1; next }
            { u = ($2 == "total") ? total : used[$2] + 0
              printf "  %-12s %6ss of %6ss  %+7ds left\n", $2, u, $1, $1 - u }' \
            "$phase_secs" "$phase_goals"
    fi
    rm -f "$phase_log" "$phase_secs" "$phase_goals" "$slow_log" "$cpu_file"
    return $status
}
trap phases_report EXIT

# phase_goal NAME SECONDS: the time goal of phase NAME ("total": the whole run).
phase_goal() {
    printf '%s\t%s\n' "$2" "$1" >>"$phase_goals"
}

# Seconds of CPU used by the commands this shell has waited for, as `times` last wrote
# them to $cpu_file (`times` runs in this shell: a subshell would see none of them).
children_cpu() {
    awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] }
                   printf "%d\n", t }' "$cpu_file"
}

phase() {
    name=$1
    shift
    t0=$(date +%s)
    times >"$cpu_file"
    c0=$(children_cpu)
    rc=0
    "$@" || rc=$?
    times >"$cpu_file"
    c1=$(children_cpu)
    t1=$(date +%s)
    printf '  %-12s %6ss %7ss cpu%s\n' "$name" $((t1 - t0)) $((c1 - c0)) \
        "$([ $rc -eq 0 ] || echo "  (failed: $rc)")" >>"$phase_log"
    printf '%s\t%s\n' $((t1 - t0)) "$name" >>"$phase_secs"
    return $rc
}

# Most tests wait on timers and sockets more than they compute, so more run at once
# than there are cores; at least 2, at most 12. Since the suites wait for conditions
# instead of sleeping, two per core left 2 cores 25-60 % busy through the cluster tests
# and four per core about 70 %; six per core keeps them busy (about 85 %). The servers'
# install trees are overlays of one staged tree, so more clusters at once cost no disk.
# The qemu guests compute: each of their suites counts the virtual CPUs of its guests
# (the tests' PROCESSORS), and the cores bound the sum.
ctest_jobs() {
    if [ "${1:-}" = qemu ]; then
        nproc
        return
    fi
    n=$(($(nproc) * 6))
    [ "$n" -ge 2 ] || n=2
    [ "$n" -le 12 ] || n=12
    echo "$n"
}

# ctest with a preset; its "Test #N: name ... sec" lines feed the slowest-tests list.
run_ctest() {
    out=$1
    preset=$2
    shift 2
    { ctest --preset "$preset" -j "$(ctest_jobs "$preset")" "$@" 2>&1; echo $? >"$out.rc"; } | tee "$out"
    return "$(cat "$out.rc")"
}

phase_ctest() {
    name=$1
    shift
    out=$(mktemp)
    rc=0
    phase "$name" run_ctest "$out" "$@" || rc=$?
    sed -n 's/^.*Test *#[0-9]*: \([^ ]*\) .*[^0-9.]\([0-9][0-9.]*\) sec$/\2 \1/p' "$out" >>"$slow_log"
    rm -f "$out" "$out.rc"
    return $rc
}
