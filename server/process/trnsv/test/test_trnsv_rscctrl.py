"""Resource start and stop on a simulated server, spoken to with raw packets: the agent's
argument vector and environment (names a shell would expand reach it literally), the
outcome in the resource-management segment, failures, time-out, refusals and the lock
that lets one start or stop run at a time."""

import json
from xml.sax.saxutils import quoteattr

from mox_harness import INSTALL_PATH, wait_for
from test_trnsv_files import BUILD, PORT, RAW, TEST, c, raw, write  # noqa: F401

RCPROBE = f"{BUILD}/test-bin/rcprobe"

# Records its arguments one per line in brackets and its MOX_ variables; exits with the
# number in agent_exit, sleeps while agent_sleep exists.
AGENT = f"""#!/bin/sh
for a in "$@"; do printf '[%s]\\n' "$a"; done > {TEST}/agent_args.tmp
env | grep '^MOX_' | sort > {TEST}/agent_env
mv {TEST}/agent_args.tmp {TEST}/agent_args
while [ -f {TEST}/agent_sleep ]; do sleep 0.1; done
exit $(cat {TEST}/agent_exit 2>/dev/null || echo 0)
"""

# The configuration being applied: the resource type, the resources (with time-outs for two)
# and the groups that hold them; a start or stop of anything else is refused.
GROUPS = {"g1": ["r1", "rto", "rf", "absent", "rb", "rc", "$(touch /tmp/pwn)", 'a"b c'],
          "g2": ["ro"], "g3": ["rn"]}
TIMES = {"rto": "<act><timeout>0</timeout></act>",
         "r1": "<act><timeout>30</timeout></act><deact><timeout>30</timeout></deact>"}


def chkconf():
    groups = "".join(
        f'<group name="{g}"><policy name="s1"><order>0</order></policy>' +
        "".join(f"<resource name={quoteattr('tagent@' + r)}/>" for r in rs) + "</group>"
        for g, rs in GROUPS.items())
    rscs = "".join(f"<tagent name={quoteattr(r)}>{TIMES.get(r, '')}</tagent>"
                   for rs in GROUPS.values() for r in rs)
    return f'<root>{groups}<resource><types name="tagent"/>{rscs}</resource></root>\n'


def rec(code, name, group="g1", rsctype="tagent", size=None):
    data = b"".join(s.encode().ljust(32, b"\0") for s in (rsctype, name, group))
    step = {"code": code, "data": (data if size is None else data[:size]).hex()}
    return step


def stat(reply):
    assert reply["size"] == 4, reply
    return int.from_bytes(bytes.fromhex(reply["data"])[:4], "big", signed=True)


def resources(c):
    out = c.exec("s1", [RCPROBE, "grp"]).stdout
    found = {}
    for line in out.splitlines():
        if line.startswith("resource "):
            fields = dict(f.split("=", 1) for f in line.split()[2:] if "=" in f)
            found[line.split()[1]] = (fields["group"], int(fields["status"], 16),
                                      int(fields["cursv"]))
    return found


def agent_args(c):
    r = c.exec("s1", ["cat", f"{TEST}/agent_args"])
    return r.stdout.splitlines() if r.returncode == 0 else None


def prepare(c):
    write(c, f"{TEST}/agent.sh", AGENT, "755")
    write(c, f"{INSTALL_PATH}/etc/policy/tagent.pol",
          "<root><tagent><type>tagent</type><path>work/test/agent.sh</path></tagent></root>\n")
    write(c, f"{INSTALL_PATH}/work/cfmgr/up/mox.conf", chkconf())
    assert c.exec("s1", [RCPROBE, "nm-up"]).returncode == 0
    for group, status, cur in (("g1", "1", "s1"), ("g2", "2", "s1"), ("g3", "2", "-")):
        assert c.exec("s1", [RCPROBE, "rm-grp", group, status, cur, "1"]).returncode == 0


def reset(c):
    c.exec("s1", f"rm -f {TEST}/agent_args {TEST}/agent_env {TEST}/agent_exit {TEST}/agent_sleep"
                 " /tmp/pwn")


def test_start_runs_the_agent_and_records_the_resource(c):
    prepare(c)
    reset(c)
    r = raw(c, [rec(38, "r1"), rec(38, "r1")])
    assert [(x["code"], x["status"]) for x in r] == [(39, 0), (39, 0)]
    assert [stat(x) for x in r] == [0, 0]
    assert agent_args(c) == ["[--dactive]", "[-r]", "[r1]", "[-g]", "[g1]"]
    env = c.exec("s1", ["cat", f"{TEST}/agent_env"]).stdout.splitlines()
    for line in ("MOX_EVENT=START", "MOX_SERVER=HOME", "MOX_PRIORITY=1", "MOX_RESOURCENAME=r1",
                 "MOX_GROUPNAME=g1", "MOX_FACTOR=", "MOX_LASTACTION=", "MOX_DISK=SUCCESS",
                 f"MOX_PATH={INSTALL_PATH}"):
        assert line in env, env
    names = [line.split("=")[0] for line in env]
    for name in ("MOX_VERSION_FULL", "MOX_VERSION_MAJOR", "MOX_OSNAME", "MOX_OSVER"):
        assert name in names, env
    assert resources(c)["r1"] == ("g1", 1, 0)

    # The second start found it online and ran nothing; a stop runs "--ddeactive".
    reset(c)
    r = raw(c, [rec(38, "r1")])
    assert stat(r[0]) == 0 and agent_args(c) is None
    r = raw(c, [rec(40, "r1"), rec(40, "r1")])
    assert [(x["code"], x["status"], stat(x)) for x in r] == [(41, 0, 0), (41, 0, 0)]
    assert agent_args(c) == ["[--ddeactive]", "[-r]", "[r1]", "[-g]", "[g1]"]
    assert "r1" not in resources(c)


