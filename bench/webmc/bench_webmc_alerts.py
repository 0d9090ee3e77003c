#!/usr/bin/env python3
"""The web manager's alert search page against the alert library's search alone, inside a
simulated server: "filteralertbycondition.js" for page 300 (300 alerts a page) of a log of
100,000 alerts (seeding them with the sanitized tool of the ci preset takes well over ten
minutes; a smaller count runs the last full page), timed as a client sees it (curl, one request at a time), and the same
search made by alertlog-tool on the same log (the library call plus its process start).

Run as root after building and staging the install tree, for example:
  cmake --install build/default --prefix build/default/stage
  MOX_BUILD_DIR=build/default MOX_STAGE=build/default/stage \\
      PYTHONPATH=tests/harness python3 bench/webmc/bench_webmc_alerts.py [alerts] [runs]
"""

import json
import os
import statistics
import sys
import time

from mox_harness import INSTALL_PATH, cluster, wait_for

ALERTS = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 20
PORT = 29003
TOOL = os.path.join(os.path.abspath(os.environ["MOX_BUILD_DIR"]), "test-bin", "alertlog-tool")
EACH = 300
PAGE = max(1, min(300, ALERTS // EACH))  # page 300 of 100,000; the last full one of fewer
CONF = ("<?xml version=\"1.0\"?>\n<root><vuvadi><security><adminpwd>pw</adminpwd></security>"
        "</vuvadi><webalert><main><alertlog><maxrecordcount>%d</maxrecordcount></alertlog>"
        "</main></webalert></root>\n")


def timed(c, argv):
    start = time.monotonic()
    r = c.exec("s1", argv, timeout=600)
    assert r.returncode == 0, r.stderr
    return (time.monotonic() - start) * 1000, r.stdout


def main():
    with cluster(["s1"], networks=["ic1"]) as c:
        c.check_standins("s1")
        c.exec("s1", f"mkdir -p {INSTALL_PATH}/tmp {INSTALL_PATH}/etc && cat > "
                     f"{INSTALL_PATH}/etc/mox.conf", input=CONF % ALERTS, check=True)
        c.exec("s1", [TOOL, "store", "local", "s1", "1", str(ALERTS)], check=True, timeout=3600)
        c.exec("s1", [f"{INSTALL_PATH}/bin/moxmonp", "--event", "-a", "1", "-r", "0", "-w", "30"],
               check=True)
        c.exec("s1", [f"{INSTALL_PATH}/bin/moxwebmc.sh", "start"], check=True, timeout=90)
        url = (f"http://127.0.0.1:{PORT}/filteralertbycondition.js?Page={PAGE}"
               f"&EachPageCount={EACH}")
        curl = ["curl", "-sf", "-H", "Authorization: admin:pw", url]
        wait_for(lambda: c.exec("s1", curl).returncode == 0, 30, what="moxwebmc answering")
        page, search = [], []
        for _ in range(RUNS):
            ms, out = timed(c, curl)
            assert f"AlertLog.Length={EACH}\n" in out, out[:300]
            page.append(ms)
            ms, out = timed(c, [TOOL, "search", "-", "-", "-", "-", "-", "-", str(EACH),
                                str(PAGE - 1)])
            search.append(ms)
        print(json.dumps({
            "alerts": ALERTS, "page": PAGE, "each": EACH, "runs": RUNS,
            "page_ms": {"median": statistics.median(page), "max": max(page)},
            "alert_search_tool_ms": {"median": statistics.median(search), "max": max(search)},
        }, indent=1))


if __name__ == "__main__":
    main()
