"""A simulated cluster on one machine.

Each server is a process tree in its own UTS, network, IPC, mount and PID namespaces
(see serverinit.py, its PID 1). Each named network is a bridge in a hub namespace of
the cluster's own; a server joins it through a veth pair whose server end is named
after the network. Everything lives in processes and in one directory below
the run's harness directory (alloc.RUN_DIR: $MOX_HARNESS_DIR, or one per checkout):
killing the PID 1s removes the namespaces, links and mounts, removing the directory removes
the rest.

The directory of a cluster:
    state.json                  what `Cluster.load` needs to find the processes again
    standin                     the recording stand-in for shutdown/halt/reboot/poweroff
    servers/NAME/tree/          the server's install tree: the staged tree under an overlay
                                whose writable layer is servers/NAME/upper (a copy of the
                                staged tree where overlays cannot be mounted)
    servers/NAME/harness/       seen inside the server at the run directory's path:
                                actions.log, sysrq-trigger, job logs
    disks/NAME.img              sparse images behind the loop devices of `disk`
"""

import ctypes
import fcntl
import glob
import json
import os
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import time

from . import alloc

BASE = alloc.RUN_DIR
INSTALL_PATH = "/opt/vek/kestravion"
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
SERVERINIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "serverinit.py")
FINAL_ACTIONS = [f"{d}/{n}" for d in ("/sbin", "/usr/sbin")
                 for n in ("shutdown", "halt", "reboot", "poweroff")]
# Programs of an instrumented build (ThreadSanitizer) run several times slower: such a run
# sets MOX_TIME_SCALE and every deadline of the harness (waits, command time-outs) stretches
# by it. CI leaves it unset.
TIME_SCALE = max(1.0, float(os.environ.get("MOX_TIME_SCALE") or 1))


def scaled(seconds):
    """A deadline of seconds, stretched for a slow build."""
    return seconds * TIME_SCALE


BOOT_TIMEOUT = 30.0
GONE_TIMEOUT = 15.0
# The router of network N (the hub's bridge); servers have 02:00:c6:12:NN:SS.
ROUTER_MAC = "02:00:c6:12:{:02x}:fe"

DISK_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]{0,62}\Z")
SERVER_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9-]{0,62}\Z")
# A network's name is also its interface name inside every server.
NETWORK_NAME = re.compile(r"[A-Za-z][A-Za-z0-9_-]{0,14}\Z")

STANDIN = """#!/bin/sh
# Recording stand-in inside a simulated server for shutdown, halt, reboot, poweroff
# and systemctl (on Debian the first four are links to it): logs the call, does nothing.
line=${0##*/}
for a in "$@"; do line="$line $a"; done
printf '%s\\n' "$line" >> LOG
exit 0
"""


class HarnessError(Exception):
    pass


class Unsupported(HarnessError):
    """This kernel or iproute2 lacks what the call needs."""


def _unsupported(msg):
    """A feature this machine lacks: a skip under pytest, else Unsupported."""
    if "pytest" in sys.modules:
        import pytest
        pytest.skip(msg)
    raise Unsupported(msg)


def _gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return True
    return state in ("Z", "X")


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().decode(errors="replace")
    except OSError:
        return ""


def _die_with_parent():
    # The harness's own processes end with the test process even if it is killed.
    ctypes.CDLL(None).prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG


def wait_for(predicate, timeout=10.0, interval=0.05, what=None, detail=None):
    """Polls predicate until it returns something true (which is returned) or the
    deadline passes (TimeoutError naming `what`, followed by the text detail() returns
    then, when given: the logs that tell why, read before the world that holds them goes)."""
    timeout = scaled(timeout)
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            message = f"timed out after {timeout}s waiting for {what or predicate}"
            if detail is not None:
                message += "\n" + detail()
            raise TimeoutError(message)
        time.sleep(interval)


def reads_until(read, done, timeout=10.0, what=None):
    """Polls read() until done(value) holds and returns [(t, value)] of every poll, t the
    wall time (time.time()) just after the read. A daemon's log line reaches its file or
    receiver later than the change it was written before, so a count of lines beside a
    read says nothing; the line's own stamp does: a value read before the stamp of the
    line written ahead of a change was read before the change, however slowly the polls
    came round (the stamp's milliseconds are cut, never rounded up)."""
    seen = []

    def poll():
        value = read()
        seen.append((time.time(), value))
        return done(value)

    wait_for(poll, timeout, what=what)
    return seen


