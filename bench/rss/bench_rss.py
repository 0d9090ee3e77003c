#!/usr/bin/env python3
"""Idle memory and threads of all cluster daemons of one server, per daemon and where it goes.

Each install tree named on the command line runs in a cluster of its own (one simulated
server by default; moxevent and moxtrnsv under moxmonp, moxpm with moxnm, moxrc, moxrm and
moxlanhb, one failover group), all of them up at the same time, so that trees are compared
side by side on the same load and page cache. Once every control daemon has decided the
node map and started its groups, and IDLE seconds more have passed, each daemon's
/proc/PID/smaps is read: RSS, PSS, private dirty, and the RSS of each kind of mapping
(the program, our libraries, each system library, heap, thread stacks, other anonymous
memory); /proc/PID/status gives its number of threads. Repetitions bring the clusters up afresh, the trees in turn first.

Sizes are KiB in the kernel's files and MiB (2^20 bytes) in the output; the total is also
given in MB (10^6 bytes).

Run as root after staging the trees, for example:
  cmake --install build/default --prefix /tmp/stage-after
  PYTHONPATH=tests/harness:tests/scenarios taskset -c 8-12 python3 bench/rss/bench_rss.py \\
      before=/tmp/stage-before after=/tmp/stage-after [--reps 3] [--idle 20] [--servers 1]
      [--detail 300]
"""

import argparse
import json
import statistics
import time

from mox_harness import INSTALL_PATH, cluster, wait_for
from moxworld import Group, Server, mox_conf

# Inside a server: per process of an installed program, the sums of smaps fields and the
# RSS/PSS/private dirty per kind of mapping, as one JSON line.
MEMORY = r"""
import json, os, re, sys
inst = sys.argv[1]

def kind(name, prev):
    if name.startswith(inst + "/bin/"):
        return "program"
    if name.startswith(inst + "/"):
        return os.path.basename(name).split(".so")[0]
    if name.startswith("/"):
        base = os.path.basename(name)
        return re.sub(r"\.so.*$", "", base) if ".so" in base else base
    if name in ("[heap]", "[stack]"):
        return name
    if name.startswith("["):
        return "[kernel]"
    # glibc puts a page without access below each thread stack it maps.
    if prev is not None and prev[1] == "---p" and prev[2] == 4096 and prev[3] == "":
        return "[thread stacks]"
    return "[anon]"

def read(pid):
    total, kinds = {}, {}
    prev, cur = None, None
    for line in open(f"/proc/{pid}/smaps"):
        f = line.split()
        if f and "-" in f[0] and not f[0].endswith(":"):
            lo, hi = (int(x, 16) for x in f[0].split("-"))
            name = f[5] if len(f) > 5 else ""
            cur = kinds.setdefault(kind(name, prev), {"rss": 0, "pss": 0, "dirty": 0})
            prev = (lo, f[1], hi - lo, name)
        elif f and f[0] in ("Rss:", "Pss:", "Private_Dirty:", "Private_Clean:",
                            "Shared_Clean:", "Shared_Dirty:", "Anonymous:"):
            key = f[0][:-1]
            total[key] = total.get(key, 0) + int(f[1])
            short = {"Rss": "rss", "Pss": "pss", "Private_Dirty": "dirty"}.get(key)
            if short:
                cur[short] += int(f[1])
    return total, kinds

for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        exe = os.readlink(f"/proc/{pid}/exe")
        if not exe.startswith(inst + "/bin/"):
            continue
        args = open(f"/proc/{pid}/cmdline").read().split("\0")
        total, kinds = read(pid)
        threads = next(int(l.split()[1]) for l in open(f"/proc/{pid}/status")
                       if l.startswith("Threads:"))
    except (OSError, StopIteration):
        continue
    name = os.path.basename(exe)
    if name == "moxmonp":
        name += next((" " + a[2:] for a in args if a in ("--event", "--trnsv")), "")
    print(json.dumps({"name": name, "pid": int(pid), "total": total, "kinds": kinds,
                      "threads": threads}))
"""

GROUP = Group("g1", ["r1"])


def bring_up(c, servers, timeout_ms):
    conf = mox_conf(c, servers, timeout_ms, [GROUP])
    srv = [Server(c, s) for s in servers]
    for s in srv:
        s.prepare(conf)
    for s in srv:
        s.start_cluster()
    for s in srv:
        s.wait_ready()
    for s in srv:
        for marker in ("initialize complete", "nodemap was decided", "groups are starting"):
            wait_for(lambda: marker in s.rc_log_since_start(), 120, what=f"moxrc on {s.name}: {marker}")


def memory(c, server):
    r = c.exec(server, ["python3", "-c", MEMORY, INSTALL_PATH], check=True)
    return [json.loads(line) for line in r.stdout.splitlines()]


