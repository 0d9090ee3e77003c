#!/usr/bin/env python3
"""Time limits of the Oracle monitor on one simulated server, against the OCI stand-in
(tests/tools/oci-standin) and fake scripts that outlive every limit:

  tnsping:     monitor method 1 with a database home, the fake bin/tnsping sleeping; the
               check ends it once time-out x ratio - 1 seconds have passed: how late the
               monitor's own measure ("tnsping timeout error %f sec") and the whole run
               (start to exit, the end of the script included) are, for time-out 3 with
               ratio 1 (limit 2 s) and ratio 2 (limit 5 s), five runs each;
  infocollect: a resident monitor whose checks fail (login refused), collecting after
               every failure (emergency/errinfo/timing 2) with a bin/moxdlog.sh that
               sleeps: how late the collection is ended after emergency/infocollect/timeout
               3 ("execute collect script error.,time=%f"), five collections.

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness python3 bench/dbmon/bench_oraclew.py
"""

import json
import os
import re
import shutil
import time

from mox_harness import INSTALL_PATH, cluster, wait_for
from mox_harness.appmon import BUILD, RCPROBE, Bed

S = "b1"
SLEEPER = """#!/bin/sh
trap 'kill $! 2>/dev/null; exit 143' TERM
sleep 600 &
wait
"""


def mon(bed, name, way=0, interval=60, timeout=3, reconfirmation=2, extra="", **p):
    params = dict(libraryfullpath=f"{bed.home}/lib/libclntsh.so.10.1", database="orcl",
                  username="scott", password="bench-pw", table="montbl", docreatedrop=3,
                  beforeselectwait=0)
    params.update(p)
    body = "".join(f"<{k}>{v}</{k}>" for k, v in params.items())
    return (f'<oraclew name="{name}"><parameters>{body}</parameters>'
            f"<way><start>{way}</start></way><polling><timeout>{timeout}</timeout>"
            f"<interval>{interval}</interval><reconfirmation>{reconfirmation}</reconfirmation>"
            f"</polling>{extra}<relation><type>grp</type><name>g0</name></relation></oraclew>")


def spread(values):
    values = sorted(values)
    return {"median": round(values[len(values) // 2], 3), "max": round(values[-1], 3)}


def main():
    out = {}
    with cluster([S], networks=["ic1"]) as c:
        b = Bed(c, S)
        b.start_receiver()
        b.trace_all("oraclew")
        b.configure("", ())
        lib = os.path.join(b.host, "ora", "lib")
        os.makedirs(lib, exist_ok=True)
        shutil.copy(os.path.join(BUILD, "test-lib", "oci", "liboci-standin.so"),
                    os.path.join(lib, "libclntsh.so.10.1"))
        b.home = f"{b.work}/ora"
        b.write("work/appmon/ora/bin/tnsping", SLEEPER, 0o755)
        b.write("bin/moxdlog.sh", SLEEPER, 0o755)

        for ratio in (1, 2):
            c.exec(S, [RCPROBE, "cm-ratio", str(ratio)], check=True)
            b.configure(mon(b, "tns", monmethod=1, oraclehome=b.home), ("oraclew",))
            b.add_records([("oraclew", "tns")])
            limit = 3 * ratio - 1
            traced, whole = [], []
            for _ in range(5):
                t = time.monotonic()
                got, _, traces, _ = b.run("oraclew", "tns")
                whole.append(time.monotonic() - t - limit)
                assert got == 99, traces
                line = next(x for x in traces if "tnsping timeout error" in x)
                traced.append(float(re.search(r"error ([\d.]+) sec", line).group(1)) - limit)
            out[f"tnsping_late_s_limit_{limit}"] = {"traced": spread(traced),
                                                    "run": spread(whole)}
        c.exec(S, [RCPROBE, "cm-ratio", "1"], check=True)

        emergency = ("<emergency><infocollect><use>1</use><timeout>3</timeout></infocollect>"
                     "<errinfo><gennum>5</gennum><timing>2</timing></errinfo></emergency>")
        b.configure(mon(b, "res", way=1, interval=1, timeout=20, reconfirmation=5,
                        extra=emergency), ("oraclew",))
        b.add_records([("oraclew", "res")])
        b.write("work/appmon/ora/oci.state", "login=1017\n")
        c.exec(S, [RCPROBE, "mon-preset", "oraclew", "res"], check=True)
        at = b.mark()
        c.exec(S, [f"{INSTALL_PATH}/bin/mox_oraclew", "--monitor", "-n", "res"], check=True)
        pid = int(b.row("oraclew", "res")["monpid"])
        ended = lambda: [x for x in b.traces(at) if "execute collect script error.,time=" in x]
        wait_for(lambda: len(ended()) >= 5, 120, what="five collections")
        late = [float(re.search(r"time=([\d.]+)", x).group(1)) - 3 for x in ended()[:5]]
        out["infocollect_late_s_limit_3"] = spread(late)
        c.exec(S, ["kill", "-USR1", str(pid)])
        wait_for(lambda: pid not in c.program_pids(S, "mox_oraclew"), 20)
    print(json.dumps(out, indent=2))


if __name__ == "__main__":
    main()
