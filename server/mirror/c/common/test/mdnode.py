"""Simulated servers for the mirror agent's cluster tests: each server has a loop CP and DP
per mirror (a hybrid disk's servers of one group share theirs, one loop device each), its own mirkern-sim behind the driver commands' stand-ins (named first in the
kept daemons' PATH and by userw's insmod, rmmod and mknod keys), the test build of
libmoxmdfunc that talks to it, moxevent, the node-manager segment (rcprobe nm-up) and the
common one (mox-pm-probe create). The agent itself is started and stopped by the cluster
command, which runs the md service's moxmdagent.sh."""

import contextlib
import os
import re
import struct
import subprocess
import threading

from mox_harness import INSTALL_PATH, ServerTree, cluster, wait_for

BUILD = os.environ["MOX_BUILD_DIR"]
TEST_BIN = os.path.join(BUILD, "test-bin")
ADMN_PROBE = os.path.join(TEST_BIN, "mdadmn-probe")
PM_PROBE = os.path.join(TEST_BIN, "mox-pm-probe")
RCPROBE = os.path.join(TEST_BIN, "rcprobe")
MDCP_WRITE = os.path.join(TEST_BIN, "mdcp-write")
FUNC_PROBE = os.path.join(TEST_BIN, "mdfunc-probe")
AGT_CLIENT = os.path.join(TEST_BIN, "mdagt-client")
MIRKERN_CTL = os.path.join(TEST_BIN, "mirkern-ctl")
SIM_SOCKET = f"{INSTALL_PATH}/work/mirkern.sock"
CL = f"{INSTALL_PATH}/bin/moxcl"
DP_MIB = 16
# The driver's heartbeat every second with one 2-s try per connection, so that a cut
# connection is seen in seconds and a restored one taken up again at once; for the md
# parameters of worlds that do not test the heartbeat's own times.
QUICK_HB = ("<mddriver><hbinterval>1</hbinterval><pingtimeout>2</pingtimeout>"
            "<pingretry>1</pingretry></mddriver>")

# Flag words of a CP laid out by mdcp-write (byte offsets, 512-byte sectors).
CP_FIELDS = {"init": 1024, "dirty": 1028, "active": 1032, "abnormal": 1036, "diff": 1040,
             "shutdown": 1048, "random": 1052, "mounted": 1056, "isolated": 1068}


# The driver's three listening ports, the policy's defaults. A real configuration gives every
# mirror its own: on a shared port a second mirror's servers cannot bind and its HB client
# takes the first mirror's single-connection HB server at the peer, starving that heartbeat.
DRIVER_PORTS = {"port": 29051, "hbport": 29031, "ack2port": 29071}
# Mirror k takes base + k - 1: more would run a base into the next one's range.
MAX_MIRRORS = min(abs(a - b) for a in DRIVER_PORTS.values() for b in DRIVER_PORTS.values()
                  if a != b)


def driver_ports(text):
    """The configuration with mirror k (md and hd alike, in configuration order) on the driver
    ports base + k - 1 wherever it names none itself (mirror 1 keeps the policy's), each
    mirror's driver settings in one <mddriver>: the reader looks into the first only."""
    mirrors = list(re.finditer(r'<(md|hd) name="[^"]*">.*?</\1>', text, re.S))
    assert len(mirrors) <= MAX_MIRRORS, f"{len(mirrors)} mirrors: their driver ports overlap"
    out, done = [], 0
    for k, m in enumerate(mirrors):
        block = m.group(0)
        settings = re.findall(r"<mddriver>(.*?)</mddriver>", block, re.S)
        merged = "".join(settings) + "".join(
            f"<{key}>{base + k}</{key}>" for key, base in DRIVER_PORTS.items()
            if k and f"<{key}>" not in "".join(settings))
        if merged and (len(settings) != 1 or merged != settings[0]):
            block = re.sub(r"<mddriver>.*?</mddriver>", "", block, flags=re.S)
            end = block.rindex("</parameters>")
            block = f"{block[:end]}<mddriver>{merged}</mddriver>{block[end:]}"
        out += [text[done:m.start()], block]
        done = m.end()
    return "".join(out) + text[done:]