def mib(kib):
    return kib / 1024


def report(trees, samples, detail):
    """samples: {tree: [[process, ...] per repetition]}"""
    names = sorted({p["name"] for runs in samples.values() for run in runs for p in run})
    head = "".join(f" {t + ' RSS':>12} {t + ' PSS':>12} {t + ' dirty':>12} {t + ' thr':>9}"
                   for t in trees)
    print(f"\nper daemon, median of {len(next(iter(samples.values())))} repetitions (MiB):")
    print(f"{'daemon':16}{head}")

    def med(tree, name, field):
        v = [sum(p["total"].get(field, 0) for p in run if p["name"] == name)
             for run in samples[tree]]
        return statistics.median(v)

    def threads(tree, name):
        return statistics.median([sum(p.get("threads", 0) for p in run if p["name"] == name)
                                  for run in samples[tree]])

    for name in names:
        row = "".join(f" {mib(med(t, name, 'Rss')):12.2f} {mib(med(t, name, 'Pss')):12.2f}"
                      f" {mib(med(t, name, 'Private_Dirty')):12.2f} {threads(t, name):9g}"
                      for t in trees)
        print(f"{name:16}{row}")
    for t in trees:
        rss = [sum(p["total"]["Rss"] for p in run) for run in samples[t]]
        pss = [sum(p["total"]["Pss"] for p in run) for run in samples[t]]
        counts = sorted({len(run) for run in samples[t]})
        thr = statistics.median([sum(p.get("threads", 0) for p in run) for run in samples[t]])
        print(f"all, {t}: {'/'.join(map(str, counts))} processes, {thr:g} threads, RSS "
              + ", ".join(f"{mib(x):.1f}" for x in rss)
              + f" MiB (median {mib(statistics.median(rss)):.1f} MiB ="
              f" {statistics.median(rss) * 1024 / 1e6:.1f} MB), PSS "
              + ", ".join(f"{mib(x):.1f}" for x in pss) + " MiB")
    if detail is None:
        return
    for t in trees:
        print(f"\nwhere it goes, {t}, last repetition: mappings of over {detail} KiB RSS"
              " (RSS/PSS/private dirty, KiB)")
        for p in sorted(samples[t][-1], key=lambda p: p["name"]):
            big = sorted(((k, v) for k, v in p["kinds"].items() if v["rss"] > detail),
                         key=lambda kv: -kv[1]["rss"])
            parts = ", ".join(f"{k} {v['rss']}/{v['pss']}/{v['dirty']}" for k, v in big)
            print(f"  {p['name']:14} {p['total']['Rss']:6} {p['total']['Pss']:6}: {parts}")
        print(f"  summed over the daemons of {t}, KiB RSS by kind:")
        kinds = {}
        for p in samples[t][-1]:
            for k, v in p["kinds"].items():
                kinds[k] = kinds.get(k, 0) + v["rss"]
        for k, v in sorted(kinds.items(), key=lambda kv: -kv[1])[:16]:
            print(f"    {k:24} {v:7}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("trees", nargs="+", help="NAME=STAGED_TREE")
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--idle", type=float, default=20, help="seconds of idling before the look")
    p.add_argument("--servers", type=int, default=1)
    p.add_argument("--timeout", type=int, default=3000, help="heartbeat time-out, ms")
    p.add_argument("--detail", type=int, default=300,
                   help="list mappings above this RSS (KiB); -1: none")
    args = p.parse_args()
    trees = dict(t.split("=", 1) for t in args.trees)
    order = list(trees)
    samples = {t: [] for t in order}
    for rep in range(args.reps):
        turn = order[rep % len(order):] + order[:rep % len(order)]
        clusters = {}
        try:
            for i, t in enumerate(turn):
                servers = [f"m{rep}{i}s{k + 1}" for k in range(args.servers)]
                clusters[t] = (cluster(servers, networks=["ic1"], stage=trees[t]).up(), servers)
            for t in turn:
                c, servers = clusters[t]
                for s in servers:
                    c.check_standins(s)
            for t in turn:
                bring_up(*clusters[t], args.timeout)
            time.sleep(args.idle)  # idle means idle: nothing to wait for but time
            for t in turn:
                c, servers = clusters[t]
                samples[t].append(memory(c, servers[0]))
                total = sum(p["total"]["Rss"] for p in samples[t][-1])
                print(f"repetition {rep + 1}, {t}: {len(samples[t][-1])} processes,"
                      f" RSS {mib(total):.1f} MiB", flush=True)
        finally:
            for c, _ in clusters.values():
                c.down()
    report(order, samples, None if args.detail < 0 else args.detail)


if __name__ == "__main__":
    main()
