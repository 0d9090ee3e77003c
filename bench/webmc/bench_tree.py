#!/usr/bin/env python3
"""The cluster tree's cost against a large cluster, inside one simulated server.

  tree0, tree3: wall milliseconds of "getclustertree.js" with DataType 0 and 3 (median of
                the rounds), the callback calls one answer causes at the test host (its
                service log: the API server's status requests call several callbacks each;
                the fewest of the rounds, as a polling snapshot may fall into one) and the
                milliseconds the host's callbacks took to answer them, summed (median of
                the rounds): what the page costs beyond the host's own work;
  idle:         callback calls per minute caused by the polling thread (interval 2 s)
                while no client is active (expected 0).

The API test host plays a control daemon of 32 servers with 6 interconnects and 6
network-partition resources, 64 groups of 8 resources and 128 monitors. Only this server
is simulated: per-server reads of DataType 3 to the other 31 find them unreachable.
Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness python3 bench/webmc/bench_tree.py [rounds]
"""

import json
import os
import statistics
import sys
import time

from mox_harness import INSTALL_PATH, cluster, conf, wait_for
from mox_harness import apirec as rec
from mox_harness.world import Server

BUILD = os.path.abspath(os.environ["MOX_BUILD_DIR"])  # run inside the simulated server
HOST = f"{BUILD}/test-bin/moxapisv_host"
RCPROBE = f"{BUILD}/test-bin/rcprobe"
ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
S, API_PORT, WEB_PORT = "b1", 29401, 29003
SERVERS = [S] + [f"n{i}" for i in range(1, 32)]
ICS = [f"lanhb{i}" for i in range(6)]
NPS = [f"ping{i}" for i in range(6)]
GROUPS = [f"g{i}" for i in range(64)]
MONITORS = [f"m{i}" for i in range(128)]


def script():
    states = " ".join(f"{s}:1" for s in SERVERS)
    lines = ["11 0 names " + " ".join(SERVERS),
             "44 0 srvstat_ex " + " ".join(f"{s}:1:1" for s in SERVERS),
             "15 0 " + rec.script_hex(rec.names(*({"name": n, "type": "lanhb"} for n in ICS))),
             "40 0 " + rec.script_hex(rec.names(*({"name": n, "type": "pingnp"} for n in NPS))),
             "12 0 names " + " ".join(GROUPS), "14 0 names " + " ".join(MONITORS),
             f"41 0 {rec.script_hex(rec.record('MOX_CLS_INFO_EX', size=1220, name='big'))}"]
    for i, s in enumerate(SERVERS):
        lines.append(f"35 0 name={s} {rec.script_hex(rec.record('MOX_SRV_INFO_EX', name=s, index=i))}")
    for i, n in enumerate(ICS):
        lines.append(f"22 0 name={n} {rec.script_hex(rec.record('MOX_IC_INFO', name=n, priority=i))}")
        lines.append(f"27 0 name={n} icstat {n} 0 {states}")
    for n in NPS:
        lines.append(f"42 0 name={n} {rec.script_hex(rec.record('MOX_NP_INFO', name=n))}")
        lines.append(f"45 0 name={n} npstat {n} 1 {states}")
    for g in GROUPS:
        rscs = [f"{g}r{k}" for k in range(8)]
        lines.append(f"24 0 name={g} objstat {g} {states}")
        lines.append(f"13 0 name={g} at=32 names " + " ".join(rscs))
        for r in rscs:
            lines.append(f"25 0 name={r} objstat {r} {states}")
            body = rec.record("MOX_RSC_COMMON", words=[0] * 32, name=r, type="exec", title=r)
            lines.append(f"46 0 name={r} {rec.script_hex(body)}")
    # After the groups' own rules: the first rule that matches answers.
    lines.append("13 0 names " + " ".join(f"{g}r{k}" for g in GROUPS for k in range(8)))
    for m in MONITORS:
        lines.append(f"26 0 name={m} objstat {m} {states}")
        lines.append(f"65 0 name={m} monstat_ex {m} 0 {states}")
        body = rec.record("MOX_MON_COMMON", words=[0] * 32, name=m, type="genw", title=m)
        lines.append(f"48 0 name={m} {rec.script_hex(body)}")
    return "\n".join(lines) + "\n"


def mox_conf(c):
    devices = conf.lan_devices(c, SERVERS)
    maxima = ("<all><num><srv>32</srv><grp>64</grp><rsc>8</rsc><mon>128</mon><hbr>6</hbr>"
              "<npr>6</npr></num></all>")
    return conf.mox_conf(
        maxima, conf.cluster(name="big", api_port=API_PORT, api_timeout=2, trns_port=29402),
        conf.servers(SERVERS, devices), conf.heartbeat({"lanhb": ICS[:1]}),
        "<vuvadi><use>1</use><client><pollinginterval>2</pollinginterval></client></vuvadi>")


def main():
    with cluster([S], networks=["ic1"]) as c:
        c.check_standins(S)
        c.exec(S, f"mkdir -p {INSTALL_PATH}/tmp && cat > {INSTALL_PATH}/etc/mox.conf",
               input=mox_conf(c), check=True)
        c.exec(S, [RCPROBE, "nm-up"], check=True)
        c.exec(S, "cat > /tmp/api.script", input=script(), check=True)
        host = c.start(S, ["sh", "-c", f"exec {HOST} --script /tmp/api.script --port {API_PORT} "
                           f"--maxsv 32 --allow 198.18.0.0/15 --service /tmp/host.service"])
        wait_for(lambda: "ready" in host.output(), 30, what="API test host")
        Server(c, S).start_event()
        c.start(S, ["sh", "-c", f"trap '' USR1; {INSTALL_PATH}/bin/moxwebmc"])
        url = f"http://{c.address(S, 'ic1')}:{WEB_PORT}/getclustertree.js?DataType="

        def calls():
            """(callbacks so far, their summed service time in ms)"""
            lines = c.exec(S, "cat /tmp/host.service 2>/dev/null; true").stdout.splitlines()
            return len(lines), sum(int(x.split()[1]) for x in lines) / 1000

        def fetch(data_type):
            r = c.exec(S, ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
                           "-H", "X-Requested-With: x", url + str(data_type)], timeout=300)
            code, secs = r.stdout.split()
            return code, float(secs) * 1000

        wait_for(lambda: fetch(0)[0] == "200", 60, interval=0.5, what="moxwebmc")
        out = {}
        for data_type in (0, 3):
            times, counts, service = [], [], []
            for _ in range(ROUNDS):
                n0, ms0 = calls()
                _, ms = fetch(data_type)
                times.append(ms)
                n1, ms1 = calls()
                counts.append(n1 - n0)
                service.append(ms1 - ms0)
            out[f"tree{data_type}"] = {"median_ms": round(statistics.median(times), 1),
                                       "api_requests": min(counts),
                                       "host_service_ms": round(statistics.median(service), 1)}
        # Idle: no request for the pause to set in, then one minute counted.
        time.sleep(15)
        before = calls()
        time.sleep(60)
        out["idle_calls_per_min"] = calls()[0] - before[0]
        print(json.dumps(out))


if __name__ == "__main__":
    main()