def paced(text, kbytes):
    """A configuration's recovery pace (every mirror's band limit, KB/s) set to kbytes."""
    out, n = re.subn(r"(<bandlimit><mode>1</mode><limit>)\d+(</limit>)",
                     rf"\g<1>{kbytes}\g<2>", text)
    assert n > 0, "no paced band limit in the configuration"
    return out


def mirror_conf(c, servers, mirrors, extra=""):
    """Two interconnects per server, a group holding the mirrors {alias: minor}, each over
    the first interconnect."""
    def server(name, prio):
        devs = "".join(f'<device id="{i}"><info>{c.address(name, net)}/24</info></device>'
                       for i, net in enumerate(("ic1", "ic2")))
        return f'<server name="{name}"><priority>{prio}</priority>{devs}</server>'

    def md(alias, minor):
        sides = "".join(
            f'<server name="{s}"><parameters><diskdev><cppath>{INSTALL_PATH}/dev/{s}cp{minor}'
            f'</cppath><dppath>{INSTALL_PATH}/dev/{s}dp{minor}</dppath></diskdev><mount><point>'
            f'/mnt/{alias}</point></mount></parameters></server>' for s in servers)
        return (f'<md name="{alias}">{sides}<parameters><nmppath>/dev/NMP{minor}</nmppath>'
                '<fs>ext4</fs><netdev name="0"><device>0</device><priority>0</priority>'
                '</netdev></parameters></md>')

    stubs = f"{INSTALL_PATH}/stub-bin"
    return ('<?xml version="1.0" encoding="ASCII"?>\n<root><cluster><name>c1</name><event>'
            '<method>0</method></event><api><port>29001</port><timeout>10</timeout></api></cluster>'
            f"<all><env><path>{stubs}:/usr/sbin:/usr/bin:/sbin:/bin</path></env></all>"
            f"<monitor><userw><parameters><insmod>{stubs}/insmod</insmod><rmmod>{stubs}/rmmod"
            f"</rmmod><mknod>{stubs}/mknod</mknod></parameters></userw></monitor>"
            '<heartbeat><types name="lanhb"/>'
            '<lanhb name="lanhb1"><priority>0</priority><device>0</device></lanhb>'
            '<lanhb name="lanhb2"><priority>1</priority><device>1</device></lanhb></heartbeat>'
            + "".join(server(s, i) for i, s in enumerate(servers)) + '<group name="g1">'
            + "".join(f'<resource name="md@{a}"/>' for a in mirrors) + "</group><resource>"
            + "".join(md(a, m) for a, m in mirrors.items()) + f"</resource>{extra}</root>\n")


def mirror_nodes(c, servers, mirrors, extra=""):
    """A prepared MdNode per server, the stand-ins proven first, each with the configuration
    of mirror_conf (kept in its `conf`)."""
    for s in servers:
        c.check_standins(s)
    nodes = [MdNode(c, s, mirrors) for s in servers]
    for n in nodes:
        n.conf = mirror_conf(c, servers, mirrors, extra)
        n.write("etc/mox.conf", n.conf)
        n.prepare()
    return nodes


def hybrid_conf(c, groups, hds, cluster=""):
    """As mirror_conf for hybrid disks {alias: minor} over the server groups {group: [servers]}
    (group order is the groups' order): the servers of a group name their group's shared CP
    and DP, "<alias><group>cp" and "<alias><group>dp". `cluster` goes inside <cluster>."""
    servers = [s for members in groups.values() for s in members]
    group_of = {s: g for g, members in groups.items() for s in members}
    conf = mirror_conf(c, servers, {})

    def hd(alias, minor):
        sides = "".join(
            f'<server name="{s}"><parameters><diskdev><cppath>{INSTALL_PATH}/dev/{alias}'
            f'{group_of[s]}cp</cppath><dppath>{INSTALL_PATH}/dev/{alias}{group_of[s]}dp</dppath>'
            f'</diskdev><mount><point>/mnt/{alias}</point></mount></parameters></server>'
            for s in servers)
        return (f'<hd name="{alias}">{sides}<parameters><nmppath>/dev/NMP{minor}</nmppath>'
                '<fs>ext4</fs><netdev name="0"><device>0</device><priority>0</priority>'
                '</netdev></parameters></hd>')

    policy = "".join(f'<svgpolicy name="{i}"><svgname>{g}</svgname><order>{i}</order></svgpolicy>'
                     for i, g in enumerate(groups))
    svgs = "".join(
        f'<servergroup name="{g}">' + "".join(
            f'<policy name="{s}"><order>{i}</order></policy>' for i, s in enumerate(members))
        + "</servergroup>" for g, members in groups.items())
    conf = conf.replace('<group name="g1"></group>', '<group name="g1">' + "".join(
        f'<resource name="hd@{a}"/>' for a in hds) + policy + "</group>" + svgs)
    conf = conf.replace("<resource></resource>",
                        "<resource>" + "".join(hd(a, m) for a, m in hds.items()) + "</resource>")
    return conf.replace("</cluster>", cluster + "</cluster>", 1)


