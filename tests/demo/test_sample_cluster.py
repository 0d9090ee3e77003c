"""The sample configuration the README starts from (etc/mox.conf.sample as installed), on
two simulated servers started as the README starts a server."""

from mox_harness import INSTALL_PATH, wait_for

SAMPLE_SERVERS = ["server1", "server2"]  # the sample's names and addresses are the harness's
KEY = "the sample cluster's key\n"


def test_sample_configuration_runs_a_cluster(cluster):
    # etc/mox.conf.sample as installed, started as the README starts a server: the group
    # comes up on server1, the status commands answer, and it moves as the README says.
    c = cluster(SAMPLE_SERVERS, networks=["ic1", "ic2"])
    bin_ = f"{INSTALL_PATH}/bin"
    for s in SAMPLE_SERVERS:
        c.check_standins(s)
        c.exec(s, f"cp {INSTALL_PATH}/etc/mox.conf.sample {INSTALL_PATH}/etc/mox.conf && "
                  f"mkdir -p {INSTALL_PATH}/tmp", check=True)
        # The cluster key the sample names, the same on both servers, as the README makes it.
        c.exec(s, f"umask 077 && cat > {INSTALL_PATH}/etc/hb.key", input=KEY, check=True)
        for kind in ("event", "trnsv"):
            c.exec(s, [f"{bin_}/moxmonp", f"--{kind}", "-a", "2", "-r", "0", "-w", "30"],
                   check=True)
        c.exec(s, [f"{bin_}/moxpm"], check=True)

    def runs_on(server):
        return c.exec("server1", [f"{bin_}/moxgrp", "-n", "failover1"]).stdout == f"{server}\n"

    def address_on(server):
        return "198.18.1.100/24" in c.exec(server, "ip -4 -o addr show ic1").stdout

    wait_for(lambda: runs_on("server1") and address_on("server1"), 90,
             what="failover1 on server1")
    assert not address_on("server2")
    for args, out in ((["moxcl", "--status"], "server1 : NONE\nserver2 : NONE\n"),
                      (["moxtoratio", "-s"], "present toratio : 1\n")):
        r = c.exec("server1", [f"{bin_}/{args[0]}", *args[1:]])
        assert (r.stdout, r.returncode) == (out, 0), args
    # A move is asked of the server the group runs on.
    r = c.exec("server1", [f"{bin_}/moxgrp", "-m", "failover1", "-a", "server2"], timeout=120)
    assert (r.stdout, r.returncode) == ("Command succeeded.\n", 0)
    assert runs_on("server2") and address_on("server2") and not address_on("server1")
