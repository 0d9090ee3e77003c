"""moxgenw in a simulated server, run as the resource monitor runs it: the monitor's row in
the resource-management segment is made, preset and read with rcprobe, the
program is started with "--monitor -n NAME", and its exit status, result, description,
process id and aliveness value are read back. Command mode judges a script's exit code;
resident mode watches a script that keeps running; the stop signal ends the script."""

import os
import signal

import pytest

from mox_harness import INSTALL_PATH, ServerTree, cluster, conf, wait_for

BUILD = os.environ["MOX_BUILD_DIR"]
RCPROBE = os.path.join(BUILD, "test-bin", "rcprobe")
ROTATE = os.path.join(BUILD, "test-bin", "mox-genw-rotate")
GENW = f"{INSTALL_PATH}/bin/moxgenw"
S = "s1"
MON = "genw1"
SCRIPTS = f"{INSTALL_PATH}/scripts/monitor.s/{MON}"
# Exits with the code in /tmp/genw.code and leaves its environment in /tmp/genw.env.
SCRIPT = "#!/bin/sh\nenv > /tmp/genw.env\nexit $(cat /tmp/genw.code 2>/dev/null || echo 0)\n"


def genw_conf(**params):
    p = {"path": "genw.sh", "normalval": "0"}
    p.update(params)
    way = p.pop("way", 0)
    polling = p.pop("polling", "")
    body = "".join(f"<{k}>{v}</{k}>" for k, v in p.items())
    return conf.mox_conf(
        conf.cluster(name="c"), conf.servers([S]),
        conf.monitors(f'<genw name="{MON}"><parameters>{body}</parameters>'
                      f"<way><start>{way}</start></way><polling>{polling}</polling></genw>",
                      ("genw",)))


@pytest.fixture(scope="module")
def c():
    with cluster([S], networks=["ic1"]) as c:
        c.check_standins(S)
        c.exec(S, f"mkdir -p {SCRIPTS} && cat > {SCRIPTS}/genw.sh && chmod 755 {SCRIPTS}/genw.sh",
               input=SCRIPT, check=True)
        configure(c)
        c.exec(S, [RCPROBE, "rm-grp", "g0", "-"], check=True)  # the segment
        c.exec(S, [RCPROBE, "mon", "genw", MON, "1"], check=True)
        yield c


def configure(c, **params):
    ServerTree(c, S).write("etc/mox.conf", genw_conf(**params))


def row(c):
    out = c.exec(S, [RCPROBE, "mon-show", "genw", MON], check=True).stdout.rstrip("\n")
    head, descript = out.split(" descript=", 1)
    fields = dict(f.split("=", 1) for f in head.split(" "))
    fields["descript"] = descript
    return fields


def genw(c, *args, env=None):
    argv = ([("env", "-i", *env)] if env else [()])[0]
    r = c.exec(S, [*argv, GENW, *(args or ("--monitor", "-n", MON))], timeout=90)
    return r.returncode


def test_command_mode_gives_the_script_its_environment(c):
    configure(c)
    c.exec(S, "echo 0 > /tmp/genw.code", check=True)
    assert genw(c, env=("path=/usr/bin",)) == 0
    r = row(c)
    assert (r["monret"], r["descript"]) == ("0", "Success.")
    env = dict(line.split("=", 1) for line in
               c.exec(S, ["cat", "/tmp/genw.env"]).stdout.splitlines() if "=" in line)
    assert env["PATH"] == f"{SCRIPTS}:/usr/bin"
    assert "path" not in env
    assert env["MOX_RESOURCENAME"] == MON
    assert env["MOX_PATH"] == INSTALL_PATH
    osname = c.exec(S, ["env", "-i", "path=/usr/bin", "sh", "-c", "lsb_release -d -s 2>&1"]).stdout
    assert env["MOX_OSNAME"] == osname.splitlines()[0]


@pytest.mark.parametrize("normalval,code,status,text", [
    ("0", 3, 2, "Termination code 3 was returned."),
    ("0,2-5", 3, 0, "Success."),
    ("5-1", 1, 0, "Success."),
    ("1,,2", 0, 5, "Parameter was invalid."),
    ("08", 8, 22, "Internal error. (status=22)"),
])
def test_exit_codes_are_judged_against_the_list(c, normalval, code, status, text):
    configure(c, normalval=normalval)
    c.exec(S, f"echo {code} > /tmp/genw.code", check=True)
    assert genw(c) == status
    r = row(c)
    assert (r["monret"], r["descript"]) == (str(status), text)


