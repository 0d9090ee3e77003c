"""The demo's main story as an administrator sees it, run as the demo runs it (scripts/demo
on two simulated servers, the staged install tree, a 3-second heartbeat time-out, no
client): g1 with its floating address runs on server1, server1 is killed, and the status
commands on server2 show g1 there with the address on its interconnect and its disk
mounted."""

import os
import re
import subprocess

SOURCE = os.environ["MOX_SOURCE_DIR"]
NAME = f"demo-test-{os.getpid()}"
HBTO_S = 3


def sections(out):
    """{heading: {command: [output lines]}} for every "== heading" with "$ command" lines."""
    result, cmds, cmd = {}, None, None
    for line in out.splitlines():
        if line.startswith("== "):
            cmds = result.setdefault(line[3:], {})
            cmd = None
        elif line.startswith("$ ") and cmds is not None:
            cmd = line[2:].split("  ")[0]
            cmds[cmd] = []
        elif cmd is not None and line.startswith("    "):
            cmds[cmd].append(line.strip())
        else:
            cmd = None
    return result


def run_demo():
    env = dict(os.environ, MOX_DEMO_STAGE=os.environ["MOX_STAGE"], MOX_CLUSTER=NAME,
               MOX_DEMO_HBTO=str(HBTO_S * 1000), MOX_DEMO_CLIENT="")
    try:
        return subprocess.run([os.path.join(SOURCE, "scripts", "demo")], env=env,
                              capture_output=True, text=True, timeout=480)
    finally:
        subprocess.run([os.path.join(SOURCE, "tests", "harness", "mox-cluster"), "-c", NAME,
                        "down"], capture_output=True)


def test_failover_as_the_status_commands_show_it():
    r = run_demo()
    out = r.stdout + r.stderr
    # A status command that crashes prints only the shell's word for it, and the demo
    # goes on: the exit code alone would not tell.
    for crash in ("Aborted", "Segmentation fault", "core dumped"):
        assert crash not in out, out
    assert r.returncode == 0, out
    s = sections(r.stdout)
    before = next(v for k, v in s.items() if k.startswith("g1 runs on server1"))
    after = next(v for k, v in s.items() if k.startswith("g1 runs on server2"))
    assert before == {
        "moxcl --status": ["server1 : NONE", "server2 : NONE"],
        "moxgrp -n g1": ["server1"],
        "moxtoratio -s": ["present toratio : 1"],
        "ip -4 -o addr show ic1": ["ic1 198.18.1.1/24", "ic1 198.18.1.100/24"],
    }, out
    assert after == {
        "moxcl --status": ["Status server1 : Could not connect to the data transfer server.",
                           "Check if the server has started up.", "server2 : NONE",
                           "Processing failed on some servers. Check the status of failed "
                           "servers."],
        "moxgrp -n g1": ["server2"],
        "moxtoratio -s": ["present toratio : 1"],
        "ip -4 -o addr show ic1": ["ic1 198.18.1.2/24", "ic1 198.18.1.100/24"],
    }, out
    # g1's disk moved with it: what server1 wrote and synced before the kill, server2 reads.
    assert "server2 mounted g1's disk and reads the file: written on server1 before the kill" \
        in out, out
    # The disk monitor reads g1's disk.
    assert "by hand: exit status 0 (normal)" in out, out
    # server2 waits out the time-out from the last heartbeat (sent at most an interval,
    # 1 s, before the kill) before it declares server1 lost; g1 starts only after that.
    # Half a second of slack for the node manager's own ticks.
    lost = re.search(r"server2 declared server1 lost (\d+\.\d) s after the kill", out)
    up = re.search(r"were up on server2 (\d+\.\d) s after the kill", out)
    assert lost and up, out
    assert HBTO_S - 1.5 <= float(lost.group(1)) <= float(up.group(1)), out