def test_names_reach_the_agent_literally(c):
    reset(c)
    for name in ("$(touch /tmp/pwn)", 'a"b c'):
        c.exec("s1", f"rm -f {TEST}/agent_args")
        r = raw(c, [rec(38, name)])
        assert stat(r[0]) == 0
        assert agent_args(c)[2] == f"[{name}]"
        assert raw(c, [rec(40, name)])[0]["status"] == 0
    assert c.exec("s1", ["test", "-e", "/tmp/pwn"]).returncode != 0


def test_failures_and_groups_not_running_here(c):
    reset(c)
    write(c, f"{TEST}/agent_exit", "1\n")
    r = raw(c, [rec(38, "rf")])
    assert (r[0]["status"], stat(r[0])) == (0, 19)
    assert resources(c)["rf"] == ("g1", 0x101, 0)
    r = raw(c, [rec(40, "rf"), rec(40, "absent")])
    assert [(x["status"], stat(x)) for x in r] == [(0, 19), (0, 0)]
    assert "rf" not in resources(c)

    # Offline here, or without a current server: recorded offline, no agent.
    reset(c)
    r = raw(c, [rec(38, "ro", "g2"), rec(38, "rn", "g3")])
    assert [stat(x) for x in r] == [0, 0]
    assert agent_args(c) is None
    found = resources(c)
    assert (found["ro"], found["rn"]) == (("g2", 2, 0), ("g3", 2, -1))
    raw(c, [rec(40, "ro", "g2"), rec(40, "rn", "g3")])


def test_refusals(c):
    reset(c)
    r = raw(c, [rec(38, "r1", rsctype="../all"), rec(38, ""), rec(40, "r1", group=""),
                rec(38, "r1", size=95), {"code": 38, "data": rec(38, "r1")["data"] + "00"}])
    assert [(x["code"], x["status"], x["size"]) for x in r] == [(39, 2, 0), (39, 2, 0),
                                                                (41, 2, 0), (39, 2, 0), (39, 2, 0)]
    # Only what the configuration describes: a listed type, a resource of it, in its group.
    r = raw(c, [rec(38, "zcl", rsctype="cl"), rec(38, "zdown", rsctype="down"),
                rec(38, "r1", rsctype="fip"), rec(38, "zz"), rec(38, "ro"), rec(40, "zz"),
                rec(40, "rn", "g2"), rec(38, "r1", "g9")])
    assert [(x["code"], x["status"], x["size"]) for x in r] == [(39, 2, 0)] * 5 + [(41, 2, 0)] * 2 + [
        (39, 2, 0)]
    assert agent_args(c) is None
    assert not {"zcl", "zdown", "zz"} & set(resources(c))


def test_time_out_zero_kills_the_agent_at_once(c):
    reset(c)
    c.exec("s1", f"touch {TEST}/agent_sleep")
    r = raw(c, [rec(38, "rto")])
    assert stat(r[0]) == 6
    assert r[0]["ms"] < 8000
    wait_for(lambda: c.exec("s1", ["pgrep", "-f", f"{TEST}/agent.sh"]).returncode != 0, 15,
             what="the agent killed")
    assert resources(c)["rto"] == ("g1", 0x101, 0)
    c.exec("s1", f"rm -f {TEST}/agent_sleep")
    raw(c, [rec(40, "rto")])


def test_second_start_while_the_first_runs_is_busy(c):
    reset(c)
    c.exec("s1", f"touch {TEST}/agent_sleep")
    steps = "/tmp/rsc_hold.json"
    write(c, steps, json.dumps([rec(38, "rb")]))
    job = c.start("s1", [RAW, "127.0.0.1", str(PORT), "60", steps])
    wait_for(lambda: agent_args(c) is not None, 20, what="the first agent running")
    r = raw(c, [rec(38, "rc"), rec(40, "rb")])
    assert [(x["code"], x["status"]) for x in r] == [(39, 9), (41, 9)]
    c.exec("s1", f"rm -f {TEST}/agent_sleep")
    wait_for(lambda: '"status": 0' in job.output(), 20, what="the first start answered")
    assert stat(json.loads(job.output().splitlines()[0])) == 0
    assert raw(c, [rec(40, "rb")])[0]["status"] == 0