def test_command_lines_and_script_paths(c):
    configure(c)
    c.exec(S, "echo 0 > /tmp/genw.code", check=True)
    assert genw(c, "--monitor") == 6
    assert genw(c, "--monitor", "-n", MON, "x") == 6
    assert genw(c, "-N", MON, "--MONITOR") == 0
    assert genw(c, "--monitor", "-n", "m" * 32) == 6
    assert genw(c, "--monitor", "-n", "nosuch") == 7

    configure(c, path="genw.sh arg")  # relative: the quoted full path takes the argument in
    assert genw(c) == 13
    configure(c, path=SCRIPTS)
    assert genw(c) == 13
    configure(c, userlog="log/out")
    assert genw(c) == 5

    # An absolute quoted path with a blank keeps what follows the quote as arguments.
    c.exec(S, f"printf '#!/bin/sh\\necho \"$@\" > /tmp/genw.args\\n' > '{SCRIPTS}/my mon.sh' && "
              f"chmod 755 '{SCRIPTS}/my mon.sh'", check=True)
    configure(c, path=f'&quot;{SCRIPTS}/my mon.sh&quot; a b', userlog="/tmp/genw.out")
    assert genw(c) == 0
    assert c.exec(S, ["cat", "/tmp/genw.args"]).stdout == "a b\n"


def test_stop_signal_ends_the_script_and_its_children(c):
    c.exec(S, f"printf '#!/bin/sh\\nsleep 1000\\n' > {SCRIPTS}/hang.sh && chmod 755 "
              f"{SCRIPTS}/hang.sh", check=True)
    configure(c, path="hang.sh")
    job = c.start(S, [GENW, "--monitor", "-n", MON])
    sleeper = lambda: c.exec(S, "pgrep -f '^sleep 1000'").stdout.split()  # noqa: E731
    wait_for(sleeper, 20, what="the script's sleep")
    pid = c.exec(S, ["pgrep", "-x", "moxgenw"]).stdout.split()[0]
    for sig in (signal.SIGHUP, signal.SIGINT):
        c.exec(S, ["kill", f"-{int(sig)}", pid], check=True)
    assert job.running()
    c.exec(S, ["kill", "-TERM", pid], check=True)
    assert job.wait(30) == 0
    wait_for(lambda: not sleeper(), 10, what="the script's sleep ended")


def test_resident_mode_watches_until_the_script_dies(c):
    c.exec(S, f"printf '#!/bin/sh\\nexec sleep 1000\\n' > {SCRIPTS}/stay.sh && chmod 755 "
              f"{SCRIPTS}/stay.sh", check=True)
    configure(c, path="stay.sh", sync=0, way=1,
              polling="<interval>1</interval><reconfirmation>0</reconfirmation>")
    c.exec(S, [RCPROBE, "mon-preset", "genw", MON], check=True)
    assert genw(c) == 0  # the launcher, once the background process registered
    monpid = row(c)["monpid"]
    assert int(monpid) > 0 and c.exec(S, ["kill", "-0", monpid]).returncode == 0
    first = row(c)["alive"]
    wait_for(lambda: row(c)["alive"] != first, 10, what="a new aliveness value")
    # Each round stamps the aliveness, waits an interval, then writes the result: the first
    # stamp can come before the first result.
    wait_for(lambda: row(c)["monret"] == "0", 10, what="result 0 while the script lives")

    script = c.exec(S, ["pgrep", "-P", monpid]).stdout.split()[0]
    c.exec(S, ["kill", "-9", script], check=True)
    wait_for(lambda: row(c)["monret"] == "12", 10, what="result 12")
    assert row(c)["descript"] == f"Asynchronous process aborted. (pid={script})"
    c.exec(S, ["kill", "-USR1", monpid], check=True)
    wait_for(lambda: c.exec(S, ["kill", "-0", monpid]).returncode != 0, 10, what="moxgenw ended")

    configure(c, path="stay.sh", sync=1, way=1)
    assert genw(c) == 1
    r = row(c)
    assert (r["monret"], r["descript"]) == ("1", "Initialize error. (status=5)")


def test_rotation_command_stands_between_program_and_script(c):
    c.exec(S, ["cp", ROTATE, f"{INSTALL_PATH}/bin/rotate"], check=True)
    rotated = dict(userlog="/tmp/genw.out",
                   logrotate="<use>1</use><cmd>rotate</cmd>")
    configure(c, **rotated)
    c.exec(S, "echo 3 > /tmp/genw.code", check=True)
    assert genw(c) == 2  # the script's own exit code, passed on by the rotation command
    # A script that has ended before its id was written: the command's exit status counts.
    c.exec(S, "echo 0 > /tmp/genw.code", check=True)
    assert genw(c, env=("MOX_ROTATE_LATE=1",)) == 0

    # Resident: the script's end before its id came is an aborted watch.
    configure(c, sync=0, way=1, polling="<interval>1</interval><reconfirmation>0</reconfirmation>",
              **rotated)
    c.exec(S, [RCPROBE, "mon-preset", "genw", MON], check=True)
    assert genw(c, env=("MOX_ROTATE_LATE=1",)) == 0
    wait_for(lambda: row(c)["monret"] == "12", 20, what="result 12")
    c.exec(S, ["kill", "-USR1", row(c)["monpid"]], check=True)


