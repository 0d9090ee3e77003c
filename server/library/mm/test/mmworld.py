"""A simulated server for the message-receive monitors: moxpm with stand-ins in its slots
(it makes the cluster IPC objects), the event daemon with an alert stand-in that records
every event, the API test host answering as the control daemon, the outside library of
our own (libvulo-fake.so, fed by vulo-fake-ctl) and mm-harness running libmoxmm as the
resource monitor does."""

import itertools
import os
import re
import shutil

from mox_harness import INSTALL_PATH, conf, wait_for
from mox_harness.conf import slot
from mox_harness.world import TESTBIN, Server

SERVER = "s1"
HOST = os.path.join(TESTBIN, "moxapisv_host")
RCPROBE = os.path.join(TESTBIN, "rcprobe")
HARNESS = os.path.join(TESTBIN, "mm-harness")
CTL = os.path.join(TESTBIN, "vulo-fake-ctl")
FAKE = os.path.join(TESTBIN, "libvulo-fake.so")
KEY = "19771"
WORK = "work/mm"
# API callbacks: resource restart, group restart, group stop, group failover, server stop,
# all-group failover.
RECOVERY_CALLS = (1, 2, 4, 6, 7, 59)

os.environ["ASAN_OPTIONS"] = ":".join(
    filter(None, [os.environ.get("ASAN_OPTIONS"), f"log_path={INSTALL_PATH}/work/asan"]))

ALERT = r"""#!/bin/sh
while [ $# -gt 0 ]; do
    case "$1" in -i) id=$2; shift ;; -m) msg=$2; shift ;; esac
    shift
done
echo "$id $msg" >> "${0%/bin/moxalert}/work/mm/events.log"
"""

_api_ports = itertools.count(29611)


def mm_policy(**kw):
    """policy "mm" with the test's settings: the fake library, a 50 ms tick, recovery
    requests retried every second."""
    v = dict(level=8, vulouse=1, getmsg=0, getstat=0, interval=50, recover=4, retry=3, waitexit=10,
             snmpuse=0, execmd=0, wdtact=10,
             path=FAKE, reg="vf_register", unreg="vf_unregister", get="vf_get",
             stat="vf_stat", monretry=3, moninterval=1)
    v.update(kw)
    return f"""<?xml version="1.0" encoding="ASCII"?>
<root><mm>
 <log><level>{v['level']}</level><size>20000000</size></log>
 <thread><stacksize>0</stacksize></thread>
 <recovery><retry>{v['monretry']}</retry><interval>{v['moninterval']}</interval></recovery>
 <vulo><use>{v['vulouse']}</use>
  <disable><getmsg>{v['getmsg']}</getmsg><getstat>{v['getstat']}</getstat></disable>
  <messageq><interval>{v['interval']}</interval><keyid>{KEY}</keyid></messageq>
  <waitq><max>512</max></waitq><resultq><max>512</max></resultq>
  <process><recover>{v['recover']}</recover><retry>{v['retry']}</retry><waitexit>{v['waitexit']}</waitexit></process>
  <library><path>{v['path']}</path><symbol><reg>{v['reg']}</reg><unreg>{v['unreg']}</unreg>
   <get>{v['get']}</get><stat>{v['stat']}</stat></symbol></library>
  <messagetype><typenum>2</typenum>
   <type0><object>hardware</object><objecttype>1</objecttype><monitor>mrw</monitor><execmd>0</execmd></type0>
   <type1><object>storage</object><objecttype>2</objecttype><monitor>mrw</monitor><execmd>0</execmd></type1>
  </messagetype></vulo>
 <snmp><use>{v['snmpuse']}</use><messagetype><typenum>1</typenum>
  <type0><object>bmcnotice</object><objecttype>1</objecttype><execmd>{v['execmd']}</execmd></type0>
 </messagetype></snmp>
 <bmc><interval><wdtact>{v['wdtact']}</wdtact></interval>
  <timeout><beginact>60</beginact><endact>60</endact><wdtact>60</wdtact></timeout></bmc>
</mm></root>
"""


