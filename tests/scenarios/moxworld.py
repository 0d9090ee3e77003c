"""A running cluster of real daemons on simulated servers, shared by the fault scenarios
and the failover benchmark: its configuration (LAN heartbeats on every network, failover
groups of test-type resources, floating addresses and disks), the recording agent, the
start of the daemons on a server, and what the resource scripts, interfaces and mounts
show."""

import os
import re

from mox_harness import INSTALL_PATH, ServerTree, wait_for
from mox_harness.world import log_times

BUILD = os.path.abspath(os.environ.get("MOX_BUILD_DIR", "build/default"))
BIN = f"{INSTALL_PATH}/bin"
PMPROBE = os.path.join(BUILD, "test-bin", "mox-pm-probe")
RCPROBE = os.path.join(BUILD, "test-bin", "rcprobe")
RECORDS = "work/records.log"
DAEMONS = ("moxpm", "moxnm", "moxrc", "moxrm", "moxlanhb", "moxevent", "moxtrnsv", "moxmonp")

# The test resource type's agent: one line "NS SERVER begin|end OP RESOURCE EXIT" when a
# start or stop begins and ends (the servers share the host's clock). It fails while
# work/fail-OP-RESOURCE exists and sleeps while work/hang-OP-RESOURCE exists. A hanging run
# killed at its time-out goes with its whole process group, before any trap of its own
# could write: a watcher outside the group writes its end then, as failed (137). A start
# cut short there left nothing running, and the control daemon does not stop it.
AGENT = f"""#!/bin/sh
op=${{1#--}} rsc=$3 rec={INSTALL_PATH}/{RECORDS}
echo "$(date +%s%N) $(hostname) begin $op $rsc -" >> "$rec"
hang={INSTALL_PATH}/work/hang-$op-$rsc done=$rec.$$
if [ -e "$hang" ]; then
    setsid sh -c 'while read -r _ _ st _ < /proc/"$1"/stat && [ "$st" != Z ]; do sleep 0.05; done
        [ -e "$2" ] || echo "$(date +%s%N) $(hostname) end $3 137" >> "$4"; rm -f "$2"' \
        watch $$ "$done" "$op $rsc" "$rec" < /dev/null > /dev/null 2>&1 &
    while [ -e "$hang" ]; do sleep 0.1; done
    : > "$done"
fi
rc=0
[ -e {INSTALL_PATH}/work/fail-$op-$rsc ] && rc=1
echo "$(date +%s%N) $(hostname) end $op $rsc $rc" >> "$rec"
exit $rc
"""

# A monitor type whose program fails while work/monfail-MONITOR exists on its server.
MONITOR = f"""#!/bin/sh
[ ! -e {INSTALL_PATH}/work/monfail-$3 ]
"""
MONITOR_POL = ("<root><scnmon><path>bin/scnmon.sh</path><cpbin></cpbin></scnmon>"
               "<monitor><scnmon><way><stop>0</stop></way></scnmon></monitor></root>\n")

EXEC_POL = ("<root><exec><type>exec</type><path>bin/agent.sh</path></exec>"
            "<resource><exec><dependtype>disk</dependtype></exec></resource></root>\n")


class Group:
    """A failover group: test-type resources, and floating addresses and an ext4 disk (a
    disk of the cluster, c.disk, mounted below work/mnt) started before them."""

    def __init__(self, name, resources=(), fips=(), act_timeout=20, monitor=False, disk=None):
        self.name, self.resources, self.fips = name, list(resources), dict(fips)
        self.act_timeout, self.monitor, self.disk = act_timeout, monitor, disk

    def mount_point(self):
        return f"{INSTALL_PATH}/work/mnt/{self.disk}"

    def monitor_xml(self):
        """A monitor of the group whose failure restarts it once, then fails it over."""
        if not self.monitor:
            return ""
        return (f'<scnmon name="mon-{self.name}"><polling><timing>0</timing><interval>1'
                "</interval><timeout>10</timeout><reconfirmation>0</reconfirmation></polling>"
                f"<relation><type>grp</type><name>{self.name}</name></relation>"
                "<emergency><action>1</action><threshold><script>0</script><restart>1</restart>"
                "<fo>1</fo></threshold></emergency><target></target></scnmon>")

    def xml(self, servers):
        body = "<type>failover</type><start>1</start><failover>1</failover>" \
               "<exclusive>0</exclusive><failback>0</failback>"
        body += "".join(f'<resource name="fip@{f}"/>' for f in self.fips)
        body += f'<resource name="disk@{self.disk}"/>' if self.disk else ""
        body += "".join(f'<resource name="exec@{r}"/>' for r in self.resources)
        body += "".join(f'<policy name="{s}"><order>{i}</order></policy>'
                        for i, s in enumerate(servers))
        return f'<group name="{self.name}">{body}</group>'

    def resources_xml(self):
        times = (f"<act><timeout>{self.act_timeout}</timeout></act>"
                 f"<deact><timeout>{self.act_timeout}</timeout></deact>")
        fips = "".join(f'<fip name="{f}">{times}<parameters><ip>{ip}</ip>'
                       "<ping><timeout>0</timeout></ping></parameters></fip>"
                       for f, ip in self.fips.items())
        if self.disk:
            # No check before the mount and no retries: a stop or start stays within the
            # resource's time-out.
            fips += (f'<disk name="{self.disk}">{times}<parameters><device>{INSTALL_PATH}/dev/'
                     f"{self.disk}</device><fs>ext4</fs><mount><point>{self.mount_point()}"
                     "</point><retry>0</retry></mount><umount><retry>0</retry><interval>0"
                     "</interval></umount><fsck><timing>0</timing></fsck></parameters></disk>")
        depend = "".join(f'<depend name="{f}"/>' for f in self.fips)
        execs = "".join(f'<exec name="{r}">{times}{depend}</exec>' for r in self.resources)
        return fips, execs