def test_environment_limit_and_a_killed_script(c):
    configure(c)
    c.exec(S, "echo 0 > /tmp/genw.code", check=True)
    # The six variables of the monitor come on top of what the program inherits.
    assert genw(c, env=tuple(f"V{i}=x" for i in range(249))) == 0
    assert genw(c, env=tuple(f"V{i}=x" for i in range(250))) == 20
    assert row(c)["descript"] == "Internal error. (status=20)"

    # The shell between the program and the script dies by a signal.
    c.exec(S, f"printf '#!/bin/sh\\nkill -9 $PPID\\n' > {SCRIPTS}/die.sh && chmod 755 "
              f"{SCRIPTS}/die.sh", check=True)
    configure(c, path="die.sh")
    assert genw(c) == 10
    assert row(c)["descript"].startswith("Process aborted. (pid=")


@pytest.mark.parametrize("policy,priority,want", [
    (0, 7, "SCHED_OTHER"),   # 0 leaves the scheduling alone
    (3, 0, "SCHED_BATCH"),   # the script inherits the program's policy
    (3, 1, "SCHED_OTHER"),   # refused by the kernel (batch takes priority 0): ignored
])
def test_scheduling_policy_reaches_the_script(c, policy, priority, want):
    c.exec(S, f"printf '#!/bin/sh\\nchrt -p $$ > /tmp/genw.sched\\n' > {SCRIPTS}/sched.sh && "
              f"chmod 755 {SCRIPTS}/sched.sh", check=True)
    configure(c, path="sched.sh", schedpolicy=policy, schedpriority=priority)
    assert genw(c) == 0
    assert f"policy: {want}" in c.exec(S, ["cat", "/tmp/genw.sched"]).stdout


# A monitor type of its own with three parameters: two read per server ("parameters" in
# their path), one plainly.
PARAMW_POLICY = ("<root><monitor><paramw><way><start>0</start></way><paramnum>3</paramnum>"
                 "<param1><path>parameters/ip</path></param1>"
                 "<param2><path>parameters/checklevel</path></param2>"
                 "<param3><path>target</path></param3></paramw></monitor></root>\n")
PW = "pw1"
PW_SCRIPTS = f"{INSTALL_PATH}/scripts/monitor.s/{PW}"


def paramw_conf(params, own="", target="<target>disk1</target>"):
    body = "".join(f"<{k}>{v}</{k}>" for k, v in params.items())
    return conf.mox_conf(
        conf.cluster(name="c"), conf.servers([S]),
        conf.monitors(f'<paramw name="{PW}"><parameters><path>pw.sh</path>{body}</parameters>'
                      f'<server name="{S}"><parameters>{own}</parameters></server>{target}'
                      "</paramw>", ("genw", "paramw")))


@pytest.mark.parametrize("name,params,own,target,status,args,ocf", [
    ("values as arguments", {"ip": "10.0.0.1", "checklevel": "5"}, "", None, 0,
     "10.0.0.1 5 disk1", []),
    ("this server's own value first", {"ip": "10.0.0.1", "checklevel": "5"},
     "<ip>10.0.0.9</ip>", None, 0, "10.0.0.9 5 disk1", []),
    ("OCF: variables, check level apart", {"ip": "10.0.0.1", "checklevel": "5",
                                           "ocf": "<enable>1</enable>"}, "", None, 0, "",
     ["OCF_CHECK_LEVEL=0", "OCF_RESKEY_ip=10.0.0.1", "OCF_RESKEY_target=disk1",
      "OCF_ROOT=/usr/lib/ocf"]),
    ("OCF: root and check level set", {"ip": "10.0.0.1", "checklevel": "5",
                                       "ocf": "<enable>1</enable><root>/opt/ocf</root>"
                                              "<checklevel>10</checklevel>"}, "", None, 0, "",
     ["OCF_CHECK_LEVEL=10", "OCF_RESKEY_ip=10.0.0.1", "OCF_RESKEY_target=disk1",
      "OCF_ROOT=/opt/ocf"]),
    ("a value missing", {"ip": "10.0.0.1", "checklevel": "5"}, "", "", 4, None, None),
])
def test_parameters_of_another_monitor_type(c, name, params, own, target, status, args, ocf):
    c.exec(S, f"cat > {INSTALL_PATH}/etc/policy/monitor/paramw.pol", input=PARAMW_POLICY,
           check=True)
    c.exec(S, f"mkdir -p {PW_SCRIPTS} && printf '#!/bin/sh\\necho \"$*\" > /tmp/pw.out\\n"
              f"env | grep ^OCF_ | sort >> /tmp/pw.out\\n' > {PW_SCRIPTS}/pw.sh && "
              f"chmod 755 {PW_SCRIPTS}/pw.sh && rm -f /tmp/pw.out", check=True)
    c.exec(S, [RCPROBE, "mon", "paramw", PW, "1"], check=True)
    conf_text = paramw_conf(params, own, "<target>disk1</target>" if target is None else target)
    ServerTree(c, S).write("etc/mox.conf", conf_text)
    r = c.exec(S, [GENW, "--monitor", "-n", PW], timeout=90)
    assert r.returncode == status, name
    if args is None:
        assert c.exec(S, ["test", "-e", "/tmp/pw.out"]).returncode != 0, name
        return
    lines = c.exec(S, ["cat", "/tmp/pw.out"]).stdout.splitlines()
    assert lines == [args] + ocf, name
