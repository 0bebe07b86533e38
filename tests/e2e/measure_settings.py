#!/usr/bin/python3
"""Figures of the settings window in the real program, not a test: the first draw of the phones
page with eight paired phones (from the page's start), the script time of a redraw after
"changed" as one phone connects and leaves, and the PSS of the whole process tree with the
window shown.

Run under `xvfb-run -a -s "-screen 0 1280x800x24 -noreset" dbus-run-session`:
    measure_settings.py --program build/release/app/mirevo-desktop --phone build/release/tests/e2e/e2e_phone
                        [--floor build/release/bench/webkit_floor]
Needs a build with -DMIREVO_TEST_AUTOMATION=ON (test ports on loopback) and WebKitWebDriver.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import desktop_e2e as e2e  # noqa: E402
import measure_idle  # noqa: E402

FIRST_GOAL_MS = 100
REDRAW_GOAL_MS = 8
PSS_GOAL_MIB = 150


class Figures(e2e.WebDriverCase):
    def runTest(self):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--phone", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--floor", help="bench/webkit_floor, for the tree's PSS beside the floor's from this run")
    args = parser.parse_args()
    e2e.ARGS = argparse.Namespace(program=os.path.abspath(args.program), phone=os.path.abspath(args.phone))
    floor = None
    if args.floor:
        import measure_engine  # noqa: E402
        floor_env = e2e.Profile()
        try:
            painted, _, floor_pss, floor_private, state = measure_engine.floor_figures(args.floor, dict(floor_env.env),
                                                                                       show_processes=True)
            floor = floor_pss
            print("floor (one WebKitGTK view, blank page): tree PSS %.1f MiB, private %.1f MiB  [%s]"
                  % (floor_pss, floor_private, state))
        finally:
            floor_env.close()
    case = Figures()
    case.setUp()
    try:
        profile = case.profile
        os.makedirs(profile.app_data, mode=0o700)
        made = profile.run_phone("register_many", profile.app_data, profile.seal_key, "8")
        assert made.returncode == 0, made.stderr
        phones = [line.split() for line in made.stdout.splitlines()]
        case.start_session()
        case.wait_element('.phone-list .phone-item:nth-child(8)', 30)
        start = case.app(
            "var n = performance.getEntriesByType('navigation')[0];"
            "var p = performance.getEntriesByName('first-contentful-paint')[0];"
            "var t = app.timing();"
            "done({ first: t.first, script: t.firstScript, ready: t.ready, fetched: t.fetched,"
            " rows: document.querySelectorAll('.phone-list .phone-item').length,"
            " doc: n ? n.responseEnd : null, parsed: n ? n.domInteractive : null, painted: p ? p.startTime : null });")
        load = " ".join("%.1f" % x for x in os.getloadavg())
        print("settings window figures, real program: load average %s on %d cores" % (load, os.cpu_count()))
        print("  first draw of the phones page (%d phones) after the page's start: %.1f ms; goal %d ms: %s"
              % (start["rows"], start["first"], FIRST_GOAL_MS, "met" if start["first"] <= FIRST_GOAL_MS else "missed"))
        show = lambda x: "%.1f ms" % x if x else "n/a"  # noqa: E731
        print("    the page's document in: %s; its scripts run: %s; the first view and texts in: %s;"
              " the first draw's own script: %s; parsed: %s"
              % (show(start["doc"]), show(start["ready"]), show(start["fetched"]), show(start["script"]),
                 show(start["parsed"])))
        # The draw above is the page's script; the engine then lays the page out and paints it.
        print("    its first paint (the engine's first contentful paint): %s" % show(start["painted"]))

        # One phone connects and leaves, each a "changed" and a redraw of one row.
        phone_id, token = phones[0]
        redraws = []
        for _ in range(args.rounds):
            session = subprocess.Popen([args.phone, "session", profile.app_data, profile.seal_key, str(profile.tcp),
                                        phone_id, token], env=profile.env, stdout=subprocess.PIPE, text=True)
            try:
                assert session.stdout.readline().strip() == "session"
                case.wait_element('.phone.on[data-phone="%s"]' % phone_id, 20)
                time.sleep(0.3)  # the draws that follow the connection settle
                redraws.append(case.app("done(app.timing().last);"))
            finally:
                session.kill()
                session.wait(10)
                session.stdout.close()
            assert e2e.wait_for(lambda: case.find('.phone.on[data-phone="%s"]' % phone_id) is None, 20)
            time.sleep(0.3)
            redraws.append(case.app("done(app.timing().last);"))
        median = statistics.median(redraws)
        print("  redraw after \"changed\", script: median %.1f ms, max %.1f ms over %d redraws; goal %d ms: %s"
              % (median, max(redraws), len(redraws), REDRAW_GOAL_MS, "met" if median <= REDRAW_GOAL_MS else "missed"))
        rows = measure_idle.sample(case.driver.pid, 0.5)
        # The program and its WebKit processes, without WebKitWebDriver itself.
        pss = sum(mem.get("Pss", 0) for _, pid, _, mem in rows if pid != case.driver.pid)
        measure_idle.show("  process tree with the settings window shown:", rows)
        print("  tree PSS %.1f MiB; goal %d MiB: %s" % (pss, PSS_GOAL_MIB, "met" if pss <= PSS_GOAL_MIB else "missed"))
        if floor:
            import measure_engine  # noqa: E402
            print("  tree PSS %.2f x the floor's %.1f MiB (goal 1.15 x)  [%s]"
                  % (pss / floor, floor, measure_engine.machine_state(
                      {case.driver.pid, *measure_idle.children(case.driver.pid)})))
    finally:
        case.tearDown()


if __name__ == "__main__":
    main()