class Job:
    """A command started in the background inside a server; output goes to `log`."""

    def __init__(self, popen, log):
        self.popen = popen
        self.log = log

    def output(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def running(self):
        return self.popen.poll() is None

    def wait(self, timeout=30.0):
        return self.popen.wait(scaled(timeout))


class Cluster:
    def __init__(self, servers, networks=("ic1",), *, stage=None, name=None,
                 persistent=False):
        """servers: names (hostnames); networks: names (interface names inside each
        server); stage: the staged install tree (default $MOX_STAGE); persistent: the
        servers outlive this process (the shell command), else they end with it."""
        self.servers = list(servers)
        self.networks = list(networks)
        self.stage = stage if stage is not None else os.environ.get("MOX_STAGE")
        self.name = name or alloc.name("t")
        self.persistent = persistent
        self.dir = os.path.join(BASE, self.name)
        self.hub = None            # {"pid", "unshare"}
        self.pids = {}             # server -> {"pid", "unshare"}
        self._children = []        # Popen objects of this process, reaped on down
        self._job_count = 0
        self._owns_dir = False     # never remove a directory some other cluster made
        self._delays = {}          # (server, network) -> its VDE path's file prefix

    # ----- life cycle -------------------------------------------------------------

    def __enter__(self):
        self.up()
        return self

    def __exit__(self, *exc):
        self.down()

    def up(self):
        self._validate()
        _sweep_stale()
        try:
            os.makedirs(BASE, mode=0o700, exist_ok=True)
            os.mkdir(self.dir, 0o700)
        except FileExistsError:
            raise HarnessError(f"cluster {self.name} is already up ({self.dir})") from None
        self._owns_dir = True
        try:
            self._save()
            with open(self._path("standin"), "w") as f:
                f.write(STANDIN.replace("LOG", os.path.join(BASE, "actions.log")))
            os.chmod(self._path("standin"), 0o755)
            for server in self.servers:
                self._make_server_dir(server)
            self.hub = self._await_ready(self._spawn("hub", None), "hub")
            bridges = []
            for j in range(len(self.networks)):
                # A fixed link address: a bridge left to itself takes its lowest port's,
                # which changes when a server is killed or booted, and the other servers'
                # ARP entries for the router would then point nowhere for seconds.
                bridges += [f"link add br{j} address {ROUTER_MAC.format(j + 1)} type bridge "
                            "mcast_snooping 0", f"link set br{j} up",
                            f"addr add {self.router(self.networks[j])}/24 dev br{j}"]
            self._ip_batch(self.hub["pid"], bridges)
            self._save()
            # Servers come up side by side: each is mostly waiting for its interpreter.
            spawned = [(s, self._spawn("server", s)) for s in self.servers]
            for server, handle in spawned:
                self.pids[server] = self._await_ready(handle, server)
                self._save()
            for server in self.servers:
                self._link(server)
        except BaseException:
            self.down()
            raise
        return self

    def down(self):
        """Removes everything the cluster made; safe to call more than once."""
        procs = [p for p in [self.hub, *self.pids.values()] if p]
        for p in procs:
            self._kill_process(p)
        for popen in self._children:
            try:
                popen.wait(GONE_TIMEOUT)
            except subprocess.TimeoutExpired:
                popen.kill()
                popen.wait()
        procs_keys = [(p, k) for p in procs for k in ("pid", "unshare")]
        try:
            wait_for(lambda: all(_ended(p, k) for p, k in procs_keys), GONE_TIMEOUT)
        except TimeoutError:
            pass
        left = [p[k] for p, k in procs_keys if not _ended(p, k)]
        self.hub, self.pids, self._children = None, {}, []
        if self._owns_dir:
            self.before_removal()
            self._detach_disks()
        if self._owns_dir and os.path.isdir(self.dir):
            _unmount_below(self.dir)
            shutil.rmtree(self.dir)
        if left:
            raise HarnessError(f"processes {left} of cluster {self.name} did not end"
                               + _stragglers(left))

    def before_removal(self):
        """Called by down() once the cluster's processes have ended, before its directory
        goes: a plugin's place to take what the servers left (mox_harness.tsan)."""

    def kill(self, server):
        """kill -9 of the whole server: its PID 1 and so every process in it. Its
        install tree and action log stay, as a disk would; boot() starts it again."""
        p = self.pids.get(self._check(server))
        if p is None:
            return
        self._kill_process(p)
        wait_for(lambda: _ended(p, "pid"), GONE_TIMEOUT, what=f"{server} to end")
        self._forget(server)
        for network in self.networks:
            self._undelay(server, network)

    def boot(self, server):
        """Starts a server that was killed (or ended by itself), with the same tree,
        addresses and links."""
        if self.running(server):
            raise HarnessError(f"{server} is running")
        if server in self.pids:
            self._forget(server)
        for network in self.networks:
            self._undelay(server, network)
        self.pids[server] = self._await_ready(self._spawn("server", server), server)
        self._save()
        self._link(server)

    def running(self, server):
        p = self.pids.get(self._check(server))
        return p is not None and not _ended(p, "pid")

    def pid(self, server):
        """Host PID of the server's PID 1 (for nsenter -t)."""
        if not self.running(server):
            raise HarnessError(f"{server} is not running")
        return self.pids[server]["pid"]

    # ----- inside a server --------------------------------------------------------

    def exec(self, server, cmd, *, input=None, timeout=60.0, check=False):
        """Runs cmd (argv list, or a string for /bin/sh -c) inside the server and
        returns a subprocess.CompletedProcess (returncode, stdout, stderr as text)."""
        argv = self.nsenter(server) + self._argv(cmd)
        stdin = None if input is not None else subprocess.DEVNULL
        result = subprocess.run(argv, input=input, stdin=stdin, capture_output=True,
                                text=True, timeout=scaled(timeout))
        if check and result.returncode != 0:
            raise HarnessError(f"{server}: {cmd!r} exited {result.returncode}: "
                               f"{result.stderr.strip() or result.stdout.strip()}")
        return result

    def program_pids(self, server, program):
        """PIDs (sorted) of the processes inside the server running the installed
        bin/<program>. A process counts while any of its threads does: a killed one whose
        first thread has ended already may still hold the program's file in its others,
        and the file cannot be replaced until the last has gone."""
        r = self.exec(server, ["sh", "-c", f"for p in /proc/[0-9]*; do for t in $p/task/*; do "
                               f"if [ \"$(readlink $t/exe)\" = {INSTALL_PATH}/bin/{program} ]; "
                               "then echo ${p#/proc/}; break; fi; done; done; true"])
        return sorted(int(x) for x in r.stdout.split())

    def start(self, server, cmd, *, name=None):
        """Starts cmd in the background inside the server; returns a Job whose output
        goes to a log file in the server's harness directory."""
        argv = self._argv(cmd)
        self._job_count += 1
        label = re.sub(r"[^A-Za-z0-9_.-]", "_", name or os.path.basename(argv[0]))
        log = os.path.join(self._harness_dir(server), f"job{self._job_count}-{label}.log")
        with open(log, "ab") as out:
            popen = subprocess.Popen(self.nsenter(server) + argv, stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=subprocess.STDOUT,
                                     start_new_session=True, **self._child_opts())
        self._children.append(popen)
        self._save()  # the job count, for the next shell command
        return Job(popen, log)

    def hub_start(self, cmd, *, name=None):
        """Starts cmd in the background in the hub's namespaces: a device of the networks
        that outlives every server (a BMC on a management network, say). It ends with the
        hub; its output goes to a log file in the cluster's directory."""
        argv = self._argv(cmd)
        self._job_count += 1
        label = re.sub(r"[^A-Za-z0-9_.-]", "_", name or os.path.basename(argv[0]))
        log = os.path.join(self.dir, f"hubjob{self._job_count}-{label}.log")
        with open(log, "ab") as out:
            popen = subprocess.Popen(
                ["nsenter", "-t", str(self._hub_pid()), "-m", "-n", "-p", "--", *argv],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                start_new_session=True, **self._child_opts())
        self._children.append(popen)
        self._save()
        return Job(popen, log)

    def recorded_actions(self, server):
        """What the stand-ins were asked inside the server, oldest first: lines such as
        "shutdown -h now", and "sysrq-trigger b" for what was written to sysrq."""
        hdir = self._harness_dir(server)
        actions = []
        try:
            with open(os.path.join(hdir, "actions.log"), errors="replace") as f:
                actions = f.read().splitlines()
        except FileNotFoundError:
            pass
        for path, standin in self._write_standins(server):
            with open(standin, "rb") as f:
                data = f.read().decode(errors="replace").strip()
            if data:
                actions.append(f"{os.path.basename(path)} {data}")
        return actions

    def check_standins(self, server):
        """Proves, from inside the server, that every final-action path is a stand-in.
        Raises HarnessError naming the first one that is not."""
        pairs = [(p, self._path("standin")) for p in FINAL_ACTIONS if os.path.exists(p)]
        pairs += self._write_standins(server)
        out = self.exec(server, ["stat", "-L", "-c", "%d:%i"] + [p for p, _ in pairs],
                        check=True).stdout.split()
        for (path, standin), seen in zip(pairs, out, strict=True):
            st = os.stat(standin)
            if seen != f"{st.st_dev}:{st.st_ino}":
                raise HarnessError(f"{server}: {path} is not the recording stand-in")

    # ----- disks ------------------------------------------------------------------

    def disk(self, name, mib, sector=512, servers=None):
        """One sparse image of `mib` MiB in the cluster's directory and one loop device
        over it per server (all, or those named), linked at "<install>/dev/<name>" in each
        server's tree, so one configuration names it on every server. One device per
        server because the read-only flag belongs to the block device: a shared one would
        let a standby's read-only set write-protect the active server's mount. Each server's
        own /dev has loop0-loop255, so the links resolve there. Returns
        {server: "/dev/loopN"}; teardown detaches them."""
        if not DISK_NAME.match(name):
            raise HarnessError(f"bad disk name {name!r} (letters, digits, '_', '.', '-')")
        names = self.servers if servers is None else [self._check(s) for s in servers]
        image = self._path("disks", f"{name}.img")
        os.makedirs(os.path.dirname(image), exist_ok=True)
        try:
            fd = os.open(image, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        except FileExistsError:
            raise HarnessError(f"disk {name} exists already") from None
        try:
            os.ftruncate(fd, mib * 1024 * 1024)
        finally:
            os.close(fd)
        devices = {}
        for server in names:
            try:
                dev = alloc.loop_attach(image, sector)
            except OSError as e:
                raise HarnessError(str(e)) from None
            devices[server] = dev
            link = self._path("servers", server, "tree", "dev", name)
            os.makedirs(os.path.dirname(link), exist_ok=True)
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink(dev, link)
        return devices

    def add_device(self, server, host_path, name):
        """Makes /dev/<name> in the server's own /dev with host_path's type, number and
        mode: for a node the kernel made after the server came up (a loop partition)."""
        if not DISK_NAME.match(name):
            raise HarnessError(f"bad device name {name!r} (letters, digits, '_', '.', '-')")
        st = os.stat(host_path)
        if not (stat.S_ISBLK(st.st_mode) or stat.S_ISCHR(st.st_mode)):
            raise HarnessError(f"{host_path} is not a device")
        node = f"/proc/{self.pid(server)}/root/dev/{name}"
        if os.path.lexists(node):
            os.unlink(node)
        os.mknod(node, st.st_mode, st.st_rdev)
        os.chmod(node, stat.S_IMODE(st.st_mode))

    def _detach_disks(self):
        alloc.release_loops(self._path("disks"))

    # ----- networks ---------------------------------------------------------------

    def address(self, server, network):
        """The server's IPv4 address on the network (198.18.N.S/24, hosts from .1 in
        server order; .100 and above are free for tests, e.g. floating addresses)."""
        i, j = self.servers.index(self._check(server)), self._net(network)
        return f"198.18.{j + 1}.{i + 1}"

    def router(self, network):
        """The network hub's own address (198.18.N.254): a router that answers ping."""
        return f"198.18.{self._net(network) + 1}.254"

    def hub_address(self, network, host):
        """Gives the hub one more address on the network (198.18.N.host, host 200-253),
        for a device there that outlives the servers (a server's BMC, say)."""
        if not 200 <= host <= 253:
            raise HarnessError(f"hub host number {host} is outside 200-253")
        address = f"198.18.{self._net(network) + 1}.{host}"
        self._ip_batch(self._hub_pid(), [f"addr add {address}/24 dev br{self._net(network)}"])
        return address

    def cut_router(self, network):
        """Takes the router's address off the network: pings to it go unanswered."""
        self._ip_batch(self._hub_pid(),
                       [f"addr del {self.router(network)}/24 dev br{self._net(network)}"])

    def restore_router(self, network):
        self._ip_batch(self._hub_pid(),
                       [f"addr add {self.router(network)}/24 dev br{self._net(network)}"])

    def cut(self, server, network):
        """Unplugs the server's cable on the network (its end loses carrier)."""
        self._ip_batch(self._hub_pid(), [f"link set {self._hub_end(server, network)} down"])

    def restore(self, server, network):
        self._ip_batch(self._hub_pid(), [f"link set {self._hub_end(server, network)} up"])

    def loss(self, server, network, percent):
        """Drops `percent` % of the packets both ways on the server's link (0 clears): an
        nftables rule at the ingress of each end, as netem is missing on some kernels.
        Raises Unsupported (a pytest skip under pytest) where nft is missing."""
        if not 0 <= percent <= 100:
            raise HarnessError(f"packet loss {percent}% is not a percentage")
        if not shutil.which("nft"):
            _unsupported("packet loss needs nft (Debian's nftables: scripts/setup installs it)")
        ends = ((self._hub_pid(), self._hub_end(server, network)), (self.pid(server), network))
        for pid, dev in ends:
            chain = f"loss_{dev}".replace("-", "_").replace(".", "_")
            match = "" if percent == 100 else f"numgen random mod 100 < {percent} "
            self._nft_chain(pid, ["netdev"], "moxloss", chain, dev, percent != 0 and (
                f"add table netdev moxloss\n"
                f"add chain netdev moxloss {chain} {{ type filter hook ingress device "
                f"\"{dev}\" priority 0; }}\n"
                f"add rule netdev moxloss {chain} {match}drop\n"))

    def _nft_chain(self, pid, families, table, chain, what, script):
        """Removes the chain from the table of each family in the namespaces of pid, then
        adds what the nft script says, when it says something."""
        nft = ["nsenter", "-t", str(pid), "-n", "nft"]
        for family in families:
            self._run(nft + ["delete", "chain", family, table, chain], check=False)
        if not script:
            return
        r = self._run(nft + ["-f", "-"], input=script, check=False)
        if r.returncode != 0:
            raise HarnessError(f"nft on {what}: {r.stderr.strip()}")

    def unreachable(self, server, network, on=True):
        """Nothing the server sends over the network gets there, while what comes in
        passes: a link just back whose far end is not resolved yet, where the server's new
        TCP connections fail at once (host unreachable) and its other packets are lost on
        the way without an error to their sender. False clears. Raises Unsupported (a
        pytest skip under pytest) where nft is missing."""
        if not shutil.which("nft"):
            _unsupported("an unreachable link needs nft (Debian's nftables: scripts/setup "
                         "installs it)")
        chain = f"unreachable_{network}".replace("-", "_").replace(".", "_")
        self._nft_chain(self.pid(server), ["inet", "netdev"], "moxunreachable", chain,
                        f"{server}'s {network}", on and (
            f"add table inet moxunreachable\n"
            f"add chain inet moxunreachable {chain} {{ type filter hook output priority 0; }}\n"
            f"add rule inet moxunreachable {chain} oifname \"{network}\" "
            f"tcp flags & (syn | ack) == syn reject with icmpx type host-unreachable\n"
            f"add table netdev moxunreachable\n"
            f"add chain netdev moxunreachable {chain} {{ type filter hook egress device "
            f"\"{network}\" priority 0; }}\n"
            f"add rule netdev moxunreachable {chain} meta protocol {{ ip, ip6 }} drop\n"))

    def delay(self, server, network, ms):
        """Holds every frame on the server's link `ms` milliseconds each way (0 clears):
        the hub end of its cable leaves the network's bridge for a bridge of its own, from
        which two VDE switches joined by wirefilter carry its frames to the network, as
        netem is missing on some kernels. Every name lives in the hub's namespaces and the
        cluster's directory. A kill or boot of the server ends it. Raises Unsupported (a
        pytest skip under pytest) where the VDE programs are missing."""
        if not 0 <= ms <= 60000:
            raise HarnessError(f"packet delay {ms} ms is outside 0-60000")
        if ms and not (shutil.which("vde_switch") and shutil.which("wirefilter")):
            _unsupported("packet delay needs vde_switch and wirefilter (Debian's vde-switch "
                         "and vde-wirefilter: scripts/setup installs them)")
        self._undelay(server, network)
        if not ms:
            return
        end = self._hub_end(server, network)
        side, net = f"d{end}", f"br{self._net(network)}"
        base = self._path(f"vde-{end}")
        hub = ["nsenter", "-t", str(self._hub_pid()), "-m", "-n", "-p", "--"]
        self._ip_batch(self._hub_pid(), [f"link add {side} type bridge", f"link set {side} up",
                                         f"link set {end} nomaster",
                                         f"link set {end} master {side}"])
        self._delays[(server, network)] = base
        # Switch a's tap on the cable's own bridge, b's on the network's; wirefilter between.
        for half in ("a", "b"):
            self._run(hub + ["vde_switch", "--daemon", "--pidfile", f"{base}-{half}.pid",
                             "--sock", f"{base}-{half}", "--tap", f"{end}{half}"])
        self._run(hub + ["wirefilter", "--daemon", "--pidfile", f"{base}-w.pid", "--vde-plug",
                         f"{base}-a:{base}-b", "--delay", str(ms)])
        self._ip_batch(self._hub_pid(), [f"link set {end}a master {side} up",
                                         f"link set {end}b master {net} up"])

    def _undelay(self, server, network):
        base = self._delays.pop((server, network), None)
        if base is None or not self.hub:
            return
        for half in ("w", "a", "b"):
            try:
                with open(f"{base}-{half}.pid") as f:
                    pid = int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                continue
            # The pid is the hub's own: kill runs in the hub's PID namespace.
            self._run(["nsenter", "-t", str(self._hub_pid()), "-m", "-p", "--", "kill",
                       str(pid)], check=False)
        end = self._hub_end(server, network)
        # The switches' taps go with them; the cable, if the server still has it, goes
        # back to the network's bridge.
        self._ip_batch(self._hub_pid(), [f"link del d{end}",
                                         f"link set {end} master br{self._net(network)}"],
                       check=False)

    # ----- shell use --------------------------------------------------------------

    @classmethod
    def load(cls, name):
        """The cluster of that name as a previous process left it (for the CLI)."""
        path = os.path.join(BASE, name, "state.json")
        try:
            with open(path) as f:
                st = json.load(f)
        except FileNotFoundError:
            raise HarnessError(f"no cluster {name} is up") from None
        c = cls(st["servers"], st["networks"], stage=st["stage"], name=name,
                persistent=st["persistent"])
        c.hub, c.pids, c._job_count = st["hub"], st["pids"], st.get("jobs", 0)
        c._owns_dir = True
        return c

    # ----- internals --------------------------------------------------------------

    def _validate(self):
        if not self.servers:
            raise HarnessError("a cluster needs at least one server")
        for s in self.servers:
            if not SERVER_NAME.match(s):
                raise HarnessError(f"bad server name {s!r} (letters, digits, '-')")
        for n in self.networks:
            if not NETWORK_NAME.match(n) or n == "lo":
                raise HarnessError(f"bad network name {n!r} (an interface name: letter first, "
                                   "at most 15 letters, digits, '_', '-')")
        for what, names in (("server", self.servers), ("network", self.networks)):
            if len(set(names)) != len(names):
                raise HarnessError(f"{what} names repeat: {names}")
        if len(self.servers) > 99 or len(self.networks) > 254:
            raise HarnessError("at most 99 servers and 254 networks")
        if not self.stage or not os.path.isdir(self.stage):
            raise HarnessError(f"no staged install tree at {self.stage!r}: stage one with "
                               "cmake --install BUILD --prefix DIR and pass it (or set MOX_STAGE)")
        if any((BASE + "/").startswith(d) for d in ("/tmp/", "/opt/", "/dev/shm/")):
            raise HarnessError(f"MOX_HARNESS_DIR {BASE} must not lie where servers have "
                               "their own file systems (/tmp, /opt, /dev/shm)")
        if not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9_.-]*", self.name):
            raise HarnessError(f"bad cluster name {self.name!r}")

    def _check(self, server):
        if server not in self.servers:
            raise HarnessError(f"no server {server!r} in this cluster ({', '.join(self.servers)})")
        return server

    def _net(self, network):
        try:
            return self.networks.index(network)
        except ValueError:
            raise HarnessError(f"no network {network!r} ({', '.join(self.networks)})") from None

    def _hub_end(self, server, network):
        return f"h{self.servers.index(self._check(server))}n{self._net(network)}"

    def _hub_pid(self):
        if not self.hub:
            raise HarnessError(f"cluster {self.name} is down")
        return self.hub["pid"]

    def _path(self, *parts):
        return os.path.join(self.dir, *parts)

    def _harness_dir(self, server):
        return self._path("servers", self._check(server), "harness")

    def _write_standins(self, server):
        # Only what this kernel has: a server cannot write to a file that is absent.
        # kernel.sysrq too: a final action enables sysrq before it triggers, and that
        # setting would otherwise reach the host's kernel.
        paths = [p for p in ["/proc/sysrq-trigger", "/proc/sys/kernel/sysrq"]
                 if os.path.exists(p)]
        paths += sorted(glob.glob("/dev/watchdog*"))
        return [(p, os.path.join(self._harness_dir(server), os.path.basename(p))) for p in paths]

    def _make_server_dir(self, server):
        sdir = self._path("servers", server)
        tree = os.path.join(sdir, "tree")
        os.makedirs(self._harness_dir(server))
        os.makedirs(self._path("disks"), exist_ok=True)
        if not _overlay_tree(os.path.abspath(self.stage), sdir, tree):
            r = self._run(["cp", "-a", "--reflink=auto", self.stage + "/.", tree], check=False)
            if r.returncode != 0:
                raise HarnessError(f"copying the install tree for {server}: {r.stderr.strip()}")
        for _, standin in self._write_standins(server):
            open(standin, "w").close()

    def _spawn(self, role, server):
        if role == "server":
            sdir = self._path("servers", server)
            cfg = {"role": role, "hostname": server, "tree": os.path.join(sdir, "tree"),
                   "install_path": INSTALL_PATH, "harness_dir": self._harness_dir(server),
                   "hide": BASE, "disks": self._path("disks"), "standin": self._path("standin"),
                   "final_actions": FINAL_ACTIONS, "keep": _trees_below_tmp(),
                   "write_standins": self._write_standins(server)}
            flags = ["--uts", "--net", "--ipc", "--mount", "--pid"]
        else:
            sdir, cfg = self.dir, {"role": role}
            flags = ["--net", "--mount", "--pid"]
        cfg_path = os.path.join(sdir, f"{role}.json")
        with open(cfg_path, "w") as f:
            json.dump(cfg, f)
        rfd, wfd = os.pipe()
        try:
            with open(os.path.join(sdir, f"{role}-console.log"), "ab") as console:
                popen = subprocess.Popen(
                    ["unshare", *flags, "--fork", "--kill-child", "--propagation", "private",
                     "--", PYTHON, "-I", SERVERINIT, cfg_path, str(wfd)],
                    stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT,
                    pass_fds=[wfd], start_new_session=True, **self._child_opts())
        except BaseException:
            os.close(rfd)
            raise
        finally:
            os.close(wfd)
        self._children.append(popen)
        return popen, rfd

    def _await_ready(self, handle, what):
        popen, rfd = handle
        data, deadline = b"", time.monotonic() + BOOT_TIMEOUT
        try:
            while not data.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([rfd], [], [], left)[0]:
                    popen.kill()
                    raise HarnessError(f"{what} did not come up within {BOOT_TIMEOUT}s")
                chunk = os.read(rfd, 4096)
                if not chunk:
                    break
                data += chunk
        finally:
            os.close(rfd)
        try:
            reply = json.loads(data)
        except ValueError:
            reply = {"error": f"no reply (unshare exited {popen.wait()})"}
        if "error" in reply:
            console = self._path("servers", what) if what != "hub" else self.dir
            console = os.path.join(console, f"{'hub' if what == 'hub' else 'server'}-console.log")
            try:
                with open(console, errors="replace") as f:
                    tail = f.read()[-2000:].strip()
            except OSError:
                tail = ""
            raise HarnessError(f"{what} failed to come up: {reply['error']}"
                               + (f"\n{tail}" if tail else ""))
        return {"pid": reply["pid"], "unshare": popen.pid,
                "started": {k: _started(v) for k, v in
                            (("pid", reply["pid"]), ("unshare", popen.pid))}}

    def _forget(self, server):
        self.pids.pop(server, None)
        i = self.servers.index(server)
        # The hub ends of its links go with its network namespace, but not at once.
        self._ip_batch(self._hub_pid(), [f"link del h{i}n{j}" for j in range(len(self.networks))],
                       check=False)
        self._save()

    def _link(self, server):
        i, pid = self.servers.index(server), self.pid(server)
        hub, inside = [], []
        for j, net in enumerate(self.networks):
            # A fixed link address per server and network, as a real NIC has: peers'
            # ARP caches stay right across a kill and boot.
            mac = f"02:00:c6:12:{j + 1:02x}:{i + 1:02x}"
            hub += [f"link add h{i}n{j} type veth peer name {net} address {mac} netns {pid}",
                    f"link set h{i}n{j} master br{j} up"]
            inside += [f"addr add {self.address(server, net)}/24 dev {net}",
                       f"link set {net} up"]
        self._ip_batch(self._hub_pid(), hub)
        self._ip_batch(pid, inside)

    def _ip_batch(self, pid, commands, check=True):
        if commands:
            force = [] if check else ["-force"]
            r = self._run(["nsenter", "-t", str(pid), "-n", "ip", *force, "-batch", "-"],
                          input="\n".join(commands) + "\n", check=False)
            if check and r.returncode != 0:
                raise HarnessError(f"ip failed: {r.stderr.strip()}")

    def _kill_process(self, p):
        # Only PID 1: its PID namespace ends with it, then unshare collects it and exits.
        # A recorded PID counts only while it still runs our program for this cluster
        # (PIDs are reused).
        def ours(pid):
            return self.dir in _cmdline(pid)
        if ours(p["pid"]):
            fuse = _own_fuse_connections(p)
            try:
                os.kill(p["pid"], signal.SIGKILL)
            except ProcessLookupError:
                pass
            # The server's FUSE daemons die with it and will never answer again; a request
            # still open on one of their connections would hold its caller for good. That
            # happens when a daemon is the last process of a mount namespace holding a file
            # system over its own files (ext4 on a loop device over an NMP file): the
            # daemon's exit unmounts that file system, whose last writes go to the daemon,
            # before its own end closes the connection. Aborting ends such requests at once.
            _abort_fuse(fuse)
        popen = next((c for c in self._children if c.pid == p["unshare"]), None)
        try:
            if popen:
                popen.wait(GONE_TIMEOUT)
            else:
                wait_for(lambda: _ended(p, "unshare"), GONE_TIMEOUT)
        except (subprocess.TimeoutExpired, TimeoutError):
            if ours(p["unshare"]):
                os.kill(p["unshare"], signal.SIGKILL)

    def nsenter(self, server):
        """The argv prefix that runs a command inside the server (nsenter)."""
        return ["nsenter", "-t", str(self.pid(server)), "-m", "-u", "-i", "-n", "-p", "--"]

    @staticmethod
    def _argv(cmd):
        if isinstance(cmd, str):
            return ["/bin/sh", "-c", cmd]
        return [str(a) for a in cmd]

    def _child_opts(self):
        return {} if self.persistent else {"preexec_fn": _die_with_parent}

    @staticmethod
    def _run(argv, input=None, check=True):
        r = subprocess.run(argv, input=input, capture_output=True, text=True, timeout=60,
                           stdin=None if input is not None else subprocess.DEVNULL)
        if check and r.returncode != 0:
            raise HarnessError(f"{' '.join(argv)}: {r.stderr.strip()}")
        return r

    def _save(self):
        st = {"servers": self.servers, "networks": self.networks, "stage": self.stage,
              "persistent": self.persistent, "owner": os.getpid(),
              "owner_started": _started(os.getpid()), "hub": self.hub,
              "pids": self.pids, "jobs": self._job_count}
        tmp = self._path("state.json.new")
        with open(tmp, "w") as f:
            json.dump(st, f)
        os.replace(tmp, self._path("state.json"))


def _trees_below_tmp():
    """Source and build trees that a server's private /tmp would hide."""
    # The checkout: tests/harness/mox_harness/ lies three levels below it.
    trees = [os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))]
    trees += [os.environ[v] for v in ("MOX_SOURCE_DIR", "MOX_BUILD_DIR") if os.environ.get(v)]
    trees = sorted({os.path.realpath(t) for t in trees if os.path.isdir(t)})
    keep = []
    for t in trees:
        if t.startswith("/tmp/") and not any(t.startswith(k + "/") for k in keep):
            keep.append(t)
    return keep