def mrw(name, target="", obj="hardware", interval=1, retry=0, reltype="grp", relname="g1",
        action=1, script=0, restart=0, fo=0, preaction="", params=""):
    return (f'<mrw name="{name}"><parameters><object>{obj}</object><target>{target}</target>'
            f"{params}</parameters><polling><interval>{interval}</interval><timeout>10</timeout>"
            f"<reconfirmation>{retry}</reconfirmation></polling>"
            f"<relation><type>{reltype}</type><name>{relname}</name></relation>"
            f"<emergency><action>{action}</action><threshold><script>{script}</script>"
            f"<restart>{restart}</restart><fo>{fo}</fo></threshold>{preaction}</emergency></mrw>")


class MmServer(Server):
    """The world of one case: configure, start, look, stop."""

    def prepare(self):
        self.c.check_standins(self.name)
        self.write("etc/policy/pm.pol", conf.pm_policy([slot("nm"), slot("rc")]))
        self.standins({"moxnm": {"notice": 1}, "moxrc": {"notice": 2}})
        self.write("bin/moxalert", ALERT, mode=0o755)
        # moxpm lays the segment out for the monitors of the configuration it starts with:
        # room for every case's rows
        self.write_conf([mrw(f"room{i}") for i in range(48)], ())
        self.start_event()
        self.harness = None
        self.host = None
        self.ensure_pm()

    def ensure_pm(self):
        """moxpm up (it ends after a final action's fallback halt, taking the IPC objects
        with it)."""
        if self.pm_gone():
            self.start_pm(wait_state=2)
            # the interconnect up in the node manager's segment, so that the API client
            # connects to this server
            assert self.run([RCPROBE, "nm-up"]).returncode == 0

    def configure(self, monitors, groups=("g1",), policy=None, final=1):
        os.makedirs(self.path(WORK), exist_ok=True)
        for f in os.listdir(self.path(WORK)):
            p = os.path.join(self.path(WORK), f)
            if os.path.isfile(p):
                os.unlink(p)
        self.write("etc/policy/mm.pol", policy or mm_policy())
        self.write_conf([mrw(f"room{i}") for i in range(48)], ())
        self.ensure_pm()
        self.write_conf(monitors, groups, final)
        for name in re.findall(r'<mrw name="([^"]+)"', "".join(monitors)):
            assert self.pm_probe("mon-add", "mrw", name).returncode == 0
            for field in ("scriptcnt", "restartcnt"):
                self.pm_probe("mon-set", "mrw", name, field, "0")
            self.pm_probe("mon-set", "mrw", name, "ret", "0")
        for g in groups:
            assert self.pm_probe("grp", g, "1").returncode == 0
        self.ctl("remove")

    # the BMC address of each server (device 20600), where a case sets one
    bmc = {}
    # the community the BMC's traps carry, where a case sets one
    bmc_community = {}
    # more of a server's body (its IO-fencing slots, say), where a case sets it
    server_extra = {}

    def write_conf(self, monitors, groups, final=1):
        self.port = next(_api_ports)
        addr = self.c.address(SERVER, "ic1")
        grp = "".join(f'<group name="{g}"><resource name="exec@{g}r"/></group>' for g in groups)
        text = conf.mox_conf(
            conf.cluster(api_port=self.port, api_timeout=10, trns_port=29600,
                         extra="<bootwait>0</bootwait><monitors><emergency><threshold>"
                               f"<final>{final}</final></threshold></emergency></monitors>"),
            conf.heartbeat({"lanhb": ["lanhb1"]}),
            conf.servers(["s1", "s2"], lambda n: [(0, f"{addr if n == 's1' else '198.18.1.9'}/24",
                                                   None)] + [(20600, b, None) for b in
                                                             [self.bmc.get(n)] if b],
                         lambda n: self.server_extra.get(n, "")),
            grp, conf.monitors("".join(monitors), ("mrw",)))
        for server, community in self.bmc_community.items():
            info = f"<info>{self.bmc[server]}</info>"
            text = text.replace(info, f"{info}<community>{community}</community>")
        self.write("etc/mox.conf", text)

    def start(self, api_script="", env=(), bmc=None, wait=True, hold_usr1=False):
        if os.path.exists(self.path("work/api.calls")):
            os.unlink(self.path("work/api.calls"))
        self.write("work/api.script", "11 0 names s1 s2\n" + api_script)
        self.host = self.c.start(SERVER, [HOST, "--script", f"{INSTALL_PATH}/work/api.script",
                                          "--calls", f"{INSTALL_PATH}/work/api.calls",
                                          "--port", str(self.port), "--maxsv", "2",
                                          "--myindex", "0", "--allow", "198.18.0.0/15"])
        wait_for(lambda: "ready" in self.host.output() or not self.host.running(), 10,
                 what="API test host")
        assert "ready" in self.host.output(), self.host.output()
        self.clear_logs("mm")
        argv = ([HARNESS] + (["--bmc", bmc] if bmc else [])
                + (["--hold-usr1"] if hold_usr1 else []))
        self.harness = self.c.start(SERVER, ["env", *env, *argv] if env else argv)
        if not wait:
            return None
        return self.init_result()

    def init_result(self):
        wait_for(lambda: "mm_init ret=" in self.harness.output() or not self.harness.running(),
                 30, what="mm_init")
        return int(re.search(r"mm_init ret=(-?\d+)", self.harness.output()).group(1))

    def stop(self):
        """mm_term's result (None when the harness was gone)."""
        ret = None
        if self.harness is not None and self.harness.running():
            self.run(["sh", "-c", f"kill -TERM {self.main_pid()}"])
            wait_for(lambda: not self.harness.running(), 30, what="mm-harness end")
            m = re.search(r"mm_term ret=(-?\d+)", self.harness.output())
            ret = int(m.group(1)) if m else None
        if self.host is not None and self.host.running():
            self.run(["sh", "-c", "kill -TERM $(pidof moxapisv_host) 2>/dev/null; true"])
            wait_for(lambda: not self.host.running(), 10, what="API test host end")
        return ret

    def processes(self):
        r = self.run(["ps", "-eo", "pid=,ppid=,comm="])
        return [line.split() for line in r.stdout.splitlines() if line.split()[2:] == ["mm-harness"]]

    def main_pid(self):
        procs = self.processes()
        pids = {p[0] for p in procs}
        return next(p[0] for p in procs if p[1] not in pids)

    def child_pid(self):
        procs = self.processes()
        pids = {p[0] for p in procs}
        kids = [p[0] for p in procs if p[1] in pids]
        return kids[0] if kids else None

    def logged_child(self):
        """The child process by its own start line (None before it): while mm_init runs,
        the resource monitor process also forks helper commands, which ps shows under the
        harness's name until they exec."""
        pids = re.findall(r"\[0*(\d+):\s*\]\S+\s+mm_start_thread\s+child process start - \(\)",
                          self.log("mm"))
        return pids[-1] if pids else None

    def ctl(self, *args):
        r = self.run([CTL, "--key", KEY, *args])
        assert r.returncode == 0, r.stderr
        return r.stdout

    def row(self, name):
        r = self.pm_probe("monitors")
        for line in r.stdout.splitlines():
            f = dict(x.split("=", 1) for x in line.split(" ") if "=" in x)
            if f.get("name") == name:
                return {k: int(v) if re.fullmatch(r"-?\d+", v) else v for k, v in f.items()}
        raise AssertionError(f"no row {name}: {r.stdout[:3000]} {r.stderr}")

    def wait_status(self, name, status, timeout=10):
        try:
            wait_for(lambda: self.row(name)["status"] == status, timeout,
                     what=f"{name} status {status}")
        except TimeoutError as e:
            tail = "\n".join(x for x in self.log("mm").splitlines()
                              if (name in x or "vf_" in x or "msg" in x) and "stat_get" not in x and "timeout" not in x)[-6000:]
            raise AssertionError(f"{e}; row {self.row(name)}\n{tail}") from e

    def events(self, event_id=None):
        out = []
        for line in self.read(f"{WORK}/events.log").splitlines():
            if line.strip():
                i, _, msg = line.partition(" ")
                out.append((int(i), msg))
        return [e for e in out if event_id is None or e[0] == event_id]

    def api_calls(self, codes=RECOVERY_CALLS):
        out = []
        for line in self.read("work/api.calls").splitlines():
            parts = line.split()
            if parts and int(parts[0]) in codes:
                out.append((int(parts[0]), parts[2], bytes.fromhex(parts[-1])
                            if parts[-1] != "-" else b""))
        return out

    def sanitizer_reports(self):
        return [n for n in os.listdir(self.path("work")) if n.startswith("asan")]
