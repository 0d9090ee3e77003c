"""The mirror function library bringing the real driver up in two qemu guests joined by one
link: the installed tree (the real libmoxmdfunc) under the install path, kmod's commands
on the PATH, a mirror disk of one DP (vda) and one CP (vdb) in each guest. The library's
operations run through mdfunc-probe inside the guests."""

import os
import re

from mdfunc_bed import INSTALL, OK, SERVERS, mirror_conf, two_servers

BUILD = os.environ["MOX_BUILD_DIR"]
CONF = mirror_conf(SERVERS, [(1, "/dev/vda", "/dev/vdb")])


def wait_probe(s, want, op, *args, timeout=120):
    for _ in range(max(1, timeout // 5)):
        seen = s.probe(op, *args)
        if seen == want:
            return
        s.guest.run("sleep 5")
    assert seen == want, f"{s.guest.name} {op}: {seen}"


def test_bring_up_switch_and_unload_of_the_real_driver_through_the_library(two_guest_bed):
    with two_servers(two_guest_bed, BUILD, CONF) as servers:
        for s in servers:
            g = s.guest
            # The installed library, not a test build, is the one the probe loads.
            libs = g.ok(s.command("", env="LD_TRACE_LOADED_OBJECTS=1"))
            assert re.search(rf"libmoxmdfunc\.so\.1 => {INSTALL}/lib/libmoxmdfunc\.so\.1 ",
                             libs), libs
            assert s.probe("TarvosGetConfigFile")[0] == OK
            assert s.probe("TarvosCreateCpSem")[0].startswith("result=1 ")
            for op in ("TarvosLoadDriver", "TarvosNetworkInitialize", "TarvosNmpInitialize"):
                assert s.probe(op)[0] == OK, (g.name, op, g.tail())
            assert g.ok("grep -c '^mirkern ' /proc/modules").strip() == "1"
            node = g.ok("ls -l /dev/NMP1").split()
            assert node[0] == "brw-------" and node[4:6] == ["218,", "1"], node
            assert "/dev/NMP1" in g.ok("cat /proc/mirkerninner").splitlines()
        # The one MDC up on both sides: a switch has nowhere to go.
        for s in servers:
            wait_probe(s, (OK, {"mdcstate": "1"}), "TarvosGetProcNetInfo", "/dev/NMP1")
        assert servers[0].probe("TarvosNmpMdcSwitch", "/dev/NMP1", "0")[0] == \
            "result=0 code=0x329996"

        # A reader holding a status file open is released by the unload.
        s = servers[0]
        g = s.guest
        g.ok("sleep 100 < /proc/mirkernstat &")
        out = g.ok(f"start=$(date +%s); {s.command('TarvosUnLoadDriver')}; "
                   "echo took=$(( $(date +%s) - start ))", timeout=300).strip().splitlines()
        assert out[-2] == OK, out
        assert int(out[-1].split("=")[1]) < 60, out
        assert g.ok("grep -c '^mirkern ' /proc/modules; true").strip() == "0"
        assert g.ok("ls /dev/NMP1 2>/dev/null; true").strip() == ""
        assert s.probe("TarvosUnLoadDriver")[0] == "result=1 code=0x32002c"
