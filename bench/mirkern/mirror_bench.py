#!/usr/bin/python3
"""Mirroring between two simulated servers, each running mirkern-sim (the driver's core in
user space): synchronous and asynchronous MB/s and the time of one synchronous 4 KiB write
(local write plus ACK1) against a plain TCP stream of the same bytes between the same
servers in the same run, and the synchronous 1 MiB writes against the same writes made
straight to A's DP loop device (direct, one at a time, from inside A); recovery MB/s with
and without compression against a plain TCP copy; the pace of an asynchronous NMP limited
to 1024 KB/s over 10 s; and the time from cutting both links to event 242 against
mdc_cnt x hb_recv_retry x hb_recv_timeout. The synchronous writes' ceiling is the same
run's DP time over the plain stream's time plus the DP time: A's own DP write starts only
at the ACK1, which comes after the write's last byte has reached B. The same writes
unmirrored (B refuses them) show what the simulator's socket and the driver's private copy
take from the DP's figure before any mirroring.
Needs root and a build with its staged tree (ctest's stage fixture, or cmake --install), the
default (unsanitized) one for figures; the paths absolute, as the simulators start inside
the servers:

    MOX_BUILD_DIR=$PWD/build/default MOX_STAGE=$PWD/build/default/stage \\
        PYTHONPATH=$PWD/tests/harness bench/mirkern/mirror_bench.py [MiB, default 32]

With `--sync RUNS` it makes only the synchronous writes, each run on a fresh pair and with
the DP's direct figure of the same run, and ends with the medians and ranges.
"""

import os
import random
import statistics
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "tools", "mirkern-sim", "test"))
import test_mirkern_mirror as t  # noqa: E402  (its Node: one server's simulator and NMP5)
from mox_harness import cluster, wait_for  # noqa: E402
from mirkern_sim import OK, word  # noqa: E402

SINK = """import socket,sys
s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)
s.bind(("198.18.1.2",29999));s.listen(1);c,_=s.accept();n=0
while True:
    b=c.recv(1<<20)
    if not b: break
    n+=len(b)
print(n)"""
SOURCE = """import socket,sys,time
n=int(sys.argv[1]);blk=bytes(range(256))*4096;s=socket.create_connection(("198.18.1.2",29999))
t=time.monotonic();left=n
while left>0:
    s.sendall(blk[:min(left,len(blk))]);left-=min(left,len(blk))
s.shutdown(socket.SHUT_WR);s.recv(1);print(time.monotonic()-t)"""
# The same 1 MiB writes straight to a DP's loop device, each direct and waited for, as the
# driver's own DP writes are: the backing device's figure for the synchronous writes.
DIRECT = """import mmap,os,random,sys,time
dev,mib,wrap=sys.argv[1],int(sys.argv[2]),int(sys.argv[3]);rng=random.Random(1)
blocks=[]
for _ in range(mib):
    m=mmap.mmap(-1,1<<20);m.write(rng.randbytes(1<<20));blocks.append(m)
fd=os.open(dev,os.O_WRONLY|os.O_DIRECT);t=time.monotonic()
for i,m in enumerate(blocks):
    assert os.pwrite(fd,m,((i<<20)%wrap))==1<<20
print(time.monotonic()-t)"""


def tcp_seconds(c, nbytes):
    sink = c.start("s2", ["/usr/bin/python3", "-c", SINK])
    time.sleep(0.5)
    out = c.exec("s1", ["/usr/bin/python3", "-c", SOURCE, str(nbytes)], timeout=300, check=True)
    sink.popen.wait(timeout=60)
    return float(out.stdout.strip())


def direct_seconds(c, server, dp, mib):
    wrap = (t.NMP_MIB - 1) << 20
    out = c.exec(server, ["/usr/bin/python3", "-c", DIRECT, dp, str(mib), str(wrap)],
                 timeout=300, check=True)
    return float(out.stdout.strip())