def _started(pid):
    """When the process began (clock ticks after boot), or None once it is gone: with the
    PID it names one process, a later one that reuses the PID is another."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (OSError, ValueError, IndexError):
        return None


def _ended(p, key):
    """Whether the process recorded as p[key] has ended. PIDs wrap quickly on a busy host
    (pid_max is often 32768), so a PID alive again under another start time is a stranger
    that must not keep a teardown waiting, nor be taken for a running server."""
    pid = p[key]
    if _gone(pid):
        return True
    started = p.get("started", {}).get(key)
    return started is not None and _started(pid) != started


def _pid_ns(pid):
    """The PID namespace a process lives in ("pid:[N]"), or None once it cannot be read."""
    try:
        return os.readlink(f"/proc/{pid}/ns/pid")
    except OSError:
        return None


def _ns_members(namespaces):
    """PIDs of the processes living in any of the PID namespaces."""
    members = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and _pid_ns(entry) in namespaces:
            members.append(int(entry))
    return sorted(members)


def _fuse_devices(mountinfo):
    """The device numbers ("0:N") of the FUSE file systems in a mountinfo file."""
    found = set()
    try:
        with open(mountinfo) as f:
            for line in f:
                fields = line.split(" - ", 1)
                if len(fields) == 2 and fields[1].split(" ", 1)[0].split(".")[0] in (
                        "fuse", "fuseblk"):
                    found.add(fields[0].split(" ")[2])
    except OSError:
        pass
    return found


def _own_fuse_connections(p):
    """The FUSE connections (their numbers below /sys/fs/fuse/connections) mounted inside
    the running server p, in any mount namespace of its processes, leaving out those the
    harness's own namespace sees: a server starts with a copy of the host's mounts, whose
    FUSE file systems are someone else's."""
    # The namespace as PID 1 lives in it now: a number recorded earlier may name another
    # run's namespace once this one has ended.
    namespace = _pid_ns(p["pid"])
    members = _ns_members({namespace}) if namespace else []
    seen = set()
    for pid in members:
        seen |= _fuse_devices(f"/proc/{pid}/mountinfo")
    seen -= _fuse_devices("/proc/self/mountinfo")
    return sorted(dev.split(":")[1] for dev in seen if dev.startswith("0:"))