def mox_conf(c, servers, timeout_ms, groups, np_network=None, networks=None, bmcs=None,
             fstop_timeout=10):
    """The configuration of a cluster of the given servers (other simulated servers only
    look on): heartbeat time-out T with the interval a third of it, a LAN heartbeat per
    network (`networks`, all of the cluster's by default), the groups in server order, and
    with np_network a ping network-partition resource on that network's router. That
    resource turns Red after one lost ping, about 2 s: T must be well above it, or a
    cut-off server resolves the partition before its ping has failed, lives on and runs
    its groups beside the peer that took them over. With `bmcs` ({server: SimulatedBmc})
    a lost server is forced off through its BMC before its groups start elsewhere, within
    fstop_timeout seconds."""
    nets = networks or c.networks
    bmc_dev = len(nets)
    srv = ""
    for i, s in enumerate(servers):
        devs = "".join(f'<device id="{j}"><type>lan</type><info>{c.address(s, n)}/24</info>'
                       "</device>" for j, n in enumerate(nets))
        if bmcs:
            b = bmcs[s]
            devs += (f'<device id="{bmc_dev}"><info>{b.address}</info><user>{b.user}</user>'
                     f"<password>{b.packed}</password></device>")
        srv += f'<server name="{s}"><priority>{i}</priority>{devs}</server>'
    hb = "".join(f'<lanhb name="lanhb{j + 1}"><priority>{j}</priority><device>{j}</device>'
                 "</lanhb>" for j in range(len(nets)))
    np = ""
    if np_network is not None:
        j = nets.index(np_network)
        np = ('<networkpartition><types name="pingnp"/><pingnp name="pingnp1"><priority>0'
              f"</priority><device>{j}</device><interval>1</interval><timeout>1</timeout>"
              f'<count>1</count><grp name="0"><list name="0"><ip>{c.router(np_network)}</ip>'
              "</list></grp></pingnp></networkpartition>")
    fips = execs = ""
    for g in groups:
        f, e = g.resources_xml()
        fips, execs = fips + f, execs + e
    types = ('<types name="fip"/>' if any(g.fips for g in groups) else "")
    types += '<types name="disk"/>' if any(g.disk for g in groups) else ""
    types += '<types name="exec"/>'
    mons = "".join(g.monitor_xml() for g in groups)
    mons = f'<monitor><types name="scnmon"/>{mons}</monitor>' if mons else ""
    # The BMC's answer waits until the server is down: well within the time-out.
    fstop = tools = ""
    if bmcs:
        fstop = ("<forcestop><use>1</use><trigger>1</trigger><action>reset</action>"
                 f"<timeout>{fstop_timeout}</timeout><retrynum>1</retrynum><commandlist>ipmitool</commandlist>"
                 f'<command>ipmitool</command><bmc name="b0"><device>{bmc_dev}</device></bmc>'
                 "</forcestop><cialert><commandlist>ipmitool</commandlist>"
                 "<command>ipmitool</command></cialert>")
        # The simulator speaks IPMI 1.5 over the LAN only. The BMC actions need the lamp
        # tool configured as well.
        tools = ("<ipmi><forcestop><ipmitool><path>/usr/bin/ipmitool</path>"
                 "<option><ifname>lan</ifname></option></ipmitool></forcestop>"
                 "<cialert><ipmitool><path>/usr/bin/ipmitool</path></ipmitool></cialert></ipmi>")
    return ("<?xml version=\"1.0\"?>\n<root>"
            f"<cluster><name>scn</name><heartbeat><timeout>{timeout_ms}</timeout>"
            f"<interval>{max(timeout_ms // 3, 1)}</interval></heartbeat>"
            "<api><port>29001</port><timeout>300</timeout></api><trns><port>29002</port></trns>"
            f"<haltp>0</haltp>{fstop}</cluster>"
            f'{srv}<heartbeat><types name="lanhb"/>{hb}</heartbeat>{np}'
            f"{''.join(g.xml(servers) for g in groups)}"
            f"<resource>{types}{fips}{execs}</resource>{mons}{tools}</root>\n")


