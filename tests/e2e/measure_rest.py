#!/usr/bin/python3
"""Figures of the program at rest again after its windows, not a test, each beside the hidden
start of the same run:

  - the tree 10 s after a hidden start: PSS, private, the native process's threads; its idle
    CPU and which of its threads woke
  - the settings window's first draw (show to drawn), then its close
  - the tree 35 s after the close (the windows' process, and with it the engine, ended once
    the rest time has passed; the tree is the program and every process under it): PSS and
    private beside the hidden start's, the native process's memory by group (heap, stacks,
    each file, anonymous) beside the hidden start's, the threads it gained
  - idle CPU of the native process then, and which of its threads woke
  - tray click to flyout drawn after the release (with --floor: beside the bare view's first
    paint, just before)
  - the tree 35 s after the tenth show and close, beside the first's

Every figure is printed with the machine's load and the other programs on it that run the
engine (PSS shares library pages among the processes that map them, so those lower it).

Run under `xvfb-run -a -s "-screen 0 1280x800x24 -noreset" dbus-run-session`:
    measure_rest.py --program build/release/app/mirevo-desktop [--floor build/release/bench/webkit_floor]
                    [--rest 20] [--after 35] [--shows 10] [--idle 60]
Needs a build with -DMIREVO_TEST_AUTOMATION=ON (test ports on loopback, the draw times).
"""
import argparse
import ctypes
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import desktop_e2e as e2e  # noqa: E402
import measure_engine  # noqa: E402
import measure_idle  # noqa: E402
import memory_groups  # noqa: E402


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]


def close_window(wid):
    """What a window manager's close button sends: WM_DELETE_WINDOW."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise OSError("no X display")
    try:
        event = XEvent()
        event.client.type = 33  # ClientMessage
        event.client.window = wid
        event.client.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.client.format = 32
        event.client.l[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        x11.XSendEvent(display, wid, 0, 0, ctypes.byref(event))
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def run_time_ns(pid):
    """The run time of the process's threads (the scheduler's, in ns: finer than the clock
    ticks of /proc/<pid>/stat); a thread that has ended no longer counts."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def draw_times(profile, program, label):
    return [float(x) for x in re.findall(r"^mirevo: drawn %s ([0-9.]+)$" % label, profile.output(program), re.M)]


