#!/usr/bin/env python3
"""Mirror recovery between two simulated servers (the mirror fixture, md1 on mirkern-sim,
both agents up), all over ic1:

- count: the bitmap reads of one count pass over a 1 MB bitmap, every bit set on both
  sides: 1024 request-12 exchanges (one 1 KB piece each, a connection each) from s1 to s2's
  agent, against 1024 exchanges of the same sizes (104 bytes asked, 1032 answered) with a
  plain TCP server in s2. The DP is a sparse image as large as a 1 MB bitmap needs.
- resync: a copy from s1 to s2 of a DP (1 GB by default) with 1 % and 100 % of its bits set
  (JupRecoveryCreateMirror, difference mode), from the start call to the copy process's
  end in its log, against the same bytes read from s1's DP by `dd` and sent by `socat` to a
  `dd` writing s2's DP.
- cancel: a copy of every bit under way, DmCancleBuildMirror's answer time and the time
  until the copy process has logged its end.

Run as root after building the default preset and staging its install tree:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=$PWD/build/default MOX_STAGE=$PWD/build/default/stage MOX_SOURCE_DIR=$PWD \\
      PYTHONPATH=tests/harness:bench/mdadmn taskset -c 0-12 \\
      python3 bench/mdadmn/bench_recovery.py [DP MiB, 1024 by default]
"""

import os
import subprocess
import sys
import threading
import time

from mox_harness import INSTALL_PATH, wait_for

import mdbench as b
import mdnode
from mdnode import ADMN_PROBE, mirror_cluster, mirror_conf, shown

BITMAP_AT = 10240  # the bitmap area of a 512-byte-sector CP
PIECES = 1024
SERVERS = ["s1", "s2"]
MIRRORS = {"md1": 1}
# The DPs stay writable: mirkern-sim honours the read-only setting of the agent's start for
# the blocks a copy writes.
WRITABLE = "<fs>ext4</fs><roset><path>/bin/true</path></roset>"
SINK_PORT = 29098


def conf(c):
    return mirror_conf(c, SERVERS, MIRRORS).replace("<fs>ext4</fs>", WRITABLE)


def bitmap_bits(n):
    r = n.run(["env", *n.env, ADMN_PROBE, "bitmap-bits", "0"], check=True)
    return int(r.stdout.split("bits=")[1].split()[0])