class Server(ServerTree):
    def prepare(self, conf):
        self.c.check_standins(self.name)
        self.write("etc/mox.conf", conf)
        self.write("etc/policy/exec.pol", EXEC_POL)
        self.write("bin/agent.sh", AGENT, 0o755)
        self.write("etc/policy/monitor/scnmon.pol", MONITOR_POL)
        self.write("bin/scnmon.sh", MONITOR, 0o755)

    def log(self, module):
        return self.read(f"log/{module}.log.cur")

    def start_cluster(self):
        """The event and transaction servers under their keepers, then the process manager
        with the node manager, control daemon and resource monitor."""
        # The install directory, and so every log, outlives a boot: waits for this start
        # look only at what its daemons wrote.
        self.rc_mark = len(self.log("rc"))
        self.run(["rm", "-f", f"{INSTALL_PATH}/tmp/sockevent"])
        for kind in ("event", "trnsv"):
            self.run([f"{BIN}/moxmonp", f"--{kind}", "-a", "2", "-r", "0", "-w", "30"],
                     check=True, timeout=90)
        self.run([f"{BIN}/moxpm"], check=True, timeout=90)

    def wait_ready(self, timeout=90):
        wait_for(lambda: self.run([PMPROBE, "actstat"]).stdout.strip() == "2", timeout,
                 what=f"moxpm slots on {self.name}")
        wait_for(lambda: "initialize complete" in self.rc_log_since_start(), timeout,
                 what=f"moxrc on {self.name}")

    def boot_wait_over(self):
        """Whether the control daemon took its first node map since the last start_cluster."""
        return "nodemap was decided" in self.rc_log_since_start()

    def rc_log_since_start(self):
        """The control daemon's log from the last start_cluster on (all of it once rotated)."""
        text, mark = self.log("rc"), getattr(self, "rc_mark", 0)
        return text[mark:] if len(text) >= mark else text

    def records(self):
        """(ns, server, begin|end, op, resource, exit) from the agent's own records."""
        out = []
        for line in self.read(RECORDS).splitlines():
            p = line.split()
            if len(p) == 6 and p[0].isdigit():
                out.append((int(p[0]), p[1], p[2], p[3], p[4], p[5]))
        return sorted(out)  # concurrent scripts append out of order

    def addresses(self):
        r = self.run(["ip", "-o", "-4", "addr", "show"])
        return set(re.findall(r"inet (\d+\.\d+\.\d+\.\d+)/", r.stdout))

    def mounts(self):
        """The mount points of the server's mount table."""
        table = self.run(["cat", "/proc/mounts"]).stdout
        return {line.split(" ")[1] for line in table.splitlines() if line.count(" ") >= 2}

    def grp_current(self, group):
        r = self.run([f"{BIN}/moxgrp", "-n", group])
        return r.stdout.strip() if r.returncode == 0 else None


def offline_times(srv, peer):
    """When the server's node manager marked the peer offline."""
    return log_times(srv.log("nm"), f"node({peer}) status change to OFFLINE")


def start_group(srv, group):
    """Starts the group on the server as an operator would (moxgrp); where the control
    daemon does not serve that request yet, by its own talk order."""
    if srv.run([f"{BIN}/moxgrp", "-s", group, "-h", srv.name], timeout=120).returncode == 0:
        return True
    r = srv.run([RCPROBE, "talk", srv.name, "11", group, "1"], timeout=120)
    return re.search(r"talk 0 ", r.stdout) is not None


def wait_group_on(srv, group, name, timeout=120):
    """Waits until every server of srv (by name) sees the group running on `name`, starting
    it there while it runs nowhere: it may start by itself, and a start refused in the
    boot wait is tried again."""
    def placed():
        if srv[name].grp_current(group) not in srv:
            start_group(srv[name], group)
        return all(s.grp_current(group) == name for s in srv.values())

    wait_for(placed, timeout, interval=2, what=f"{group} running on {name}")
