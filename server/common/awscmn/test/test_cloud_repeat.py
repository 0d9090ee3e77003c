"""Repeats of the cloud cases where a race or a time bound could slip: moxawsvip and
moxfip activating at once on one interface, and the helper time-out ending the whole
process group (label long)."""

import pytest

from test_cloud_cluster import (  # noqa: F401  (the module's world and its fixtures)
    c, s, servers, test_time_out_ends_the_helper_and_its_children,
    test_vip_and_floating_ip_at_once_take_different_aliases)


@pytest.mark.parametrize("round_", range(10))
def test_vip_and_floating_ip_at_once_repeated(c, s, round_):
    test_vip_and_floating_ip_at_once_take_different_aliases(c, s)
    s.run(["env", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "/opt/vek/kestravion/bin/moxfip",
           "--deactive", "-r", "fip1", "-g", "g1"], timeout=120)


@pytest.mark.parametrize("round_", range(5))
def test_time_out_repeated(c, s, round_):
    test_time_out_ends_the_helper_and_its_children(c, s)
