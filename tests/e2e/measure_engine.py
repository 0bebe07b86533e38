#!/usr/bin/python3
"""Figures of the web engine's cost in the real program, not a test, each beside its floor from
the same run: the floor is bench/webkit_floor, one WebKitGTK view on a blank page.

  - whole tree PSS and private memory: the floor; the program 10 s after a hidden start; the
    program with the settings window shown (8 paired phones)
  - start to listening, hidden start, median of --starts
  - tray click to flyout drawn, engine not running (first show, and after the rest) and running
    (the flyout shown before, and its first show while the settings window shows)
  - idle CPU of the native process at rest
  - web-engine processes at rest: after a hidden start, and after the windows have rested

Every figure is printed with the load average and the number of web-engine processes that
other programs on the machine run (PSS shares library pages among the processes that map
them, so those lower it).

Run under `xvfb-run -a -s "-screen 0 1280x800x24 -noreset" dbus-run-session`:
    measure_engine.py --program build/release/app/mirevo-desktop --phone build/release/tests/e2e/e2e_phone
                      --floor build/release/bench/webkit_floor [--starts 10] [--idle 30] [--env NAME=VALUE ...]
Needs a build with -DMIREVO_TEST_AUTOMATION=ON (test ports on loopback, the draw times).
"""
import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import desktop_e2e as e2e  # noqa: E402
import measure_idle  # noqa: E402

ENGINE_NAMES = ("WebKitWebProces", "WebKitNetworkPr", "WebKitGPUProces")


def maps_engine_library(pid):
    """Whether the process maps the web engine's library (a program with a web view, or one of
    the engine's own processes)."""
    try:
        with open("/proc/%s/maps" % pid) as f:
            return any("libwebkit2gtk" in line for line in f)
    except OSError:
        return False


def machine_state(own=()):
    """The load average, how many web-engine processes run outside the measured trees, and how
    many other programs map the engine's library (each shares its pages, and so lowers PSS)."""
    others = programs = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in own:
            continue
        try:
            with open("/proc/%s/comm" % entry) as f:
                engine = f.read().strip() in ENGINE_NAMES
        except OSError:
            continue
        if engine:
            others += 1
        elif maps_engine_library(entry):
            programs += 1
    return "load %s, %d other web-engine processes and %d other programs with the engine on the machine" % (
        " ".join("%.1f" % x for x in os.getloadavg()), others, programs)


def tree_memory(pid):
    """(PSS, private) of the process and all its descendants, in MiB."""
    pss = private = 0.0
    for p in [pid] + measure_idle.children(pid):
        try:
            mem = measure_idle.memory(p)
        except OSError:
            continue
        pss += mem.get("Pss", 0)
        private += mem.get("Private_Clean", 0) + mem.get("Private_Dirty", 0)
    return pss, private


def tree(pid):
    return {pid, *measure_idle.children(pid)}