def pair(c, disks, a_init=None):
    """A and B; ACK1 waits long enough for a deep asynchronous queue."""
    a = t.Node(c, "s1", *disks["s1"], **{"ack_timeout": 60, **(a_init or {})})
    b = t.Node(c, "s2", *disks["s2"], ack_timeout=60)
    return a, b


def stop(*nodes):
    for n in nodes:
        n.stop()


def mbs(nbytes, secs):
    return nbytes / secs / 1e6


def count_sends(node):
    """A collector whose counters start now, and the status file they are read from."""
    set_perf = struct.pack("<iiiIiI", 0, 1, 1, 0x3FFFFFFF, os.getpid(), 3600)
    assert word(node.sim.control(5, 81, set_perf)[1]) == OK


def wait_sent(node, nbytes):
    """Until nbytes of write data have left (polled at 20 ms)."""
    while t.sync_data_counts(node)[1] < nbytes:
        time.sleep(0.02)


def sync_seconds(c, disks, data):
    """The synchronous writes of data, one at a time, on a fresh pair."""
    sectors = (t.NMP_MIB << 11) - 2048
    a, b = pair(c, disks, {"sync_mode": 1})
    try:
        start = time.monotonic()
        for i, block in enumerate(data):
            assert a.sim.write(5, (i * 2048) % sectors, block) == 0
        return time.monotonic() - start
    finally:
        stop(a, b)


