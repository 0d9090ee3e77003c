"""The fault sequence of a scenario run, drawn from its seed alone.

A plan is made before the cluster starts: every step is a repair of an earlier fault or a
fault, with its targets named (servers, links, daemons, resources, groups) and the moment
after it. The draws see only the plan's own account of what it has done so far (which
servers it took down, which links it cut, ...), never the cluster, so one seed with the
same number of faults and servers is one sequence on every run. At run time a step that
no longer fits (its server halted by itself meanwhile, say) is passed over and not counted.
"""

import random
from dataclasses import dataclass, field

DAEMONS = ("moxpm", "moxrc", "moxnm", "moxrm", "moxevent", "moxtrnsv", "moxlanhb")
# Killed inside a boot wait: the heartbeat process, the node manager and the control daemon
# (the process manager restarts the last two by their slots' recovery).
BOOT_WAIT_DAEMONS = ("moxlanhb", "moxnm", "moxrc")
OPS = ("active", "deactive")
# What a "packet loss" draw does to the link: drops a share of the frames, or holds every
# frame some milliseconds each way (drawn from the same slot, so adding the delays changed
# which of these a seed's step takes, never the sequence of its steps).
LINK_FAULTS = (("loss", 10), ("loss", 30), ("loss", 50), ("delay", 200), ("delay", 1500))


@dataclass(frozen=True)
class Step:
    kind: str  # a fault kind of FAULTS, or "repair"
    args: tuple  # the fault's targets; for a repair, what it undoes (kind, *targets)
    gap: float  # seconds to wait after the step

    def text(self):
        return f"{self.kind} {' '.join(map(str, self.args))} (then {self.gap:.1f} s)"


@dataclass
class Account:
    """What the plan has done so far, as far as the plan knows."""
    down: set = field(default_factory=set)
    cut: set = field(default_factory=set)
    lossy: set = field(default_factory=set)
    files: set = field(default_factory=set)
    stopped_cluster: set = field(default_factory=set)
    stopped_groups: set = field(default_factory=set)

    def healthy(self, s, nets):
        return (s not in self.down and s not in self.stopped_cluster
                and not any((s, n) in self.cut for n in nets))

    def outstanding(self):
        """Repairs of what is still broken, in one fixed order."""
        out = [("boot", s) for s in sorted(self.down)]
        out += [("restore", s, n) for s, n in sorted(self.cut)]
        out += [("clear loss", s, n) for s, n in sorted(self.lossy)]
        out += [("remove", s, f) for s, f in sorted(self.files)]
        out += [("cluster start", s) for s in sorted(self.stopped_cluster - self.down)]
        return out


# (kind, weight); the weights of the drawn runs. A kind without a target in the plan's
# account is replaced by the next one in this order that has one.
FAULTS = (
    ("server kill", 3), ("link cut", 3), ("partition", 2), ("packet loss", 2),
    ("daemon kill", 3), ("daemon kill in boot wait", 2), ("script fails", 2),
    ("script hangs", 1), ("monitor fails", 2), ("group move", 2), ("group stop", 1),
    ("group start", 1), ("cluster stop", 1),
)


def make_plan(seed, faults, servers, nets, resources, groups, watched):
    """`faults` fault steps and the repairs drawn between them. `resources` are the
    test-type resources, `groups` the group names, `watched` the groups with a monitor."""
    rng = random.Random(seed)
    acc = Account()
    steps, injected = [], 0
    total = sum(w for _, w in FAULTS)
    while injected < faults:
        repair, kind, gap = rng.random(), rng.random(), rng.uniform(1, 4)
        p = [rng.random() for _ in range(3)]
        fixes = acc.outstanding()
        if fixes and repair < 0.4:
            fix = pick(fixes, p[0])
            undo(acc, fix)
            steps.append(Step("repair", fix, gap))
            continue
        at, i = kind * total, 0
        while at >= FAULTS[i][1]:
            at -= FAULTS[i][1]
            i += 1
        world = World(acc, servers, nets, resources, groups, watched)
        for name, _ in FAULTS[i:] + FAULTS[:i]:
            args = world.choose(name, p)
            if args is not None:
                world.apply(name, args)
                steps.append(step_of(name, args, gap))
                injected += 1
                break
        else:
            break  # nothing at all can be done: a plan of fewer faults
    return steps


def redraw(seed, number, acc, servers, nets, resources, groups, watched, fits, tries=8):
    """A fault in place of planned step `number` that did not fit the cluster: drawn from
    the seed and the step's number over `acc`, the cluster's state as it is now, until
    `fits(step)`; None when no draw fits. The same cluster state gives the same draw."""
    rng = random.Random(f"{seed}/{number}")
    total = sum(w for _, w in FAULTS)
    world = World(acc, servers, nets, resources, groups, watched)
    for _ in range(tries):
        kind, gap = rng.random(), rng.uniform(1, 4)
        p = [rng.random() for _ in range(3)]
        at, i = kind * total, 0
        while at >= FAULTS[i][1]:
            at -= FAULTS[i][1]
            i += 1
        for name, _ in FAULTS[i:] + FAULTS[:i]:
            args = world.choose(name, p)
            if args is not None and fits(step_of(name, args, gap)):
                return step_of(name, args, gap)
    return None


