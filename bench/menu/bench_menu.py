#!/usr/bin/env python3
"""Start-up of the setup menu under wine64: the time from `wine menu.exe` to its mapped
window (xdotool search --sync) for a 16-item layout-2 page, against the bare window
program of this folder started the same way, alternating in one run, in one fresh prefix.

    bench/menu/bench_menu.py [BUILD_DIR] [--runs N]

BUILD_DIR is the menu-w64 build (default build/menu-w64). Prints the median and range of
each, and how much of the menu's time is left once the bare program's is taken off."""
import argparse
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "setup" / "menu" / "win" / "test"))
from menu_wine import CAPTION, WAIT, World, wait_for  # noqa: E402


def page():
    lines = ["[topmenu.en]", "menu=menu2bench", "[menu2bench]", "title=Setup",
             "memo=Sixteen items", "memotext1=one", "memotext2=two"]
    for i in range(1, 17):
        second = f",uninst{i}.exe" if i % 2 == 0 else ""
        lines.append(f"item{i}=Component number {i},inst{i}.exe{second}")
    lines += ["[information]", "copyright=Copyright"]
    return "\r\n".join(lines) + "\r\n"


def start_to_window(world, program, caption, poll):
    """Seconds from the start to the mapped window: found by `search --sync`, which looks
    twice a second, or (poll) by a search every 10 ms."""
    t0 = time.monotonic()
    process = world.start(program)
    if poll:
        while not (found := world.windows(caption)):
            if time.monotonic() - t0 > WAIT:
                raise RuntimeError(f"no window of {program}")
            time.sleep(0.01)
        window = found.pop()
    else:
        out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                              f"^{caption}$"], env=world.env, capture_output=True, text=True,
                             timeout=WAIT)
        window = out.stdout.split()[0]
    elapsed = time.monotonic() - t0
    world.key(window, "Escape")
    if process.wait(timeout=WAIT) != 0:
        raise RuntimeError(f"{program} ended with {process.returncode}")
    wait_for(lambda: not world.windows(caption), f"{program}'s window to go")
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=str(ROOT / "build" / "menu-w64"))
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    build = Path(args.build)
    with tempfile.TemporaryDirectory(prefix="menu-bench-") as tmp:
        t0 = time.monotonic()
        world = World(Path(tmp), {"menu.exe": build / "bin" / "menu.exe",
                                  "bare.exe": build / "bench" / "menu_bare_window.exe"})
        boot = time.monotonic() - t0
        try:
            (world.app / "menu.ini").write_text(page())
            # One start of each first: the prefix's own first-use work is not the program's.
            start_to_window(world, "menu.exe", CAPTION, True)
            start_to_window(world, "bare.exe", "Bare Window", True)
            times = {(p, poll): [] for p in ("menu.exe", "bare.exe") for poll in (False, True)}
            for _ in range(args.runs):
                for poll in (False, True):
                    for program, caption in (("menu.exe", CAPTION), ("bare.exe", "Bare Window")):
                        times[(program, poll)].append(
                            start_to_window(world, program, caption, poll))
        finally:
            world.close()
    ms = lambda v: f"{v * 1000:.0f}"  # noqa: E731
    print(f"prefix set-up (wineboot): {boot:.1f} s")
    for poll, how in ((False, "search --sync"), (True, "search every 10 ms")):
        menu, bare = times[("menu.exe", poll)], times[("bare.exe", poll)]
        for name, values in (("menu, 16 items, layout 2", menu), ("bare window", bare)):
            print(f"{how}: {name}: median {ms(statistics.median(values))} ms "
                  f"({ms(min(values))}-{ms(max(values))}), {len(values)} runs")
        print(f"{how}: menu less bare window: "
              f"{ms(statistics.median(menu) - statistics.median(bare))} ms")


if __name__ == "__main__":
    main()
