"""moxsrad's 60-s time-out of a forked call: the hanging child is killed, its service
disabled, and the kill collected by the reaping pass; the other services go on."""

import pytest

from mox_harness import wait_for
from sradworld import bi_block, srad_world


@pytest.fixture(scope="module")
def s():
    with srad_world() as world:
        yield world


def test_forked_call_past_its_timeout(s):
    services = (bi_block(("EXEC", "fork", "FORK", "60", "1", "0"))
                + bi_block(("EXEC", "exec", "DIRECT", "", "1", "0"), name="_bi_other"))
    assert s.start_agent(services, answers={"fork": "hang"}) == 0
    s.wait_calls("fork", 1)
    s.wait_trace("child process timeout. (dll fork) [entry=fork]", limit=120)
    s.wait_trace("EXEC EVENT error end. timeout occured. [entry=fork]")
    s.wait_trace("signal accept(9)")
    n = len(s.calls("exec"))
    s.wait_calls("exec", n + 3)
    assert len(s.calls("fork")) == 1
    s.stop_agent()
