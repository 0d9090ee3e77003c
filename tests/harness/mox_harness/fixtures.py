"""pytest plugin (loaded with -p mox_harness.fixtures by every cluster test).

    def test_failover(cluster):
        c = cluster(["s1", "s2"], networks=["ic1", "ic2"])
        ...

Clusters made through the fixture are up when returned and removed at the end of the
test, whatever its outcome.
"""

import pytest

from .cluster import Cluster


def pytest_configure(config):
    # Cases that assert how long something takes run apart from the other timed ones
    # (mox_cluster_test's SPLIT_TIMED in cmake/MoxModule.cmake).
    config.addinivalue_line("markers", "timed: the case asserts a time bound")


@pytest.fixture
def cluster():
    made = []

    def make(servers, networks=("ic1",), **kwargs):
        c = Cluster(servers, networks, **kwargs)
        made.append(c)
        return c.up()

    yield make
    errors = []
    for c in reversed(made):
        try:
            c.down()
        except Exception as e:  # every cluster is still torn down
            errors.append(e)
    if errors:
        raise errors[0]
