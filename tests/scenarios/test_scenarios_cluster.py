"""Random faults over a running cluster of real daemons: no group is ever active on two
servers at once, and every group is active somewhere again once the faults stop. The
seed is printed at the start and with any failure; --seed N replays the same faults."""

import os
import random
import tempfile
import time

from scenario import Run

NETWORKS = ["ic1", "ic2"]


def test_random_faults_keep_every_group_on_exactly_one_server(cluster, scenario_options):
    seed = scenario_options["seed"]
    if seed < 0:
        seed = random.SystemRandom().randrange(1, 1 << 31)
    servers = [f"s{i + 1}" for i in range(min(max(scenario_options["servers"], 2), 4))]
    print(f"scenario seed {seed}", flush=True)
    c = cluster(servers, networks=NETWORKS)
    run = Run(c, servers, seed, scenario_options["faults"], log=lambda t: print(t, flush=True))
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
