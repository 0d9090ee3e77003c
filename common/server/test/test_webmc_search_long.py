"""The slower cases of the cluster search, on the clusters of test_webmc_search_cluster: a
search its client stops polling ends by itself."""

import re

from mox_harness import wait_for
from test_webmc_search_cluster import c, code, gone, http, log_text  # noqa: F401 (the clusters)


def test_unpolled_search_ends_itself(c):
    # Addresses without hosts keep the search going for minutes; nobody polls, so after
    # the poll limit (heartbeat time-out + connect time-out + 60 s) it cancels itself.
    status, body = http(c, "s1", "SearchCluster.js?Action=1&StartIP=198.18.1.20"
                                 "&StopIP=198.18.1.250&MinPort=29003&MaxPort=29005&IPType=1")
    assert status == 200 and code(body) == 0, body
    session = re.search(r'SessionID="(SESSIONID\d+)"', body).group(1)
    abandoned = "client maybe abnormal because it didn't send search progress request in time"
    wait_for(lambda: abandoned in log_text(c, "s1"), 240, interval=2,
             what="the search given up by its server")
    wait_for(lambda: gone(c, session), 30, interval=0.5, what="the search freed")
