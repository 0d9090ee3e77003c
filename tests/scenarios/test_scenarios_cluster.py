"""Random faults over a running cluster of real daemons: no group is ever active on two
servers at once, and every group is active somewhere again once the faults stop. The
seed is printed at the start and with any failure; --seed N replays the same faults."""

import os
import random
import tempfile
import time

from mox_harness import wait_for
from scenario import Run, Watcher

NETWORKS = ["ic1", "ic2"]
BMC_NETWORK = "mgmt"  # the servers' BMCs; no fault touches it


def test_random_faults_keep_every_group_on_exactly_one_server(cluster, scenario_options):
    seed = scenario_options["seed"]
    if seed < 0:
        seed = random.SystemRandom().randrange(1, 1 << 31)
    servers = [f"s{i + 1}" for i in range(min(max(scenario_options["servers"], 2), 4))]
    print(f"scenario seed {seed}", flush=True)
    c = cluster(servers, networks=NETWORKS + [BMC_NETWORK])
    run = Run(c, servers, seed, scenario_options["faults"], log=lambda t: print(t, flush=True),
              bmc_network=BMC_NETWORK)
    failure = None
    try:
        run.start()
        run.play()
        if run.violations:
            failure = "invariant violated:\n  " + "\n  ".join(run.violations)
    except BaseException as e:
        failure = f"run ended by {type(e).__name__}: {e}"
        raise
    finally:
        print(run.report(), flush=True)
        if failure:
            dest = os.environ.get("MOX_SCENARIO_LOGS") or tempfile.mkdtemp(
                prefix=f"mox-scenario-{seed}-{time.strftime('%H%M%S')}-")
            run.copy_logs(dest)
            print(f"seed {seed}: {failure}\nsteps:\n" + "\n".join(run.steps) +
                  f"\nlogs copied to {dest}", flush=True)
    assert not failure, f"seed {seed} (replay with --seed {seed}): {failure}"


def test_repair_starts_a_stopped_group_again_once_the_server_is_up(cluster):
    """The repairs start an operator-stopped group on a server that has just been booted
    and is still starting (the peer remembers the group stopped, so nothing else starts
    it): refused at first, it is asked again until the server serves the request."""
    servers = ["s1", "s2"]
    c = cluster(servers, networks=NETWORKS)
    run = Run(c, servers, 1, 0, log=lambda t: print(t, flush=True))
    run.start()
    run.operator("s1", "-t", "g1")
    assert run.stopped_groups == {"g1"}
    run.kill_server("s1")
    run.boot("s1")
    run.restart_stopped_groups()
    assert not run.stopped_groups
    wait_for(lambda: len(run.where()["g1"]) == 1, run.bound(), what="g1 active on one server")


def started_with_bmcs(cluster):
    """Two servers with a BMC each, started: the run, the server running g1, the groups
    only it runs, and the other server."""
    servers = ["s1", "s2"]
    c = cluster(servers, networks=NETWORKS + [BMC_NETWORK])
    run = Run(c, servers, 1, 0, log=lambda t: print(t, flush=True), bmc_network=BMC_NETWORK)
    run.start()
    holder = run.where()["g1"][0]
    held = [g for g, places in run.where().items() if places == [holder]]
    return run, holder, held, next(s for s in servers if s != holder)


def test_partitioned_holder_is_forced_off_before_its_groups_start_elsewhere(cluster):
    """Every link of the server running the groups is cut: it loses the partition (its
    ping resource fails) and halts, while its peer wins and takes the groups over. The
    peer forces it off through its BMC first, so no group runs on both at any moment."""
    run, holder, held, peer = started_with_bmcs(cluster)
    watcher = Watcher(run)
    watcher.start()
    try:
        run.partition(holder)
        wait_for(lambda: not run.alive(holder) and all(run.where()[g] == [peer] for g in held),
                 run.bound(), what=f"{held} taken over by {peer}")
    finally:
        watcher.stop_.set()
        watcher.join()
    run.check_overlaps()
    forced = any("forced stop through its BMC" in line for line in run.steps)
    if run.violations or not forced:
        dest = os.environ.get("MOX_SCENARIO_LOGS") or tempfile.mkdtemp(prefix="mox-partition-")
        run.copy_logs(dest)
        print(f"logs copied to {dest}", flush=True)
    assert not run.violations
    assert forced, run.steps


