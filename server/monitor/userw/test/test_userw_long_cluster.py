"""The stall monitor's slower cases, in a world of their own: halt mode of the keepalive and
the BMC methods through the test form of the program (nowayout forced on and no interval
for the keepalive driver; the BMC count capped to its 16 bits), and the ratio steps of both
(the keepalive driver told the new ratio, the BMC set with the new count)."""

from mox_harness import INSTALL_PATH, wait_for
from test_userw_cluster import (  # noqa: F401 (the fixtures)
    GET_STOPPED, USERW, clear_records, configure, keepalive, recording, records, userw, world)

STUBS = f"{INSTALL_PATH}/work/stubs"
ZEROS16 = "00" * 16


def halt(s, method, timeout, extra=""):
    """s1 switched to halt mode with this method; its commands are the tree's stubs."""
    configure(s, [userw("unused")], cluster_extra="<haltp>1</haltp>")
    element = (f"<haltp><log><level>8</level></log><method>{method}</method><usehb>0</usehb>"
               f"<timeout>{timeout}</timeout><sched><schedule>0</schedule></sched>"
               f"<insmod>{STUBS}/insmod</insmod><rmmod>{STUBS}/rmmod</rmmod>"
               f"<mknod>{STUBS}/mknod</mknod>{extra}</haltp>")
    s.write("etc/mox.conf", s.read("etc/mox.conf").replace(
        "<haltp><log><level>8</level></log></haltp>", element))
    clear_records(s)
    s.clear_logs("haltp")


def modules(s):
    release = s.run(["uname", "-r"]).stdout.strip()
    for mod in (f"khb/distribution/current/moxkhb-{release}.ko",
                f"ka/distribution/current/moxka-{release}.ko"):
        s.write(f"drivers/{mod}", "")
    s.c.exec("s1", "rm -f /dev/moxkhb /dev/moxka", check=True)


def test_keepalive_in_halt_mode(recording):
    s = recording
    modules(s)
    halt(s, "keepalive", 12)
    job = s.c.start("s1", [USERW, "--halt"])
    wait_for(lambda: "ignore signal(SIGTERM)" in s.log("haltp"), 20, what="armed")
    dev = records(s, "userw-dev")
    # 12000 ms and no interval; nowayout on whatever "kanowayout" says; never fed.
    assert "ioctl 101 0x4 e02e0000" "00000000" "00000000" + ZEROS16 in dev
    assert "ioctl 101 0xc 01000000" + ZEROS16 in dev
    assert "ioctl 101 0x8" not in dev
    s.run(["kill", "-USR1", str(s.pids("moxuserw")[0])])
    assert job.wait(20) == 0
    assert records(s, "userw-dev")[-5:-3] == ["ioctl 101 0x7", "ioctl 101 0x3 7573657277"
                                             + "00" * 27 + ZEROS16]
    assert records(s, "stub")[-2:] == ["rmmod moxka", "rmmod moxkhb"]


def test_bmc_watchdog_in_halt_mode_caps_the_count(recording):
    s = recording
    s.write("work/bmc-script", GET_STOPPED + "\n")
    halt(s, "ipmi(Tallmast Option)", 7000, "<iofencingaction>RESET</iofencingaction>")
    job = s.c.start("s1", [USERW, "--halt"])
    wait_for(lambda: "ignore signal(SIGTERM)" in s.log("haltp"), 20, what="armed")
    assert "timeout 7000sec over. set timeout=6553sec" in s.log("haltp")
    assert [line.split("data=")[1] for line in records(s, "bmc")] == [
        "", "44 01 00 3e fa ff", ""]  # the count 65530
    s.run(["kill", "-USR1", str(s.pids("moxuserw")[0])])
    assert job.wait(20) == 0
    assert records(s, "bmc")[-1] == "netfn=0x06 cmd=0x24 data=04 01 00 3e fa ff"


def test_ratio_steps_of_the_driver_methods(recording):
    s = recording
    modules(s)
    s.write("work/bmc-script", GET_STOPPED + "\n")
    cases = [
        # (monitor, the record of the ratio step)
        (keepalive(), lambda: "ioctl 101 0xa 02000000" + ZEROS16 in records(s, "userw-dev")),
        (userw("uka", method="ipmi(Tallmast Option)", timeout=90,
               extra="<iofencingaction>RESET</iofencingaction>"),
         lambda: "netfn=0x06 cmd=0x24 data=44 01 00 3e 08 07" in records(s, "bmc")),  # 1800
    ]
    for monitor, stepped in cases:
        configure(s, [monitor])
        s.c.exec("s1", "rm -f /dev/moxkhb /dev/moxka", check=True)
        clear_records(s)
        job = s.c.start("s1", [USERW, "--monitor", "-n", "uka"])
        wait_for(lambda: "Maxprogress time: " in s.log("userw"), 30, what="a first cycle")
        assert s.pm_probe("ratio", "2").returncode == 0
        try:
            wait_for(stepped, 20, what="the ratio step")
        finally:
            s.pm_probe("ratio", "1")
        s.run(["kill", "-USR1", str(s.pids("moxuserw")[0])])
        assert job.wait(20) == 0