def hybrid_disks(c, groups, hds, sectors=None):
    """The shared CP and DP of every group of every hybrid disk, each CP laid out fresh (CP
    sector size per group from `sectors`, 512 by default). Returns {(alias, group): the
    CP's host device of the group's first server}."""
    cps = {}
    for alias in hds:
        for g, members in groups.items():
            sector = (sectors or {}).get(g, 512)
            c.disk(f"{alias}{g}dp", DP_MIB, servers=members)
            dev = c.disk(f"{alias}{g}cp", 4, sector=sector, servers=members)[members[0]]
            subprocess.run([MDCP_WRITE, "--sector", str(sector), "--size", str(DP_MIB << 10),
                            dev], check=True)
            cps[(alias, g)] = dev
    return cps


def backing_file(dev):
    """The image behind a host loop device."""
    with open(f"/sys/block/{os.path.basename(dev)}/loop/backing_file") as f:
        return f.read().strip()


def shown(*parts):
    """An assertion's message as one text, which pytest prints whole: a tuple's repr is cut
    to 240 characters, and with it the servers' logs that say why."""
    return "\n".join(p if isinstance(p, str) else repr(p) for p in parts)


def probe_values(out):
    """mdadmn-probe's output as a dict: its "name=value" lines and the last line's result
    and code."""
    lines = out.splitlines()
    values = dict(line.split("=", 1) for line in lines[:-1] if "=" in line)
    values.update(dict(part.split("=") for part in lines[-1].split()))
    return values