def test_repair_starts_again_a_group_the_cluster_gave_up_on(cluster):
    """A group whose failover failed on the only server left ("could not fail over"),
    whose start failed where no other server could take it ("could not be started" with
    nothing after it), or whose stop failed and left it half-stopped ("could not be
    stopped"), is not started again by anything once the fault is gone: the repairs stop
    it there and start it again, as the operator would."""
    servers = ["s1", "s2"]
    c = cluster(servers, networks=NETWORKS)
    run = Run(c, servers, 1, 0, log=lambda t: print(t, flush=True))
    run.start()
    holder = run.where()["g2"][0]
    other = next(s for s in servers if s != holder)
    run.script(other, "active", "r2", "fail")
    run.kill_server(holder)
    wait_for(lambda: "Group g2 could not fail over." in run.srv[other].read("log/alert.log.cur"),
             run.bound(), what="g2 given up")
    run.unfile(other, "work/fail-active-r2")
    run.boot(holder)
    run.settle()
    assert run.where()["g2"] == []
    assert run.stop_given_up() and run.stopped_groups == {"g2"}
    run.restart_stopped_groups()
    assert not run.stopped_groups
    wait_for(lambda: len(run.where()["g2"]) == 1, run.bound(), what="g2 active on one server")

    # The start at a lone server's cluster start fails.
    run.given_up.clear()
    holder = run.where()["g2"][0]
    other = next(s for s in servers if s != holder)

    def alerts(failed):
        return run.srv[holder].read("log/alert.log.cur").count(f"Group g2 could not be {failed}.")

    before = alerts("started")
    run.kill_server(other)
    run.kill_server(holder)
    run.script(holder, "active", "r2", "fail")
    run.boot(holder)
    wait_for(lambda: alerts("started") > before, run.bound(), what="g2's start failed")
    run.unfile(holder, "work/fail-active-r2")
    wait_for(run.stop_given_up, 60, what="g2 given up")
    assert run.stopped_groups == {"g2"}
    run.restart_stopped_groups()
    wait_for(lambda: run.where()["g2"] == [holder], run.bound(), what="g2 active again")

    # A stop that fails, with no final action, leaves r2 up and the address down.
    run.given_up.clear()
    g2 = next(g for g in run.groups if g.name == "g2")
    wait_for(lambda: run.whole(g2, holder), run.bound(), what="g2's address up")
    before = alerts("stopped")
    run.script(holder, "deactive", "r2", "fail")
    run.operator(holder, "-t", "g2")
    assert "g2" not in run.stopped_groups
    wait_for(lambda: alerts("stopped") > before, run.bound(), what="g2's stop failed")
    run.unfile(holder, "work/fail-deactive-r2")
    assert run.where()["g2"] == [holder] and not run.whole(g2, holder)
    wait_for(run.stop_given_up, 60, what="g2 given up")
    run.restart_stopped_groups()
    wait_for(lambda: run.placed(), run.bound(), what="every group whole again")