def set_bits(n, count):
    """The first `count` bits of the CP's bitmap set, the rest cleared."""
    area = bytearray(b"\xff" * (count // 8))
    if count % 8:
        area.append((0xff00 >> (count % 8)) & 0xff)
    fd = os.open(n.cps["md1"], os.O_RDWR)
    try:
        os.pwrite(fd, bytes(area), BITMAP_AT)
        os.fsync(fd)
    finally:
        os.close(fd)


def restart(nodes, s1_bits=0, s2_bits=0, s1_cp=None, s2_cp=None):
    for n in nodes:
        n.stop_agent()
    s1, s2 = nodes
    s1.write_cp("md1", **(s1_cp or {}))
    s2.write_cp("md1", **(s2_cp or {}))
    set_bits(s1, s1_bits)
    set_bits(s2, s2_bits)
    for n in nodes:
        n.write("log/mdadmn.log.cur", "")
        n.start_agent()


def count_pass():
    # 8192 bits a piece: the DP that makes the bitmap 1 MB, found from a small one's bits.
    with mirror_cluster(SERVERS, MIRRORS, conf) as nodes:
        nodes[0].start_agent()
        per_bit = (mdnode.DP_MIB << 20) // bitmap_bits(nodes[0])
    saved = mdnode.DP_MIB
    mdnode.DP_MIB = PIECES * 8192 * per_bit >> 20
    try:
        with mirror_cluster(SERVERS, MIRRORS, conf) as nodes:
            s1, s2 = nodes
            c = s1.c
            bits = PIECES * 8192
            restart(nodes, bits, bits, {"dirty": 1, "diff": 1}, {"dirty": 1, "diff": 1})
            assert bitmap_bits(s1) == bits, s1.logs()
            peer = c.address("s2", "ic1")
            req = b.request(12, 1032, 0, 0, 1)
            agent = b.exchanges(c, "s1", peer, b.AGENT_PORT, req, 1032, PIECES, step_at=96)
            job = b.plain_server(c, "s2", peer, len(req), 1032)
            try:
                plain = b.exchanges(c, "s1", peer, b.PLAIN_PORT, req, 1032, PIECES)
            finally:
                b.stop(job)
            return {"dp_mib": mdnode.DP_MIB, "bitmap_bits": bits, "bytes_per_bit": per_bit,
                    "request_12_x1024": agent, "plain_tcp_x1024": plain}
    finally:
        mdnode.DP_MIB = saved


def copy_end(n, starts):
    return n.read("log/mdadmn.log.cur").count("Recovery process end") > starts


def dd_socat(c, s1, s2, nbytes):
    """Seconds to send nbytes of s1's DP into s2's DP with dd | socat | dd over ic1."""
    peer = c.address("s2", "ic1")
    mib = max(1, nbytes >> 20)
    sink = c.start("s2", ["sh", "-c", f"socat -u TCP-LISTEN:{SINK_PORT},bind={peer},reuseaddr - "
                                      f"| dd of={INSTALL_PATH}/dev/s2dp1 bs=1M iflag=fullblock "
                                      "oflag=direct status=none"], name="sink")
    wait_for(lambda: f":{SINK_PORT:04X}" in s2.run(["cat", "/proc/net/tcp"]).stdout, 20,
             what="socat listening")
    start = time.monotonic()
    s1.run(["sh", "-c", f"dd if={INSTALL_PATH}/dev/s1dp1 bs=1M count={mib} iflag=direct "
                        f"status=none | socat -u - TCP:{peer}:{SINK_PORT}"], timeout=900,
           check=True)
    sink.wait(900)
    return time.monotonic() - start


def resync(dp_mib):
    saved = mdnode.DP_MIB
    mdnode.DP_MIB = dp_mib
    try:
        with mirror_cluster(SERVERS, MIRRORS, conf) as nodes:
            s1, s2 = nodes
            c = s1.c
            subprocess.run(["dd", "if=/dev/urandom", f"of={s1.dps['md1']}", "bs=1M",
                            f"count={dp_mib}", "oflag=direct", "status=none"], check=True)
            s1.start_agent()
            bits = bitmap_bits(s1)
            out = {"dp_mib": dp_mib, "bitmap_bits": bits}
            for share in (1, 100):
                dirty = max(1, bits * share // 100)
                restart(nodes, dirty, 0, {"diff": 1}, {"dirty": 1, "diff": 1})
                start = time.monotonic()
                r = s1.probe("JupRecoveryCreateMirror", "0", "2", as_program="moxmdctrl")
                assert r["result"] == "1", shown(r, s1.logs())
                returned = time.monotonic() - start
                wait_for(lambda: copy_end(s1, 0), 3600, interval=0.02, what="the copy's end")
                took = time.monotonic() - start
                log = s1.read("log/mdadmn.log.cur")
                assert "RECOVERY SUCCESS" in log, log[-3000:]
                nbytes = dirty * ((dp_mib << 20) // bits)
                plain = dd_socat(c, s1, s2, nbytes)
                out[f"{share}%"] = {"bytes": nbytes, "start_returned_s": round(returned, 3),
                                    "copy_s": round(took, 3),
                                    "copy_mib_per_s": round(nbytes / took / 2**20, 1),
                                    "dd_socat_s": round(plain, 3),
                                    "dd_socat_mib_per_s": round(nbytes / plain / 2**20, 1)}
            out["cancel"] = cancel(nodes, bits)
            return out
    finally:
        mdnode.DP_MIB = saved


def cancel(nodes, bits):
    s1, _ = nodes
    restart(nodes, bits, 0, {"diff": 1}, {"dirty": 1, "diff": 1})
    assert s1.probe("JupRecoveryCreateMirror", "0", "2", as_program="moxmdctrl")["result"] == "1"
    wait_for(lambda: int(s1.probe("recovery-record", "0")["current"]) > 0, 60,
             what="the copy under way")
    # The call polls the record every few seconds; the copy's own end is watched meanwhile.
    answer = {}

    def ask():
        answer["r"] = s1.probe("DmCancleBuildMirror", "md1", as_program="moxmdctrl")
        answer["s"] = time.monotonic() - start

    start = time.monotonic()
    caller = threading.Thread(target=ask)
    caller.start()
    wait_for(lambda: copy_end(s1, 0), 120, interval=0.01, what="the cancelled copy's end")
    ended = time.monotonic() - start
    caller.join()
    return {"result": answer["r"]["result"], "answered_s": round(answer["s"], 3),
            "copy_ended_s": round(ended, 3)}


def main():
    dp_mib = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    b.show({"count_pass": count_pass()})
    b.show({"resync": resync(dp_mib)})


if __name__ == "__main__":
    main()
