"""Faults at seeded moments over md1 in g1 on two servers of real daemons, with a writer
that counts a record only once it is durable: no acknowledged record is lost or corrupted
by a failover, the repaired mirror's data partitions are equal, and the status both
servers report matches the data (mdscenario.py). The seed is printed first and with any
failure; --seed N replays the same faults."""

import os
import random
import tempfile
import time

from mdplan import KINDS
from mdscenario import Run, Violation

NETWORKS = ["ic1", "ic2", "mgmt"]


def test_every_acknowledged_write_survives_the_faults(cluster, scenario_options):
    seed = scenario_options["seed"]
    if seed < 0:
        seed = random.SystemRandom().randrange(1, 1 << 31)
    default = ",".join(k for k in KINDS if k != "partition forced")
    kinds = tuple(k for k in os.environ.get("MOX_MD_KINDS", default).split(",") if k)
    assert set(kinds) <= set(KINDS), kinds
    assert not ({"partition", "partition forced"} <= set(kinds)), \
        "a run has forced stop configured or not: one kind of partition"
    each = os.environ.get("MOX_MD_EACH") == "1"
    replay = (f"MOX_MD_KINDS='{','.join(kinds)}'" + (" MOX_MD_EACH=1" if each else "") +
              f" ... --seed {seed}" + ("" if each else f" --faults {scenario_options['faults']}"))
    print(f"mirror scenario seed {seed}, kinds {kinds}" + (", each once in order" if each else ""),
          flush=True)
    c = cluster(["s1", "s2"], networks=NETWORKS)
    run = Run(c, seed, scenario_options["faults"], kinds, each,
              log=lambda t: print(t, flush=True))
    failure = None
    try:
        run.start()
        run.play()
    except Violation as e:
        failure = f"invariant violated {run.where()}: {e}"
    except BaseException as e:
        failure = f"run ended by {type(e).__name__} {run.where()}: {e}"
        raise
    finally:
        if failure:
            dest = os.environ.get("MOX_SCENARIO_LOGS") or tempfile.mkdtemp(
                prefix=f"mox-mdscenario-{seed}-{time.strftime('%H%M%S')}-")
            run.copy_logs(dest)
            print(f"seed {seed}: {failure}\nsteps:\n" + "\n".join(run.steps) +
                  f"\nlogs copied to {dest}", flush=True)
        run.stop()
    assert not failure, f"seed {seed} (replay: {replay}): {failure}"