def test_server_back_before_its_forced_stop_ended_is_forced_off_again(cluster):
    """s1 is forcing off a lost s3 (a forced stop lasts its time-out) when s2 is killed;
    s1 then forces s2 off too, and s2 is booted and online again before that forced stop
    has ended. That stop belongs to s2's former life: when s2, now running g1, is cut
    off, s1 forces it off again before it starts g1, never "send(s2): already." with g1
    on two servers."""
    servers = ["s1", "s2", "s3"]
    c = cluster(servers, networks=NETWORKS + [BMC_NETWORK])
    run = Run(c, servers, 1, 0, log=lambda t: print(t, flush=True), bmc_network=BMC_NETWORK,
              fstop_timeout=20)
    run.start()
    s1 = run.srv["s1"]

    def nm_count(state):
        return s1.log("nm").count(f"node(s2) status change to {state}")

    def stops(s):
        return s1.log("rc").count(f"FORCESTOP: sv={s},")

    watcher = Watcher(run)
    watcher.start()
    try:
        before = stops("s3"), stops("s2"), nm_count("OFFLINE"), nm_count("ONLINE")
        # s3's BMC leaves the reset unanswered, so its forced stop lasts its whole time-out
        # however soon the machine's load lets s1 ask.
        run.bmc_held.add("s3")
        run.kill_server("s3")
        wait_for(lambda: run.bmcs["s3"].requests(), 60, what="s1's forced stop of s3 begun")
        run.kill_server("s2")
        wait_for(lambda: nm_count("OFFLINE") > before[2], 60, what="s2 offline on s1")
        assert stops("s3") == before[0], "s3's forced stop ended before s2 was lost"
        answered = run.bmc_answered["s2"]
        wait_for(lambda: run.bmc_answered["s2"] > answered, 60,
                 what="s1's forced stop of s2 answered by its BMC")
        run.boot("s2")
        wait_for(lambda: nm_count("ONLINE") > before[3], 60, what="s2 online again on s1")
        wait_for(lambda: stops("s2") > before[1] or "s2 is online again" in s1.log("rc"), 60,
                 what="s1's forced stop of s2 over")
        run.srv["s2"].wait_ready()
        wait_for(lambda: run.srv["s2"].boot_wait_over(), run.bound(), what="s2's first map")
        wait_for(lambda: run.where()["g1"] == ["s1"], run.bound(), what="g1 on s1")
        run.operator("s1", "-m", "g1", "s2")
        wait_for(lambda: run.where()["g1"] == ["s2"], run.bound(), what="g1 moved to s2")
        mark = len(s1.log("rc"))
        run.partition("s2")
        wait_for(lambda: not run.alive("s2") and run.where()["g1"] == ["s1"], run.bound(),
                 what="g1 taken over by s1")
    finally:
        watcher.stop_.set()
        watcher.join()
    run.check_overlaps()
    after = s1.log("rc")[mark:]
    if run.violations or "send(s2): already." in after:
        dest = os.environ.get("MOX_SCENARIO_LOGS") or tempfile.mkdtemp(prefix="mox-fstop-")
        run.copy_logs(dest)
        print(f"logs copied to {dest}", flush=True)
    assert "send(s2): already." not in after
    assert not run.violations
    assert "FORCESTOP: sv=s2," in after, run.steps


def test_groups_of_a_server_not_forced_off_are_held(cluster):
    """The BMC of the server running the groups fails every command when it is lost: its
    forced stop fails, so its peer cannot know it is off and must not start its groups
    (they could run on both, their disk mounted twice); the failover's failure is raised.
    Once the administrator has seen the server off, the start by hand goes ahead; booted
    again, the server starts the others it held itself."""
    run, holder, held, peer = started_with_bmcs(cluster)
    p = run.srv[peer]
    run.bmcs[holder].refuse()
    run.kill_server(holder)
    holds = [f"{g} is not started: {holder} has not been forced off." for g in held]
    wait_for(lambda: all(h in p.log("rc") for h in holds) or
             any(run.where()[g] == [peer] for g in held), run.bound(),
             what=f"{held} held on {peer}, or started there")
    assert all(run.where()[g] == [] for g in held), run.where()
    # The alerts reach the file through the event daemon, after the trace.
    alerts = [f"Server {holder} could not be forced off (reset)."]
    alerts += [f"Group {g} could not fail over." for g in held]
    wait_for(lambda: all(a in p.read("log/alert.log.cur") for a in alerts), 60,
             what=f"{alerts} on {peer}")

    run.bmcs[holder].refuse(False)
    assert run.operator(peer, "-s", "g1"), run.steps
    wait_for(lambda: run.where()["g1"] == [peer], run.bound(), what=f"g1 started on {peer}")
    run.boot(holder)
    rest = [g for g in held if g != "g1"]
    wait_for(lambda: all(run.where()[g] == [holder] for g in rest), run.bound(),
             what=f"{rest} started on {holder} once back")
    assert run.where()["g1"] == [peer]
    run.check_overlaps()
    assert not run.violations
