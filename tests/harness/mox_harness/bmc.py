"""A server's BMC played by an IPMI simulator (ipmi_sim) in the hub, so that it outlives
the server and answers on a network of the cluster. ipmitool inside a server drives it
over the LAN (IPMI 1.5: the "lan" interface). A chassis power or reset command is held
until the test has carried it out on the server (kill, boot) and called done(): the
tool, and so whoever forced the stop, returns only once the server is really down.
start_recording_bmc's simulator carries every command out at once and only writes it down."""

import os
import time

from .cluster import HarnessError

USER = "admin"

CHASSIS = """#!/bin/sh
# ipmi_sim's chassis control: "get" answers every parameter 0; "set" is held until the
# test removes the request file (10 s at most), or fails at once while the refuse file is
# there.
dir={dir}
case "$2" in
get) shift 2; for p in "$@"; do echo "$p:0"; done ;;
set)
    [ -e "$dir/refuse" ] && exit 1
    req=$dir/requests/$(date +%s%N)-$$
    shift 2
    echo "$*" > "$req.new" && mv "$req.new" "$req"
    i=0
    while [ -e "$req" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    ;;
esac
exit 0
"""

LAN_CONF = """name "bmc-{name}"
set_working_mc 0x20
  startlan 1
    addr {address} 623
    priv_limit admin
    allowed_auths_callback none md2 md5 straight
    allowed_auths_user none md2 md5 straight
    allowed_auths_operator none md2 md5 straight
    allowed_auths_admin none md2 md5 straight
    guid a123456789abcdefa123456789abcdef
  endlan
  chassis_control "{dir}/chassis 0x20"
  user 2 true "{user}" "{password}" admin 10 none md2 md5 straight
"""

EMU = ("mc_setbmc 0x20\n"
       "mc_add 0x20 0 no-device-sdrs 0x23 9 8 0x9f 0x1291 0xf02 persist_sdr\n"
       "mc_enable 0x20\n")

RECORDING_CHASSIS = """#!/bin/sh
# ipmi_sim's chassis control: every call's words go to chassis.log; "get" answers every
# parameter 0, "set" succeeds at once.
echo "$*" >> {dir}/chassis.log
case "$2" in get) shift 2; for p in "$@"; do echo "$p:0"; done;; esac
exit 0
"""


def _start_ipmi_sim(c, sim_dir, name, address, password, chassis):
    """ipmi_sim in the hub answering at `address` for the user USER with `password`, its
    chassis control the script `chassis` (formatted with the directory); its job."""
    if not os.path.exists("/usr/bin/ipmi_sim"):
        raise HarnessError("no /usr/bin/ipmi_sim: scripts/setup installs openipmi")
    os.makedirs(os.path.join(sim_dir, "state"), exist_ok=True)
    with open(os.path.join(sim_dir, "chassis"), "w") as f:
        f.write(chassis.format(dir=sim_dir))
    os.chmod(os.path.join(sim_dir, "chassis"), 0o755)
    with open(os.path.join(sim_dir, "lan.conf"), "w") as f:
        f.write(LAN_CONF.format(name=name, address=address, dir=sim_dir, user=USER,
                                password=password))
    with open(os.path.join(sim_dir, "cmds.emu"), "w") as f:
        f.write(EMU)
    return c.hub_start(["/usr/bin/ipmi_sim", "-c", f"{sim_dir}/lan.conf", "-f",
                        f"{sim_dir}/cmds.emu", "-s", f"{sim_dir}/state", "-n"],
                       name=f"bmc-{name}")


def start_recording_bmc(c, name, address, password):
    """A BMC at `address` (one of the hub's) that carries out every chassis command at once:
    the path of chassis.log, a line of words per command ("0x20 set reset 1"), which exists
    once the first command has come."""
    sim_dir = os.path.join(c.dir, f"bmc-{name}")
    _start_ipmi_sim(c, sim_dir, name, address, password, RECORDING_CHASSIS)
    return os.path.join(sim_dir, "chassis.log")


class SimulatedBmc:
    def __init__(self, c, server, network, host, password):
        self.server, self.password = server, password
        self.dir = os.path.join(c.dir, f"bmc-{server}")
        os.makedirs(os.path.join(self.dir, "requests"), exist_ok=True)
        self.address = c.hub_address(network, host)
        self.job = _start_ipmi_sim(c, self.dir, server, self.address, password, CHASSIS)
        self.user = USER

    def requests(self):
        """Held chassis commands, oldest first: (request id, words such as "reset 1" or
        "power 0", ns when it came)."""
        d = os.path.join(self.dir, "requests")
        out = []
        for name in sorted(os.listdir(d)):
            if name.endswith(".new"):
                continue
            try:
                with open(os.path.join(d, name)) as f:
                    words = f.read().strip()
            except FileNotFoundError:
                continue
            out.append((name, words, int(name.split("-")[0])))
        return out

    def done(self, request):
        """Lets the held command's tool return."""
        try:
            os.unlink(os.path.join(self.dir, "requests", request))
        except FileNotFoundError:
            pass

    def refuse(self, on=True):
        """While on, every chassis command fails: the forced stop of the server fails."""
        path = os.path.join(self.dir, "refuse")
        if on:
            open(path, "w").close()
        elif os.path.exists(path):
            os.unlink(path)

    def wait_listening(self, c, server, timeout=20):
        """Until ipmitool from the server gets an answer."""
        deadline = time.monotonic() + timeout
        argv = ["ipmitool", "-I", "lan", "-H", self.address, "-U", self.user, "-P",
                self.password, "chassis", "power", "status"]
        while True:
            r = c.exec(server, argv, timeout=30)
            if r.returncode == 0:
                return
            if time.monotonic() > deadline:
                raise HarnessError(f"BMC of {self.server} at {self.address} does not answer: "
                                   f"{r.stdout.strip()} {r.stderr.strip() if r.stderr else ''}")
            time.sleep(0.5)
