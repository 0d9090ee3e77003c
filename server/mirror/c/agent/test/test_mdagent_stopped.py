"""A mirror agent stopped by a signal: its keeper replaces it, and the new agent ends what is
left of the old one (its watcher processes, adopted by init) before it starts, so that one
agent runs per server."""

import os
import signal
import sys

import pytest

from mox_harness import wait_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "common", "test"))
from mdnode import mirror_cluster  # noqa: E402

SERVERS = ["s1", "s2"]
MIRRORS = {"md1": 1}


@pytest.fixture(scope="module")
def nodes():
    with mirror_cluster(SERVERS, MIRRORS) as nodes:
        yield nodes


def test_a_stopped_agent_is_replaced_by_one_agent_alone(nodes):
    s1 = nodes[0]
    for n in nodes:
        n.start_agent()
    old = s1.agent_pid()
    # the agent, its ratio watcher and its watcher of held writes (the disk-error watcher
    # ends: no reset action)
    wait_for(lambda: len(s1.pids("moxmdagent")) == 3, 20, what="the agent's watchers")
    family = set(s1.pids("moxmdagent"))
    assert old in family
    s1.run(["kill", f"-{signal.SIGSTOP.name[3:]}", str(old)], check=True)
    wait_for(lambda: s1.agent_pid() not in (None, old) and
             s1.probe("JupGetAgentStatus")["status"] == "2", 60, what="the new agent")
    wait_for(lambda: not family & set(s1.pids("moxmdagent")), 20,
             what=f"the old agent's processes {family} gone")
    assert "processes of an earlier agent ended" in s1.agent_log()
    wait_for(lambda: len(s1.pids("moxmdagent")) == 3, 20, what="the new agent's watchers")
    assert s1.probe("DmMirrorStatus", "md1")["result"] == "1"
    for n in nodes:
        out, code = n.stop_agent()
        assert code == 0, out
