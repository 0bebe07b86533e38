#!/usr/bin/python3
"""Figures, not a test: the settings window's first show after a hidden start, from the
second start's ask to the window's first draw (the test build's draw times), for one or more
builds taken in turn, round after round, so that the machine's load falls on each alike.

Each round of each build: a fresh user, a hidden start, a rest (10 s unless told), a second start that
shows the settings window, the draw time read, the program ended.

Run under `xvfb-run -a -s "-screen 0 1280x800x24 -noreset" dbus-run-session`:
    measure_first_show.py --program build/release/app/mirevo-desktop [--program other/app/mirevo-desktop]
                          [--rounds 8] [--rest 10]
Needs builds with -DMIREVO_TEST_AUTOMATION=ON (test ports on loopback, the draw times).
"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import desktop_e2e as e2e  # noqa: E402
from measure_rest import draw_times  # noqa: E402


def one_show(program_path, rest):
    """The first draw in ms of the settings window shown `rest` seconds after a hidden start,
    or None when no draw was reported."""
    import engine_e2e  # noqa: E402 (needs the display, which this script runs under)
    e2e.ARGS = argparse.Namespace(program=program_path, phone="")
    profile = e2e.Profile()
    profile.env["MIREVO_TEST_DRAW_TIMES"] = "1"
    watcher = engine_e2e.Watcher(profile)
    try:
        program = profile.start("--hidden")
        assert watcher.wait_menu(), profile.output(program)
        time.sleep(rest)
        second = profile.start()
        second.wait(15)
        drawn = e2e.wait_for(lambda: draw_times(profile, program, "main"), 15)
        program.terminate()
        program.wait(30)
        return drawn[0] if drawn else None
    finally:
        watcher.close()
        profile.close()


def summary(values):
    got = [v for v in values if v is not None]
    if not got:
        return "no draw reported"
    lost = len(values) - len(got)
    return "median %.0f ms, range %.0f-%.0f ms over %d rounds%s" % (
        statistics.median(got), min(got), max(got), len(got), "; %d without a draw" % lost if lost else "")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", action="append", required=True, help="a build's mirevo-desktop; repeatable")
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--rest", type=float, default=10, help="seconds between the hidden start and the show")
    args = parser.parse_args()
    programs = [os.path.abspath(p) for p in args.program]
    print("settings first show after a hidden start: %d rounds, %d cores; load %s"
          % (args.rounds, os.cpu_count(), open("/proc/loadavg").read().strip()))
    figures = {p: [] for p in programs}
    for round_number in range(1, args.rounds + 1):
        shown = []
        for program in programs:
            figure = one_show(program, args.rest)
            figures[program].append(figure)
            shown.append("%.0f ms" % figure if figure is not None else "no draw")
        print("  round %d: %s  [load %s]" % (round_number, ", ".join(shown),
                                            " ".join(open("/proc/loadavg").read().split()[:3])), flush=True)
    for program in programs:
        print("  %s: %s" % (program, summary(figures[program])))
    print("  load at the end %s" % open("/proc/loadavg").read().strip())


if __name__ == "__main__":
    main()