def step_of(name, args, gap):
    """The step of a draw: a "packet loss" draw of a delay is a "packet delay" step."""
    if name == "packet loss":
        what, value = args[2]
        return Step("packet loss" if what == "loss" else "packet delay", args[:2] + (value,), gap)
    return Step(name, args, gap)


class World:
    """The targets the plan's account offers for each kind of fault, and its changes."""

    def __init__(self, acc, servers, nets, resources, groups, watched):
        self.acc, self.nets, self.resources, self.groups = acc, nets, resources, groups
        up = [s for s in servers if s not in acc.down]
        can_lose = [s for s in up if any(acc.healthy(o, nets) for o in servers if o != s)]
        self.running = [s for s in up if s not in acc.stopped_cluster]
        self.movable = [g for g in groups if g not in acc.stopped_groups]
        self.targets = {
            "server kill": can_lose,
            "link cut": [(s, n) for s in can_lose for n in nets if (s, n) not in acc.cut],
            "partition": [s for s in can_lose if not any((s, n) in acc.cut for n in nets)],
            "packet loss": [(s, n) for s in up for n in nets if (s, n) not in acc.lossy],
            "daemon kill": self.running,
            "daemon kill in boot wait": sorted(acc.down),
            "script fails": up,
            "script hangs": up,
            "monitor fails": [(s, g) for s in up for g in watched],
            "group move": self.running,
            "group stop": self.running if self.movable else [],
            "group start": self.running if acc.stopped_groups else [],
            "cluster stop": [s for s in self.running
                             if any(acc.healthy(o, nets) for o in servers if o != s)],
        }

    def choose(self, kind, p):
        """The fault's targets from the step's draws, or None without a target."""
        cands = self.targets[kind]
        if not cands:
            return None
        first = pick(cands, p[0])
        args = first if isinstance(first, tuple) else (first,)
        extra = {
            "packet loss": lambda: (pick(LINK_FAULTS, p[1]),),
            "daemon kill": lambda: (pick(DAEMONS, p[1]),),
            "daemon kill in boot wait": lambda: (pick(BOOT_WAIT_DAEMONS, p[1]),),
            "script fails": lambda: (pick(OPS, p[1]), pick(self.resources, p[2])),
            "script hangs": lambda: (pick(OPS, p[1]), pick(self.resources, p[2])),
            "group move": lambda: (pick(self.groups, p[1]), pick(self.running, p[2])),
            "group stop": lambda: (pick(self.movable, p[1]),),
            "group start": lambda: (pick(sorted(self.acc.stopped_groups), p[1]),),
        }.get(kind)
        return args + extra() if extra else args

    def apply(self, kind, args):
        acc, s = self.acc, args[0]
        if kind == "server kill":
            acc.down.add(s)
        elif kind == "link cut":
            acc.cut.add((s, args[1]))
        elif kind == "partition":
            acc.cut.update((s, n) for n in self.nets)
        elif kind == "packet loss":
            acc.lossy.add((s, args[1]))
        elif kind == "daemon kill in boot wait":
            booted(acc, s)
        elif kind in ("script fails", "script hangs"):
            how = "fail" if kind == "script fails" else "hang"
            acc.files.add((s, f"work/{how}-{args[1]}-{args[2]}"))
        elif kind == "monitor fails":
            acc.files.add((s, f"work/monfail-mon-{args[1]}"))
        elif kind == "group stop":
            acc.stopped_groups.add(args[1])
        elif kind == "group start":
            acc.stopped_groups.discard(args[1])
        elif kind == "cluster stop":
            acc.stopped_cluster.add(s)


def booted(acc, s):
    """A booted server has new links, up and without loss, and its cluster running."""
    acc.down.discard(s)
    acc.cut = {(x, n) for x, n in acc.cut if x != s}
    acc.lossy = {(x, n) for x, n in acc.lossy if x != s}
    acc.stopped_cluster.discard(s)


def undo(acc, fix):
    what, s = fix[0], fix[1]
    if what == "boot":
        booted(acc, s)
    elif what == "restore":
        acc.cut.discard((s, fix[2]))
    elif what == "clear loss":
        acc.lossy.discard((s, fix[2]))
    elif what == "remove":
        acc.files.discard((s, fix[2]))
    elif what == "cluster start":
        acc.stopped_cluster.discard(s)


def pick(items, p):
    """The item a draw p in [0, 1) stands for."""
    items = list(items)
    return items[min(int(p * len(items)), len(items) - 1)]