def floor_figures(floor, env, show_processes=False):
    """The floor's start to painted and its tree's memory; with show_processes, its processes'
    rows as measure_idle shows them."""
    began = time.monotonic()
    process = subprocess.Popen([floor, "--software"], env=env, stdout=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline().split()
        painted = float(line[2]) - began * 1000 if line[:1] == ["painted"] else None
        time.sleep(3)
        if show_processes:
            measure_idle.show("  the floor's processes:", measure_idle.sample(process.pid, 0.5))
        pss, private = tree_memory(process.pid)
        return painted, float(line[1]) if line[:1] == ["painted"] else None, pss, private, machine_state(tree(process.pid))
    finally:
        process.terminate()
        process.wait(10)
        process.stdout.close()


def start_to_listening(profile, starts):
    times = []
    for _ in range(starts):
        began = time.monotonic()
        program = profile.start("--hidden")
        e2e.wait_for(lambda: e2e.listening(profile.tcp) or program.poll() is not None, 20, step=0.001)
        times.append((time.monotonic() - began) * 1000)
        program.send_signal(signal.SIGTERM)
        program.wait(20)
        e2e.wait_for(lambda: not e2e.listening(profile.tcp), 5)
    return times


def drawn_times(profile, program, count):
    """The program's own "drawn flyout <ms>" lines, the newest `count`."""
    found = re.findall(r"^mirevo: drawn flyout ([0-9.]+)$", profile.output(program), re.M)
    return [float(x) for x in found[-count:]] if len(found) >= count else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--phone", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--starts", type=int, default=10)
    parser.add_argument("--idle", type=float, default=30, help="seconds of the idle CPU sample")
    parser.add_argument("--rest", type=float, default=3, help="the engine's rest time in this run, seconds")
    parser.add_argument("--env", action="append", default=[], help="NAME=VALUE for the program and the floor")
    args = parser.parse_args()
    e2e.ARGS = argparse.Namespace(program=os.path.abspath(args.program), phone=os.path.abspath(args.phone))
    extra = dict(item.split("=", 1) for item in args.env)
    print("engine figures%s; %d cores" % (" with " + " ".join(args.env) if args.env else "", os.cpu_count()))

    profile = e2e.Profile()
    profile.env.update(extra)
    profile.env["MIREVO_TEST_DRAW_TIMES"] = "1"
    profile.env["MIREVO_TEST_ENGINE_IDLE_SECONDS"] = str(args.rest)
    floor_env = dict(profile.env)
    try:
        painted, painted_in_main, floor_pss, floor_private, state = floor_figures(args.floor, floor_env)
        print("  floor (one WebKitGTK view, blank page): start to painted %.0f ms (%.0f ms from its main);"
              " tree PSS %.1f MiB, private %.1f MiB  [%s]" % (painted, painted_in_main, floor_pss, floor_private,
                                                             state))

        times = start_to_listening(profile, args.starts)
        print("  start to listening, hidden start: median %.0f ms of %d (min %.0f, max %.0f); goal 150 ms  [%s]"
              % (statistics.median(times), len(times), min(times), max(times), machine_state()))

        watcher = None
        import engine_e2e  # noqa: E402 (needs the display, which this script runs under)
        watcher = engine_e2e.Watcher(profile)
        program = profile.start("--hidden")
        try:
            assert watcher.wait_menu(), profile.output(program)
            time.sleep(max(0.0, 10 - 1))
            pss, private = tree_memory(program.pid)
            engines = e2e.web_engine_processes(program.pid)
            print("  hidden start, 10 s: tree PSS %.1f MiB, private %.1f MiB (goal 36, at most 50); web-engine"
                  " processes %d (goal 0)  [%s]" % (pss, private, len(engines), machine_state(tree(program.pid))))
            before = measure_idle.cpu_seconds(program.pid)
            wakes = measure_idle.thread_wakes(program.pid, args.idle)
            cpu = (measure_idle.cpu_seconds(program.pid) - before) / args.idle * 100
            print("  idle CPU of the native process at rest over %.0f s: %.3f %% (goal < 0.05 %%; clock ticks of"
                  " 10 ms)  [%s]" % (args.idle, cpu, machine_state()))
            print("    threads that woke (context switches): %s" % (
                ", ".join("%s %d" % item for item in wakes) or "none"))

            def click_and_time(kind, goal):
                count = len(re.findall(r"^mirevo: drawn flyout", profile.output(program), re.M)) + 1
                assert watcher.send("activate") == "done activate"
                drawn = e2e.wait_for(lambda: drawn_times(profile, program, count), 30)
                ms = drawn[-1] if drawn else float("nan")
                print("  tray click to flyout drawn, %s: %.0f ms; goal %s  [%s]" % (kind, ms, goal, machine_state()))
                return ms

            cold_goal = "%.0f ms (1.3 x the floor's start to painted)" % (1.3 * painted)
            # The floor again, twice, just before the first click, so that the engine's libraries
            # are in the page cache for both alike: a machine that takes back page cache left
            # cold for a minute (this VM's proactive reclaim does) would otherwise have the click
            # read them from disk after the idle sample while the floor at the run's start did
            # not. The first of the two is what the floor pays after the same idle.
            cold_floor, _, _, _, state_now = floor_figures(args.floor, floor_env)
            warm_floor, _, _, _, state_now = floor_figures(args.floor, floor_env)
            print("  floor again just before the first click: start to painted %.0f ms after the idle, then %.0f ms"
                  "  [%s]" % (cold_floor, warm_floor, state_now))
            click_and_time("engine not running (first show)",
                           "%.0f ms (1.3 x the floor's start to painted just before)" % (1.3 * warm_floor))
            pss_shown, private_shown = tree_memory(program.pid)
            print("  flyout shown: tree PSS %.1f MiB, private %.1f MiB; floor %.1f MiB" % (
                pss_shown, private_shown, floor_pss))
            for _ in range(3):
                assert watcher.send("activate") == "done activate"  # hides it
                assert e2e.wait_for(lambda: not e2e.flyout_viewable(program.pid), 10)
                time.sleep(0.3)
                click_and_time("engine running", "50 ms")
            assert watcher.send("activate") == "done activate"
            assert e2e.wait_for(lambda: not e2e.web_engine_processes(program.pid), args.rest + 30)
            time.sleep(1)
            pss, private = tree_memory(program.pid)
            print("  after the rest of %.0f s: web-engine processes %d (goal 0); tree PSS %.1f MiB, private %.1f MiB"
                  % (args.rest, len(e2e.web_engine_processes(program.pid)), pss, private))
            # The released engine's heap goes back to the system a little after the release.
            time.sleep(4)
            pss, private = tree_memory(program.pid)
            print("  5 s after the release (the heap trimmed): tree PSS %.1f MiB, private %.1f MiB  [%s]"
                  % (pss, private, machine_state(tree(program.pid))))
            click_and_time("engine not running (after the rest)", cold_goal)
            # Each window's page is built at its first show: with the settings window shown
            # first, the flyout's page is built by the click, in the running engine.
            assert watcher.send("activate") == "done activate"
            assert e2e.wait_for(lambda: not e2e.web_engine_processes(program.pid), args.rest + 30)
            second = profile.start()
            second.wait(15)
            assert e2e.wait_for(lambda: e2e.main_window_viewable(program.pid), 30)
            time.sleep(3)
            click_and_time("engine running, the flyout's first show with the settings window shown", "50 ms")
            watcher.send("quit")
            program.wait(30)
        finally:
            watcher.close()
    finally:
        profile.close()


if __name__ == "__main__":
    main()