class MdNode(ServerTree):
    def __init__(self, c, name, mirrors):
        super().__init__(c, name)
        self.mirrors = mirrors
        self.use_mirkern_sim()
        self.env = [f"PATH={self.use_driver_stubs()}", f"LD_LIBRARY_PATH={INSTALL_PATH}/lib"]
        self.cps = {}
        self.dps = {}

    def write(self, rel, text, mode=0o644):
        # Whoever wrote the configuration, its mirrors run on their own driver ports.
        if rel == "etc/mox.conf":
            text = driver_ports(text)
        super().write(rel, text, mode)

    def prepare(self, sector=512):
        for alias, minor in self.mirrors.items():
            self.dps[alias] = self.c.disk(f"{self.name}dp{minor}", DP_MIB,
                                          servers=[self.name])[self.name]
            self.cps[alias] = self.c.disk(f"{self.name}cp{minor}", 4, sector=sector,
                                          servers=[self.name])[self.name]
            self.write_cp(alias)
        self.start_base()

    def start_base(self):
        """The event daemon and the node-manager and common segments the agent needs."""
        self.run(["mkdir", "-p", f"{INSTALL_PATH}/tmp"], check=True)
        self.c.start(self.name, [f"{INSTALL_PATH}/bin/moxevent"])
        wait_for(lambda: os.path.exists(self.path("tmp/sockevent")), 10, what="moxevent socket")
        self.run([RCPROBE, "nm-up"], check=True)
        self.run([PM_PROBE, "create"], check=True)

    def write_cp(self, alias, sector=512, **fields):
        """A fresh CP for the mirror: initialised, clean, the named flag words set."""
        args = [MDCP_WRITE, "--sector", str(sector), "--size", str(DP_MIB << 10)]
        for k, v in fields.items():
            args += [f"--{k}", str(v)]
        subprocess.run(args + [self.cps[alias]], check=True)

    def cp(self, alias):
        """The CP's flag words as the partition holds them."""
        fd = os.open(self.cps[alias], os.O_RDONLY)
        try:
            block = os.pread(fd, 2048, 0)
        finally:
            os.close(fd)
        return {k: struct.unpack_from("<i", block, at)[0] for k, at in CP_FIELDS.items()}

    def set_cp(self, alias, field, value):
        fd = os.open(self.cps[alias], os.O_WRONLY)
        try:
            os.pwrite(fd, struct.pack("<i", value), CP_FIELDS[field])
            os.fsync(fd)
        finally:
            os.close(fd)

    @staticmethod
    def set_cp_image(path, field, value):
        """One flag word of a CP, written in the image behind a group's shared CP."""
        fd = os.open(path, os.O_WRONLY)
        try:
            os.pwrite(fd, struct.pack("<i", value), CP_FIELDS[field])
            os.fsync(fd)
        finally:
            os.close(fd)

    def trace_words(self, nmp="/dev/NMP1"):
        """The (status, colour) words the trace segment keeps for the NMP."""
        r = self.run(["env", *self.env, FUNC_PROBE, "trace-colour", nmp])
        got = probe_values(r.stdout)
        assert got["result"] == "1", (r.stdout, r.stderr)
        return int(got["status"]), int(got["color"])

    def moxcl(self, *args, timeout=180):
        r = self.run([CL, *args], timeout=timeout)
        return r.stdout, r.returncode

    def probe(self, op, *args, as_program=None):
        """mdadmn-probe's outputs as a dict, "result" and "code" included; with as_program
        it runs under that program's name (argv[0])."""
        named = ["bash", "-c", f'exec -a {as_program} "$0" "$@"'] if as_program else []
        r = self.run(["env", *self.env, "MDADMN_MODULE=2", *named, ADMN_PROBE, op, *args])
        assert r.returncode == 0, r.stderr
        return probe_values(r.stdout)

    def start_probe(self, op, *args):
        """mdadmn-probe started in the background: a Job; probe_values(job.output()) once
        it has ended."""
        return self.c.start(self.name, ["env", *self.env, "MDADMN_MODULE=2", ADMN_PROBE, op,
                                        *args], name=f"probe-{op}")

    def agent_pid(self):
        """The running agent's pid from the mirror pid file, or None."""
        text = self.read("tmp/mirror.pid")
        return int(text.split()[1]) if text.startswith("1 ") else None

    def logs(self):
        return "\n".join(f"--- {f}\n{self.read(f)[-3000:]}" for f in (
            "log/mdagent.log.cur", "log/mdadmn.log.cur", "log/mdfunc.log.cur",
            "log/monp.log.cur", "log/driver-stubs.log"))

    def start_agent(self, timeout=60):
        """Starts the agent by the cluster command and waits until it runs."""
        out, code = self.moxcl("-s", "--md", "--local", "--force")
        assert code == 0, shown(out, self.logs())
        try:
            wait_for(lambda: self.agent_pid() is not None and
                     self.probe("JupGetAgentStatus")["status"] == "2", timeout,
                     what=f"agent on {self.name}")
        except TimeoutError:
            raise AssertionError(self.logs()) from None

    def stop_agent(self):
        out = self.moxcl("-t", "--md", "--local", "--force")
        wait_for(lambda: not self.pids("moxmdagent"), 60, what=f"agent on {self.name} to end")
        return out

    def fprobe(self, op, *args):
        """mdfunc-probe's outputs as a dict, as probe() gives mdadmn-probe's."""
        r = self.run(["env", *self.env, FUNC_PROBE, op, *args])
        assert r.returncode == 0, r.stderr
        lines = r.stdout.splitlines()
        values = dict(line.split("=", 1) for line in lines[:-1])
        values.update(dict(part.split("=") for part in lines[-1].split()))
        return values

    def ask_agent(self, request, *options, port=29004):
        """One request to this server's own agent by mdagt-client: (iDataSize, iStatus,
        the answer's bytes)."""
        r = self.run([AGT_CLIENT, *options, "127.0.0.1", str(port), str(request)])
        assert r.returncode == 0, (r.returncode, r.stdout, r.stderr)
        head, data = r.stdout.splitlines()[:2]
        words = head.split()
        return int(words[1]), int(words[3], 16), bytes.fromhex(data.replace(" ", ""))

    def sim(self, *args):
        """mirkern-ctl on this server's simulator."""
        return self.run([MIRKERN_CTL, SIM_SOCKET, *args], check=True).stdout

    def sync_word(self, minor=1):
        """The driver's sync flag word of the NMP (call 66)."""
        out = self.sim("call", str(minor), "66", "0", "0")
        flag = [line.split() for line in out.splitlines() if line.endswith(" flag")]
        assert len(flag) == 1, out
        return int(flag[0][2])

    def unisolate(self, alias, minor=1):
        """The mirror joined again on this server: no isolate mark in the CP or the driver."""
        self.set_cp(alias, "isolated", 0)
        word = self.sync_word(minor)
        if word & 0x2:  # the isolate bit of the driver's sync flag word
            self.sim("call", str(minor), "67", "0", str(word & ~0x2))

    def agent_log(self):
        return self.read("log/mdagent.log.cur")

    def wait_agent_line(self, text, what):
        """Waits for the agent to log text, which goes through moxevent and may come after
        what it tells of; fails with the log's end."""
        wait_for(lambda: text in self.agent_log(), 30, what=what,
                 detail=lambda: self.agent_log()[-4000:])

    def stub_log(self):
        return self.read("log/driver-stubs.log")


