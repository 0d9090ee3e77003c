#!/usr/bin/env python3
"""Failover with a mirrored disk beside the same cluster's failover without it, on two
simulated servers running the whole cluster over mirkern-sim (the world of the mirror fault
scenarios, tests/scenarios/mdworld.py: heartbeat time-out T = 5 s, md1 synchronous over
ic1, no forced stop), with the driver's connection time-out the policy's default (10 s) unless
--connect-timeout names another.

Two groups run on the same server: g1 holds the mirror disk md1 (activation, fsck, mount),
g2 holds nothing, so its failover is the cluster's own path (detection, node map, control
daemon, group start). Each run kills the server running both (a power cut: every process
of it gone at once) and polls the survivor every 50 ms, from the host, until `moxgrp -n`
names it for g2, and for g1 with md1 mounted there. Per run: both times from the kill, the
time beyond T, and g1's over g2's. The victim is booted and its cluster started, md1
repaired GREEN/GREEN, and the next run kills the other server.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=$PWD/build/default MOX_STAGE=$PWD/build/default/stage \\
      PYTHONPATH=$PWD/tests/harness:$PWD/tests/scenarios \\
      python3 bench/mdfailover/bench_mdfailover.py [--runs 5]
"""

import argparse
import statistics
import threading
import time

import mdscenario
import mdworld
from mdscenario import BIN, Run
from mdworld import HBTO_MS
from mox_harness import cluster, wait_for

G2 = ('<group name="g2"><type>failover</type><start>0</start><failover>1</failover>'
      "<exclusive>0</exclusive><failback>0</failback></group>")


def with_g2(make):
    def conf(*args, **kwargs):
        text = make(*args, **kwargs)
        at = text.index('<group name="g1">')
        return text[:at] + G2 + text[at:]
    return conf


def holder(n, group):
    r = n.run([f"{BIN}/moxgrp", "-n", group], timeout=60)
    return r.stdout.strip() if r.returncode == 0 else None


def first_seen(predicate, since, until, out, key):
    while time.monotonic() < until:
        if predicate():
            out[key] = time.monotonic() - since
            return
        time.sleep(0.05)


def start_g2(run, s):
    def started():
        return run.srv[s].run([f"{BIN}/moxgrp", "-s", "g2", "-h", s],
                              timeout=240).returncode not in (34, 52)
    wait_for(started, 90, interval=1, what="moxgrp -s g2 taken")
    wait_for(lambda: holder(run.srv[s], "g2") == s, 120, what=f"g2 on {s}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--wait", type=float, default=120, help="seconds per failover at most")
    p.add_argument("--connect-timeout", type=int, default=None,
                   help="the driver's connection time-out in seconds (default: the policy's)")
    args = p.parse_args()
    mdworld.DRIVER = ("<mddriver><syncmode>1</syncmode>" +
                      (f"<connecttimeout>{args.connect_timeout}</connecttimeout>"
                       if args.connect_timeout else "") + "</mddriver>")
    mdscenario.mox_conf = with_g2(mdscenario.mox_conf)
    T = HBTO_MS / 1000
    rows = []
    with cluster(["s1", "s2"], networks=mdscenario.NETS) as c:
        run = Run(c, 0, 0, ["kill"], log=lambda line: None)
        try:
            run.start()
            start_g2(run, "s1")
            active = "s1"
            for k in range(args.runs):
                run.wait_synced(active)
                survivor = run.other(active)
                n = run.srv[survivor]
                seen = {}
                began = time.monotonic()
                with run.lock:
                    c.kill(active)
                until = began + args.wait
                watchers = [
                    threading.Thread(target=first_seen, args=(
                        lambda: holder(n, "g2") == survivor, began, until, seen, "g2")),
                    threading.Thread(target=first_seen, args=(
                        lambda: holder(n, "g1") == survivor and n.mounted(), began, until,
                        seen, "g1")),
                ]
                for w in watchers:
                    w.start()
                for w in watchers:
                    w.join()
                rows.append((k + 1, active, seen.get("g2"), seen.get("g1")))
                g1, g2 = seen.get("g1"), seen.get("g2")
                print(f"run {k + 1}: kill {active}: g2 up {g2 and round(g2, 2)} s, g1 with md1 "
                      f"{g1 and round(g1, 2)} s"
                      + (f", beyond T {g1 - T:.2f} s, g1/g2 {g1 / g2:.2f}" if g1 and g2 else ""),
                      flush=True)
                if g1 is None or g2 is None:
                    break
                run.boot(active)
                active = survivor
        finally:
            run.stop()
    done = [r for r in rows if r[2] and r[3]]
    if not done:
        print("no complete run")
        return
    g2s = [r[2] for r in done]
    g1s = [r[3] for r in done]
    print(f"\nT = {T:.1f} s, {len(done)} runs; median (min-max) seconds from the kill")
    print(f"  g2 (no mirror):   {statistics.median(g2s):.2f} ({min(g2s):.2f}-{max(g2s):.2f})")
    print(f"  g1 (md1 mounted): {statistics.median(g1s):.2f} ({min(g1s):.2f}-{max(g1s):.2f})")
    print(f"  g1 beyond T:      {statistics.median(g1s) - T:.2f}")
    print(f"  g1 / g2 per run:  " + ", ".join(f"{a / b:.2f}" for b, a in zip(g2s, g1s)))


if __name__ == "__main__":
    main()