def _abort_fuse(connections):
    """Aborts the FUSE connections: each request still open on one fails at once. The
    control file system is mounted in a mount namespace of the command's own, so the host
    is left as it was whether or not it has one."""
    if connections:
        Cluster._run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                      "mount -t fusectl fusectl /sys/fs/fuse/connections || exit 1\n"
                      'for n; do echo 1 > "/sys/fs/fuse/connections/$n/abort"; done 2>/dev/null\n'
                      "exit 0", "sh", *connections], check=False)


def _stragglers(pids):
    """What is left of processes that did not end, for the message of a teardown: the
    processes of their PID namespaces and their children (an ending PID 1 may no longer
    show its namespace), each with its state, what it waits in, its parent and command."""
    namespaces = {_pid_ns(pid) for pid in pids} - {None, _pid_ns("self")}
    lines = []
    for pid in sorted(int(e) for e in os.listdir("/proc") if e.isdigit()):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) not in pids and _pid_ns(pid) not in namespaces:
                continue
            with open(f"/proc/{pid}/wchan") as f:
                wchan = f.read().strip()
        except (OSError, IndexError, ValueError):
            continue
        line = f"  {pid} {fields[0]} wchan={wchan} ppid={fields[1]} {_cmdline(pid)!r}"
        try:
            with open(f"/proc/{pid}/stack") as f:
                line += "\n    " + "\n    ".join(f.read().split("\n")[:8])
        except OSError:
            pass
        lines.append(line)
    return ("\nleft in their PID namespaces:\n" + "\n".join(lines)) if lines else ""