def stop_agents(nodes, wait=True):
    """The agents stopped by the cluster command, all at once, and their ends waited for
    unless `wait` is false (a teardown kills what is left): each stop waits out the agent's
    own pauses (about 4 s), and a mirror-disk agent's stop asks no other agent anything."""
    stops = [threading.Thread(target=n.moxcl, args=("-t", "--md", "--local", "--force"))
             for n in nodes]
    for t in stops:
        t.start()
    for t in stops:
        t.join()
    for n in nodes if wait else ():
        wait_for(lambda n=n: not n.pids("moxmdagent"), 60, what=f"agent on {n.name} to end")


def assert_drivers_bound(nodes):
    """No driver of any mirror failed to take its listening ports."""
    for n in nodes:
        log = n.read("log/mirkern.log")
        assert "failed to bind" not in log, f"{n.name}:\n{log[-4000:]}"


@contextlib.contextmanager
def mirror_cluster(servers, mirrors, conf=None):
    """The prepared servers of one cluster holding the mirrors, with the configuration
    conf(c) (mirror_conf's by default); their agents and simulators are stopped at the end
    whatever the test left running."""
    with cluster(servers, networks=["ic1", "ic2"]) as c:
        for s in servers:
            c.check_standins(s)
        nodes = [MdNode(c, s, mirrors) for s in servers]
        text = conf(c) if conf else mirror_conf(c, servers, mirrors)
        for n in nodes:
            n.write("etc/mox.conf", text)
            n.prepare()
        try:
            yield nodes
        finally:
            stop_agents(nodes, wait=False)
            for n in nodes:
                n.kill_programs(["moxmdagent", "moxmonp"])
                n.stop_driver_stubs()


@contextlib.contextmanager
def hybrid_cluster(groups, hds, edit=None):
    """The servers of the server groups {group: [servers]} holding the hybrid disks
    {alias: minor}, with hybrid_conf's configuration (edit(text) changes it first) and the
    node-manager segment showing every server online; their agents are not started.
    Yields {server: MdNode}, each with `shared_cps` ({(alias, group): the group's CP});
    agents and simulators are stopped at the end."""
    servers = [s for members in groups.values() for s in members]
    with cluster(servers, networks=["ic1", "ic2"]) as c:
        for s in servers:
            c.check_standins(s)
        cps = hybrid_disks(c, groups, hds)
        nodes = {s: MdNode(c, s, {}) for s in servers}
        for n in nodes.values():
            n.shared_cps = cps
        text = hybrid_conf(c, groups, hds, cluster=(
            "<heartbeat><interval>1000</interval><timeout>3000</timeout></heartbeat>"))
        text = edit(text) if edit else text
        try:
            for n in nodes.values():
                n.write("etc/mox.conf", text)
                n.start_base()
                n.run([RCPROBE, "map", *[f"{s}=1" for s in servers]], check=True)
            yield nodes
        finally:
            for n in nodes.values():
                n.moxcl("-t", "--md", "--local", "--force")
                n.kill_programs(["moxmdagent", "moxmonp"])
                n.stop_driver_stubs()