class Run:
    def __init__(self, args, profile, program, watcher):
        self.args, self.profile, self.program, self.watcher = args, profile, program, watcher
        self.pid = program.pid

    def keep(self, name):
        if self.args.keep:
            os.makedirs(self.args.keep, exist_ok=True)
            with open("/proc/%d/smaps" % self.pid) as f, open(os.path.join(self.args.keep, name), "w") as out:
                out.write(f.read())

    def idle(self, when):
        before, ticks = run_time_ns(self.pid), measure_idle.cpu_seconds(self.pid)
        wakes = measure_idle.thread_wakes(self.pid, self.args.idle)
        cpu = (run_time_ns(self.pid) - before) / 1e9 / self.args.idle * 100
        ticks = (measure_idle.cpu_seconds(self.pid) - ticks) / self.args.idle * 100
        print("  idle CPU of the native process %s over %.0f s: %.4f %% of its threads' run time, %.3f %% in clock"
              " ticks of 10 ms (goal < 0.02 %%)  [%s]" % (when, self.args.idle, cpu, ticks, self.state()))
        print("    threads that woke (context switches): %s" % (", ".join("%s %d" % w for w in wakes) or "none"))

    def state(self):
        return measure_engine.machine_state(measure_engine.tree(self.pid))

    def show_settings_and_close(self):
        """Shows the settings window (a second start), waits for its first draw, closes it; the
        show's first draw in ms."""
        count = len(draw_times(self.profile, self.program, "main")) + 1
        second = self.profile.start()
        second.wait(15)
        assert e2e.wait_for(lambda: e2e.main_window_viewable(self.pid), 30), e2e.program_windows(self.pid)
        drawn = e2e.wait_for(lambda: (lambda t: t if len(t) >= count else None)(
            draw_times(self.profile, self.program, "main")), 30)
        time.sleep(1)
        wid = [w[0] for w in e2e.program_windows(self.pid) if w[4] and w[2] >= 760][0]
        close_window(int(wid, 16))
        assert e2e.wait_for(lambda: not e2e.main_window_viewable(self.pid), 10), "the settings window stayed"
        return drawn[-1] if drawn else float("nan")

    def after_rest(self, closed):
        """Waits until `args.after` s after the close; the windows' process and the engine's
        must have ended by then."""
        assert e2e.wait_for(lambda: not measure_idle.children(self.pid), self.args.after + 30), \
            measure_idle.children(self.pid)
        time.sleep(max(0.0, closed + self.args.after - time.monotonic()))

    def flyout_click(self):
        count = len(draw_times(self.profile, self.program, "flyout")) + 1
        assert self.watcher.send("activate") == "done activate"
        drawn = e2e.wait_for(lambda: (lambda t: t if len(t) >= count else None)(
            draw_times(self.profile, self.program, "flyout")), 30)
        assert self.watcher.send("activate") == "done activate"  # hides it
        assert e2e.wait_for(lambda: not e2e.flyout_viewable(self.pid), 10)
        return drawn[-1] if drawn else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--floor", help="bench/webkit_floor: the flyout's click beside the bare view's first paint")
    parser.add_argument("--rest", type=float, default=20, help="the engine's rest time in this run, seconds")
    parser.add_argument("--after", type=float, default=35, help="seconds after the close to measure")
    parser.add_argument("--shows", type=int, default=10)
    parser.add_argument("--idle", type=float, default=60, help="seconds of each idle CPU sample (ticks of 10 ms)")
    parser.add_argument("--keep", help="a folder for the native process's smaps at each point measured")
    args = parser.parse_args()
    e2e.ARGS = argparse.Namespace(program=os.path.abspath(args.program), phone="")
    print("rest figures: engine rest %.0f s, measured %.0f s after the close; %d cores; %s"
          % (args.rest, args.after, os.cpu_count(), open("/proc/loadavg").read().strip()))
    profile = e2e.Profile()
    profile.env["MIREVO_TEST_DRAW_TIMES"] = "1"
    profile.env["MIREVO_TEST_ENGINE_IDLE_SECONDS"] = str(args.rest)
    import engine_e2e  # noqa: E402 (needs the display, which this script runs under)
    watcher = engine_e2e.Watcher(profile)
    try:
        program = profile.start("--hidden")
        run = Run(args, profile, program, watcher)
        assert watcher.wait_menu(), profile.output(program)
        time.sleep(10)
        hidden_pss, hidden_private = measure_engine.tree_memory(run.pid)
        hidden_groups = memory_groups.groups(run.pid)
        hidden_threads = engine_e2e.thread_names(run.pid)
        run.keep("hidden")
        print("  hidden start, 10 s: tree PSS %.1f MiB, private %.1f MiB; %d threads  [%s]"
              % (hidden_pss, hidden_private, len(hidden_threads), run.state()))
        run.idle("hidden start")

        first_draw = run.show_settings_and_close()
        closed = time.monotonic()
        print("  settings window, first show: drawn %.0f ms after the show" % first_draw)
        run.after_rest(closed)
        pss, private = measure_engine.tree_memory(run.pid)
        first_pss = pss
        run.keep("first")
        print("  %.0f s after the close: tree PSS %.1f MiB (%.2f x the hidden start; goal 1.15 x), private %.1f MiB"
              " (%.2f x); web-engine processes %d  [%s]"
              % (args.after, pss, pss / hidden_pss, private, private / hidden_private,
                 len(e2e.web_engine_processes(run.pid)), run.state()))
        memory_groups.show_beside("    the native process by group, hidden start -> after the close (MiB):",
                                  hidden_groups, memory_groups.groups(run.pid))
        print("    threads gained: %s" % (", ".join(engine_e2e.threads_gained(run.pid, hidden_threads)) or "none"))
        run.idle("after the release")

        floor_text = ""
        if args.floor:
            floor_env = dict(profile.env)
            measure_engine.floor_figures(args.floor, floor_env)  # the engine's files into the page cache
            painted = measure_engine.floor_figures(args.floor, floor_env)[0]
            floor_text = "; the bare view's first paint just before %.0f ms (goal 1.3 x: %.0f ms)" % (
                painted, 1.3 * painted)
        print("  tray click to flyout drawn after the release: %.0f ms%s  [%s]" % (run.flyout_click(), floor_text,
                                                                                   run.state()))
        assert e2e.wait_for(lambda: not e2e.web_engine_processes(run.pid), args.rest + 30)

        draws = [first_draw]
        for _ in range(args.shows - 1):
            draws.append(run.show_settings_and_close())
            closed = time.monotonic()
            assert e2e.wait_for(lambda: not e2e.web_engine_processes(run.pid), args.rest + 30)
        run.after_rest(closed)
        pss, private = measure_engine.tree_memory(run.pid)
        run.keep("last")
        print("  %.0f s after the %dth close: tree PSS %.1f MiB (%.2f x the hidden start; %+.1f MiB beside the first"
              " close's, goal at most +2), private %.1f MiB; settings first draws %s ms  [%s]"
              % (args.after, args.shows, pss, pss / hidden_pss, pss - first_pss, private,
                 " ".join("%.0f" % d for d in draws), run.state()))
        print("    threads gained: %s" % (", ".join(engine_e2e.threads_gained(run.pid, hidden_threads)) or "none"))
        # The tray's watcher has ended by now (it gives up after 300 s).
        program.terminate()
        program.wait(30)
    finally:
        watcher.close()
        profile.close()


if __name__ == "__main__":
    main()
