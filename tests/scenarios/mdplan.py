"""The fault sequence of a mirror scenario run, drawn from its seed alone: one fault after
another, each hitting the server md1 is active on, each starting from GREEN/GREEN with
the writer running. The plan names the fault by what it does to that server, never by
the server, so one seed is one sequence whatever the cluster did before."""

import random
from dataclasses import dataclass

# What each fault does to the active server A:
#   kill              kill -9 of A; B takes g1 over; A returns (booted, cluster started)
#   cut all           every link of A cut (the router too): A loses the partition and
#                     shuts itself down; B takes g1 over; A returns with its links
#   mirror cut        the mirror link alone cut, the heartbeats up, longer than the
#                     driver's send time-out (36-40 s); restored
#   agent kill        kill -9 of A's moxmdagent; its keeper restarts it
#   partition         the interconnects of A cut, both still reach the router (no forced
#                     stop): both may run g1; the links return
#   partition forced  the same with forced stop: B resets A through its BMC first; A
#                     returns
KINDS = ("kill", "cut all", "mirror cut", "agent kill", "partition", "partition forced")
# Of those, the faults after which B must be running g1 with every acknowledged record.
FAILOVERS = ("kill", "cut all", "partition forced")


@dataclass(frozen=True)
class Fault:
    kind: str
    moment: float  # seconds the writer runs on A before the fault
    hold: float  # seconds the fault lasts (after the failover, if any) before its repair

    def text(self):
        return f"{self.kind} after {self.moment:.1f} s, held {self.hold:.1f} s"


def make_plan(seed, faults, kinds, each=False):
    """`faults` faults of the given kinds, at moments of 1-4 s, each held 2-6 s (a cut of
    the mirror link 34 s longer). With `each`, every kind once in the order given instead
    (`faults` is not used): a draw cannot promise that a short run meets every kind, and
    the run that guards the mirror must."""
    rng = random.Random(seed)
    steps = []
    for i in range(len(kinds) if each else faults):
        kind, moment, hold = rng.random(), rng.uniform(1, 4), rng.uniform(2, 6)
        kind = kinds[i] if each else kinds[min(int(kind * len(kinds)), len(kinds) - 1)]
        if kind == "mirror cut":  # outlasting the driver's send time-out (30 s)
            hold += 34
        steps.append(Fault(kind, moment, hold))
    return steps