def _owner_gone(st):
    pid = st.get("owner", 0)
    if _gone(pid):
        return True
    started = st.get("owner_started")
    return started is not None and _started(pid) != started


def _overlay_tree(stage, sdir, tree):
    """Mounts the server's install tree as the staged tree under a writable layer of its
    own (sdir/upper): a copy per server would write the whole tree, some 500 MB, for every
    server of every test. False where overlays cannot be mounted (or MOX_HARNESS_TREE=copy);
    the caller then copies."""
    if os.environ.get("MOX_HARNESS_TREE") == "copy":
        return False
    upper, work = os.path.join(sdir, "upper"), os.path.join(sdir, "overlay-work")
    for d in (upper, work, tree):
        os.makedirs(d)
    options = f"lowerdir={stage},upperdir={upper},workdir={work}"
    if Cluster._run(["mount", "-t", "overlay", "overlay", "-o", options, tree],
                    check=False).returncode == 0:
        return True
    for d in (tree, work, upper):
        os.rmdir(d)
    return False


def _unmount_below(directory):
    """Unmounts what is mounted at or below the directory (the servers' trees), deepest
    first; a mount still busy is detached, so removing the directory never reaches below
    it into the staged tree."""
    prefix = os.path.realpath(directory) + "/"
    points = []
    try:
        with open("/proc/self/mountinfo") as f:
            for line in f:
                point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)),
                               line.split(" ")[4])
                if (point + "/").startswith(prefix):
                    points.append(point)
    except OSError:
        return
    for point in sorted(set(points), key=len, reverse=True):
        if Cluster._run(["umount", point], check=False).returncode != 0:
            Cluster._run(["umount", "-l", point], check=False)


def _sweep_stale():
    """Removes the clusters of this run's directory left by test processes that died
    without tearing down. Two processes coming up at once may find the same one: whoever
    takes the lock on its directory sweeps it, the other passes it by."""
    try:
        names = os.listdir(BASE)
    except FileNotFoundError:
        return
    for name in names:
        cdir = os.path.join(BASE, name)
        state = os.path.join(cdir, "state.json")
        try:
            with open(state) as f:
                st = json.load(f)
        except (OSError, ValueError):
            continue
        if st.get("persistent") or not _owner_gone(st):
            continue
        try:
            fd = os.open(cdir, os.O_RDONLY | os.O_DIRECTORY)
        except OSError:
            continue  # swept meanwhile
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            if os.path.exists(state):  # not swept by the lock's previous holder
                Cluster.load(name).down()
        except (HarnessError, OSError):
            pass
        finally:
            os.close(fd)
