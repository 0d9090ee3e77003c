"""The database monitors' slow case: the overrun given up at the time-out times a ratio
of 2 (10 s), in the world of test_dbmon_cluster.py."""

from test_dbmon_cluster import bed, fresh, overrun_is_given_up  # noqa: F401 (fixtures)


def test_pg_overrun_with_ratio_2(bed, fresh):
    overrun_is_given_up(bed, fresh, 2)
