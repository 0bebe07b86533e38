#!/usr/bin/python3
"""Figures of the desktop program, not a test: the time from start to listening, and the idle
CPU and memory (RSS and PSS from /proc/<pid>/smaps_rollup) of the native process and of each
of its WebKit processes, after a hidden start and with the main window shown.

Run under `xvfb-run -a -s "-screen 0 1280x800x24 -noreset" dbus-run-session`:
    measure_idle.py --program build/release/app/mirevo-desktop [--seconds 10]
Needs a build with -DMIREVO_TEST_AUTOMATION=ON (test ports on loopback).
"""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_e2e as e2e  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def children(pid):
    out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True, text=True).stdout
    pids = [int(p) for p in out.split()]
    return pids + [grand for child in pids for grand in children(child)]


def name(pid):
    with open("/proc/%d/comm" % pid) as f:
        return f.read().strip()


def memory(pid):
    values = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if parts[0] in ("Rss:", "Pss:", "Pss_Anon:", "Pss_File:", "Private_Clean:", "Private_Dirty:"):
                values[parts[0][:-1]] = int(parts[1]) / 1024
    return values


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def thread_switches(pid):
    """{thread id: (name, context switches so far, run time so far in ns)} of the process's
    threads: a thread asleep in a wait switches once each time it wakes; the run time is the
    scheduler's (/proc/<pid>/task/<tid>/schedstat), finer than clock ticks."""
    found = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                comm = f.read().strip()
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                switches = sum(int(line.split()[1]) for line in f if line.startswith(("voluntary_ctxt", "nonvoluntary_ctxt")))
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                run = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            continue
        found[int(tid)] = (comm, switches, run)
    return found


def thread_wakes(pid, seconds):
    """[(name, wakes)] of every thread of the process that woke in `seconds`, most first; the
    name carries the thread's run time in that span ("mv-network [0.18 ms]"), so that a
    figure tells which thread's passes cost what. A thread that began in the span counts from
    nothing; one that ended is left out."""
    before = thread_switches(pid)
    time.sleep(seconds)
    after = thread_switches(pid)
    woke = []
    for tid, (name, count, run) in after.items():
        _, count_before, run_before = before.get(tid, (name, 0, 0))
        if count > count_before:
            woke.append(("%s [%.2f ms]" % (name, (run - run_before) / 1e6), count - count_before))
    return sorted(woke, key=lambda item: -item[1])


def sample(pid, seconds):
    tree = [pid] + children(pid)
    before = {p: cpu_seconds(p) for p in tree}
    time.sleep(seconds)
    rows = []
    for p in tree:
        try:
            rows.append((name(p), p, (cpu_seconds(p) - before[p]) / seconds * 100, memory(p)))
        except OSError:
            pass
    return rows


def show(title, rows):
    """Sizes in MiB. PSS shares each page among the processes mapping it, so the file part
    (library code) shrinks when other programs on the machine map the same libraries; the
    anonymous part is this tree's own."""
    print(title)
    total = anon = 0.0
    for comm, pid, cpu, mem in rows:
        total += mem.get("Pss", 0)
        anon += mem.get("Pss_Anon", 0)
        print("  %-22s pid %-7d cpu %5.2f %%  rss %7.1f MiB  pss %7.1f MiB (anon %5.1f, file %5.1f)  uss %6.1f MiB"
              % (comm, pid, cpu, mem.get("Rss", 0), mem.get("Pss", 0), mem.get("Pss_Anon", 0), mem.get("Pss_File", 0),
                 mem.get("Private_Clean", 0) + mem.get("Private_Dirty", 0)))
    print("  whole tree pss %.1f MiB (anon %.1f MiB); load average %s" % (total, anon, " ".join(
        "%.1f" % value for value in os.getloadavg())))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()
    e2e.ARGS = argparse.Namespace(program=os.path.abspath(args.program), phone="")
    profile = e2e.Profile()
    try:
        began = time.monotonic()
        program = profile.start("--hidden")
        e2e.wait_for(lambda: e2e.listening(profile.tcp), 20, step=0.002)
        print("start to listening: %.0f ms" % ((time.monotonic() - began) * 1000))
        time.sleep(3)
        show("hidden start, idle:", sample(program.pid, args.seconds))
        second = profile.start()
        second.wait(15)
        e2e.wait_for(lambda: e2e.main_window_viewable(program.pid), 10)
        time.sleep(3)
        show("main window shown, idle:", sample(program.pid, args.seconds))
        program.terminate()
        print("exit code after SIGTERM:", program.wait(15))
    finally:
        profile.close()


if __name__ == "__main__":
    main()
