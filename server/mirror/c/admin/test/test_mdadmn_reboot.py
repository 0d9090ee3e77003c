"""The library's server restart inside a simulated server: the "reboot" it finds along
PATH is the harness's recording stand-in, which is proven before the call."""

import os

from mox_harness import wait_for

PROBE = os.path.join(os.environ["MOX_BUILD_DIR"], "test-bin", "mdadmn-probe")


def test_reboot_runs_the_reboot_command(cluster):
    c = cluster(["s1"])
    c.check_standins("s1")
    path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin"
    found = c.exec("s1", ["env", path, "sh", "-c", "command -v reboot"], check=True)
    assert found.stdout.strip() in ("/usr/sbin/reboot", "/sbin/reboot")
    r = c.exec("s1", ["env", path, PROBE, "JupRebootSystem", "partition cannot be trusted"],
               check=True)
    assert r.stdout.splitlines()[-1] == "result=1 code=0x200000"
    wait_for(lambda: any(a.split()[:1] == ["reboot"] for a in c.recorded_actions("s1")), 10,
             what="recorded reboot")
