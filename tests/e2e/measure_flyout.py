#!/usr/bin/python3
"""Figures of the flyout in the real program, not a test: the time from the tray's click (the
fake watcher's secondary activation) until the flyout is viewable at its fitted height, and
the PSS of the whole process tree (native process and WebKit's processes) while the flyout and
the settings window are shown (--hidden: the flyout only), both pages loaded.

Run under `xvfb-run -a -s "-screen 0 1280x800x24 -noreset" dbus-run-session`:
    measure_flyout.py --program build/release/app/mirevo-desktop
Needs a build with -DMIREVO_TEST_AUTOMATION=ON (test ports on loopback).
"""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import desktop_e2e as e2e  # noqa: E402
import measure_idle  # noqa: E402


def flyout_window(pid):
    for wid, name, width, height, viewable in e2e.program_windows(pid):
        if width == 330 and viewable:
            return height
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--hidden", action="store_true", help="start hidden: the settings window stays unmapped")
    args = parser.parse_args()
    e2e.ARGS = argparse.Namespace(program=os.path.abspath(args.program), phone="")
    profile = e2e.Profile()
    try:
        report = os.path.join(profile.root, "watcher.json")
        watcher = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "fake_watcher.py"), report, "15000"],
                                   env=profile.env, stdout=subprocess.PIPE, text=True)
        assert watcher.stdout.readline().strip() == "ready"
        # Without --hidden the settings window is shown as well, as after a normal start.
        program = profile.start(*(["--hidden"] if args.hidden else []))
        e2e.wait_for(lambda: os.path.exists(report + ".menu"), 30, step=0.001)
        clicked = time.monotonic()  # the watcher activates right after writing this file
        e2e.wait_for(lambda: flyout_window(program.pid), 3, step=0.001)
        shown = time.monotonic()
        # The window's default height is 260; the page's flyout_fit gives its content's. The
        # watcher quits the program 15 s after its click.
        height = e2e.wait_for(lambda: (lambda h: h if h and h != 260 else None)(flyout_window(program.pid)), 3.2,
                              step=0.001)
        fitted = time.monotonic()
        print("tray click to flyout viewable: %.0f ms; to its fitted height (%s px): %.0f ms (polled through xwininfo)"
              % ((shown - clicked) * 1000, height, (fitted - clicked) * 1000))
        shown_windows = sorted("%s %dx%d" % (name or "flyout", w, h) for _, name, w, h, viewable
                               in e2e.program_windows(program.pid) if viewable)
        measure_idle.show("flyout shown, both pages loaded (viewable: %s):" % ", ".join(shown_windows),
                          measure_idle.sample(program.pid, 0.5))
        program.wait(20)
        watcher.wait(10)
        watcher.stdout.close()
    finally:
        profile.close()


if __name__ == "__main__":
    main()
