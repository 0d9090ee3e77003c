"""Simulated-cluster harness: see tests/harness/README.md."""

from . import alloc
from .cluster import (BASE, INSTALL_PATH, TIME_SCALE, Cluster, HarnessError, Job,
                      Unsupported, reads_until, scaled, wait_for)
from .tree import ServerTree


def cluster(servers, networks=("ic1",), **kwargs):
    """`with cluster(["s1", "s2"], networks=["ic1", "ic2"]) as c:` - up on entry,
    everything removed on exit, also when the body fails."""
    return Cluster(servers, networks, **kwargs)


__all__ = ["BASE", "alloc", "INSTALL_PATH", "TIME_SCALE", "Cluster", "HarnessError", "Job",
           "ServerTree", "Unsupported", "cluster", "reads_until", "scaled",
           "wait_for"]