def sync_runs(runs, mib, data):
    nbytes = mib << 20
    speeds, ratios = [], []
    with cluster(["s1", "s2"], networks=["ic1", "ic2"]) as c:
        disks = {s: (c.disk(f"dp{s}", t.NMP_MIB, servers=[s])[s],
                     c.disk(f"cp{s}", t.CP_MIB, servers=[s])[s]) for s in ("s1", "s2")}
        for run in range(runs):
            direct = direct_seconds(c, "s1", disks["s1"][0], mib)
            secs = sync_seconds(c, disks, data)
            speeds.append(nbytes / secs / (1 << 20))
            ratios.append(direct / secs)
            print(f"run {run + 1:2}: DP {nbytes / direct / (1 << 20):7.1f} MiB/s, synchronous "
                  f"{speeds[-1]:7.1f} MiB/s, {ratios[-1]:.2f} of the DP", flush=True)
    for name, values, form in (("synchronous, MiB/s", speeds, ".0f"),
                               ("synchronous / DP", ratios, ".2f")):
        print(f"{name:<20} median {statistics.median(values):{form}} "
              f"({min(values):{form}}-{max(values):{form}})")


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--sync":
        mib = int(sys.argv[3]) if len(sys.argv) > 3 else 32
        rng = random.Random(1)
        sync_runs(int(sys.argv[2]), mib, [rng.randbytes(1 << 20) for _ in range(mib)])
        return
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 32
    nbytes = mib << 20
    rng = random.Random(1)
    data = [rng.randbytes(1 << 20) for _ in range(mib)]
    sectors = (t.NMP_MIB << 11) - 2048
    with cluster(["s1", "s2"], networks=["ic1", "ic2"]) as c:
        disks = {s: (c.disk(f"dp{s}", t.NMP_MIB, servers=[s])[s],
                     c.disk(f"cp{s}", t.CP_MIB, servers=[s])[s]) for s in ("s1", "s2")}
        tcp = tcp_seconds(c, nbytes)
        print(f"plain TCP s1 -> s2        {mbs(nbytes, tcp):8.1f} MB/s")
        direct = direct_seconds(c, "s1", disks["s1"][0], mib)
        print(f"DP loop device, direct    {mbs(nbytes, direct):8.1f} MB/s")

        for name, mode in (("synchronous", 1), ("asynchronous", 0)):
            a, b = pair(c, disks, {"sync_mode": mode, "send_queue_size": 4096})
            try:
                count_sends(a)
                start = time.monotonic()
                for i, block in enumerate(data):
                    assert a.sim.write(5, (i * 2048) % sectors, block) == 0
                wait_sent(a, nbytes)
                secs = time.monotonic() - start
                print(f"{name:<25} {mbs(nbytes, secs):8.1f} MB/s  ({secs / tcp:.1f} x TCP time"
                      + (f", {direct / secs:.2f} of the DP)" if mode == 1 else ")"))
                if mode == 1:
                    # A's DP write waits for the ACK1, which waits for the last byte to reach
                    # B: no synchronous write can end sooner than the stream's time for its
                    # bytes plus one DP write, whatever B overlaps.
                    print(f"ceiling, TCP + DP time     {direct / (tcp + direct):8.2f} of the DP")
                    times = []
                    for i in range(500):
                        s = time.monotonic()
                        assert a.sim.write(5, i * 8, data[0][:4096]) == 0
                        times.append(time.monotonic() - s)
                    times.sort()
                    print(f"sync 4 KiB write + ACK1   mean {sum(times) / len(times) * 1e3:.2f} ms, "
                          f"95% {times[int(len(times) * 0.95)] * 1e3:.2f} ms")
            finally:
                stop(a, b)

        for name, flag, payload in (("recovery, random", 0, None),
                                    ("recovery, random, compressed", 2, None),
                                    ("recovery, zeros, compressed", 2, bytes(1 << 20))):
            a, b = pair(c, disks)
            try:
                b.ports(6, t.PORT_COM)  # B refuses: every write stays in A's bitmap
                start = time.monotonic()
                for i in range(mib):
                    assert a.sim.write(5, i * 2048, payload or data[i]) == 0
                if not flag:
                    # the simulator's own cost: its socket, the private copy, the DP write
                    secs = time.monotonic() - start
                    print(f"unmirrored (B refuses)    {mbs(nbytes, secs):8.1f} MB/s  "
                          f"({direct / secs:.2f} of the DP)")
                bits = nbytes // 512 // 64
                wait_for(lambda: a.diff() == bits, 60, what="A's bits")
                b.ports(5, t.PORT_COM)
                a.ports(5, t.PORT_COM)
                assert word(a.sim.control(5, 75, struct.pack("<3i", 0, flag, -1))[1]) == OK
                start = time.monotonic()
                _, rec = a.sim.control(5, 10, struct.pack("<3i", 0, 0, bits - 1))
                secs = time.monotonic() - start
                assert word(rec) == OK
                print(f"{name:<25} {mbs(nbytes, secs):8.1f} MB/s  ({secs / tcp:.1f} x TCP time)")
            finally:
                stop(a, b)

        a, b = pair(c, disks, {"sync_mode": 0, "band_limit": 1024, "send_queue_size": 4096})
        try:
            count_sends(a)
            start = time.monotonic()
            for i in range(10):
                assert a.sim.write(5, i * 2048, data[i % len(data)]) == 0
            wait_sent(a, 10 << 20)
            secs = time.monotonic() - start
            print(f"band_limit 1024 KB/s      {10 * 1024 / secs:8.1f} KB/s over {secs:.1f} s")
        finally:
            stop(a, b)

        mdcs = {s: [((198, 18, net, n), (198, 18, net, 3 - n)) for net in (1, 2)]
                for s, n in (("s1", 1), ("s2", 2))}
        a = t.Node(c, "s1", *disks["s1"], **{**t.HB, "mdcs": mdcs["s1"]})
        b = t.Node(c, "s2", *disks["s2"], **{**t.HB, "mdcs": mdcs["s2"]})
        try:
            wait_for(lambda: a.com_port_open() and b.com_port_open(), 30, what="N/W ports")
            start = time.monotonic()
            for net in ("ic1", "ic2"):
                c.cut("s1", net)
            wait_for(lambda: "<event: 242>" in a.log(), 60, what="event 242")
            secs = time.monotonic() - start
            _, timeout, retry = t.HB["hb"]
            print(f"link cut -> event 242     {secs:8.1f} s  (mdc_cnt x retry x timeout = "
                  f"{2 * retry * timeout} s)")
        finally:
            for net in ("ic1", "ic2"):
                c.restore("s1", net)
            stop(a, b)


if __name__ == "__main__":
    main()
