"""Simulated-cluster harness: see tests/harness/README.md."""

from .cluster import (BASE, INSTALL_PATH, Cluster, HarnessError, Job, Unsupported,
                      wait_for)
from .tree import ServerTree


def cluster(servers, networks=("ic1",), **kwargs):
    """`with cluster(["s1", "s2"], networks=["ic1", "ic2"]) as c:` - up on entry,
    everything removed on exit, also when the body fails."""
    return Cluster(servers, networks, **kwargs)


__all__ = ["BASE", "INSTALL_PATH", "Cluster", "HarnessError", "Job", "ServerTree",
           "Unsupported", "cluster", "wait_for"]
