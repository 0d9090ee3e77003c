"""The fault plans of the scenarios, without a cluster: a seed gives one sequence on every
run, and the sequence keeps one server healthy, repairs only what it broke and boots a
server with a daemon kill only while it is down."""

from plan import make_plan

SERVERS, NETS = ["s1", "s2", "s3"], ["ic1", "ic2"]
ARGS = (SERVERS, NETS, ["r1a", "r1b", "r2", "r3"], ["g1", "g2", "g3"], ["g1", "g3"])


def test_a_seed_is_one_sequence_that_keeps_a_server_healthy():
    for seed in range(1, 200):
        plan = make_plan(seed, 40, *ARGS)
        assert plan == make_plan(seed, 40, *ARGS)
        assert sum(st.kind != "repair" for st in plan) == 40
        down, cut, stopped, groups = set(), set(), set(), set()
        for st in plan:
            a = st.args
            if st.kind == "repair":
                what, s = a[0], a[1]
                if what == "boot":
                    assert s in down, (seed, st)
                    down.discard(s)
                    cut = {x for x in cut if x[0] != s}
                    stopped.discard(s)
                elif what == "restore":
                    assert (s, a[2]) in cut, (seed, st)
                    cut.discard((s, a[2]))
                elif what == "cluster start":
                    assert s in stopped and s not in down, (seed, st)
                    stopped.discard(s)
                continue
            s = a[0]
            if st.kind == "daemon kill in boot wait":
                assert s in down, (seed, st)
                down.discard(s)
                cut = {x for x in cut if x[0] != s}
                stopped.discard(s)
            else:
                assert s not in down, (seed, st)
            if st.kind == "server kill":
                down.add(s)
            elif st.kind == "link cut":
                cut.add((s, a[1]))
            elif st.kind == "partition":
                cut.update((s, n) for n in NETS)
            elif st.kind == "cluster stop":
                stopped.add(s)
            elif st.kind == "group stop":
                assert a[1] not in groups, (seed, st)
                groups.add(a[1])
            elif st.kind == "group start":
                assert a[1] in groups, (seed, st)
                groups.discard(a[1])
            healthy = [x for x in SERVERS if x not in down and x not in stopped
                       and not any(c[0] == x for c in cut)]
            assert healthy, (seed, st)


def test_a_mirror_seed_is_one_sequence_of_the_kinds_asked():
    from mdplan import KINDS, make_plan as make_md_plan
    ci = ("kill", "cut all")
    for seed in range(1, 200):
        plan = make_md_plan(seed, 8, ci)
        assert plan == make_md_plan(seed, 8, ci) and len(plan) == 8
        assert {f.kind for f in plan} <= set(ci), (seed, plan)
        assert all(1 <= f.moment <= 4 and 2 <= f.hold <= 6 for f in plan), (seed, plan)
    drawn = [f for seed in range(1, 50) for f in make_md_plan(seed, 8, KINDS)]
    assert {f.kind for f in drawn} == set(KINDS)
    assert all(f.hold > 30 for f in drawn if f.kind == "mirror cut")
    # CI's run: every kind once, in the order asked, whatever the seed draws.
    order = ("kill", "cut all", "mirror cut", "partition", "agent kill")
    for seed in (5, 6):
        plan = make_md_plan(seed, 3, order, each=True)
        assert tuple(f.kind for f in plan) == order, (seed, plan)
        assert plan == make_md_plan(seed, 3, order, each=True)
