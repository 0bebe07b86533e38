#!/usr/bin/python3
"""End-to-end test of the web engine's life in the real program, run under
`xvfb-run -a dbus-run-session`: no web process while no window was shown, the engine built by
the tray's click and released after the windows have rested hidden, a window's page built at
its first show into the running engine, and a code confirmation that comes while the settings
window's page is still being built.

    engine_e2e.py --program build/.../app/mirevo-desktop --phone build/.../e2e_phone [case ...]
"""
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_e2e as e2e  # noqa: E402
import memory_groups  # noqa: E402

import gi  # noqa: E402

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11  # noqa: E402

def maps_engine_graphics(pid):
    """Whether the program has mapped a GL driver (what the engine's first view opens)."""
    with open("/proc/%d/maps" % pid) as f:
        maps = f.read()
    return any(name in maps for name in ("libEGL_mesa", "swrast_dri", "libgallium", "libGLX_mesa"))


def maps_web_engine(pid):
    """The web engine's libraries that the process has mapped."""
    with open("/proc/%d/maps" % pid) as f:
        paths = {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}
    return sorted(p for p in paths
                  if any(name in os.path.basename(p) for name in ("libwebkit2gtk", "libjavascriptcoregtk")))


def child_processes(pid):
    """The program's own children: (pid, name)."""
    out = subprocess.run(["ps", "-o", "pid=,comm=", "--ppid", str(pid)], capture_output=True, text=True).stdout
    return [(int(child), comm.strip()) for child, _, comm in (line.strip().partition(" ") for line in out.splitlines())]


def windows_processes(pid):
    return [child for child, comm in child_processes(pid) if comm == "mirevo-windows"]


def thread_names(pid):
    """The names of the program's threads, sorted (a name repeats for each thread of it)."""
    names = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return sorted(names)


def threads_gained(pid, before):
    """The program's threads beyond the `before` names."""
    left = list(before)
    gained = []
    for name in thread_names(pid):
        if name in left:
            left.remove(name)
        else:
            gained.append(name)
    return gained


def mapped_files(pid):
    return {path for _, _, _, path, _ in memory_groups.mappings(pid) if path.startswith("/")}


def resident_file_pages(pid, files):
    """KiB of the program's read-only mappings of `files` that hold only the files' own pages:
    what it could give back to the page cache."""
    return sum(values.get("Rss", 0) for _, _, perms, path, values in memory_groups.mappings(pid)
               if path in files and "w" not in perms and values.get("Anonymous", 0) == 0)


_display = None


def drawn_colours(wid, width, height):
    """How many colours the window shows: a page not drawn yet is one plain colour."""
    global _display
    if _display is None:
        _display = Gdk.Display.open(os.environ["DISPLAY"])
    window = GdkX11.X11Window.foreign_new_for_display(_display, int(wid, 16))
    if window is None:
        return 0
    pixbuf = Gdk.pixbuf_get_from_window(window, 0, 0, width, height)
    if pixbuf is None:
        return 0
    pixels, stride, channels = pixbuf.get_pixels(), pixbuf.get_rowstride(), pixbuf.get_n_channels()
    colours = set()
    for y in range(0, pixbuf.get_height(), 2):
        row = pixels[y * stride:y * stride + pixbuf.get_width() * channels]
        for x in range(0, len(row) - 2, channels * 2):
            colours.add(row[x:x + 3])
    return len(colours)


def flyout_drawn(pid):
    """The flyout is on screen with its content drawn (text, not a blank page)."""
    for wid, _, width, height, viewable in e2e.program_windows(pid):
        if viewable and 280 <= width <= 360 and drawn_colours(wid, width, height) >= 8:
            return True
    return False


class Watcher:
    """fake_watcher.py in its command mode."""

    def __init__(self, profile):
        self.report = os.path.join(profile.root, "watcher.json")
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(e2e.HERE, "fake_watcher.py"), self.report,
                                         "commands"], env=profile.env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        if line != "ready":
            raise AssertionError("the watcher did not start: " + line)

    def wait_menu(self):
        return self.process.stdout.readline().strip() == "menu"

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(10)
        self.process.stdin.close()
        self.process.stdout.close()


class NotificationService:
    """python3-dbusmock's notification service on the session bus of the test, logging the
    notifications that it is given; none reaches a desktop."""

    def __init__(self, profile):
        self.log = os.path.join(profile.root, "notifications-%d.log" % time.monotonic_ns())
        self.process = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon",
                                         "-l", self.log], env=profile.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        bus = ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
               "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"]
        if not e2e.wait_for(lambda: "true" in subprocess.run(bus, env=profile.env, capture_output=True,
                                                             text=True).stdout, 10):
            raise AssertionError("the notification service did not start")

    def shown(self):
        """What each Notify call was given, as the log writes it (a body may hold lines)."""
        try:
            with open(self.log) as f:
                text = f.read()
        except FileNotFoundError:
            return []
        return text.split(" Notify ")[1:]

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(10)


class EngineRestTest(unittest.TestCase):
    """The tray's click builds the engine; once the flyout has rested hidden, it is released."""

    def setUp(self):
        self.profile = e2e.Profile()
        self.profile.env["MIREVO_TEST_ENGINE_IDLE_SECONDS"] = "2"
        self.watcher = Watcher(self.profile)

    def tearDown(self):
        self.watcher.close()
        self.profile.close()

    def program_in_a_tree_of_its_own(self, with_windows):
        """Starts of this test run the built program copied into <profile>/tree/bin, with the
        built windows' program beside it or none; the path where its windows' program goes."""
        tree = os.path.join(self.profile.root, "tree")
        copy = os.path.join(tree, "bin", "mirevo-desktop")
        windows = os.path.join(tree, "lib", "mirevo-desktop", "mirevo-windows")
        os.makedirs(os.path.dirname(copy))
        shutil.copy2(e2e.ARGS.program, copy)
        if with_windows:
            os.makedirs(os.path.dirname(windows))
            shutil.copy2(os.path.join(os.path.dirname(e2e.ARGS.program), "..", "lib", "mirevo-desktop",
                                      "mirevo-windows"), windows)
        built_program = e2e.ARGS.program
        e2e.ARGS.program = copy
        self.addCleanup(setattr, e2e.ARGS, "program", built_program)
        return windows

    def test_flyout_starts_the_engine_and_rest_ends_it(self):
        program = self.profile.start("--hidden")
        self.assertTrue(self.watcher.wait_menu(), self.profile.output(program))
        pid = program.pid
        # At rest since the start: no windows' process, no web process, no window, no GL
        # driver, and no library of the engine mapped.
        time.sleep(1)
        self.assertEqual(windows_processes(pid), [])
        self.assertEqual(e2e.web_engine_processes(pid), [])
        self.assertEqual(e2e.built_windows(pid), [])
        self.assertFalse(maps_engine_graphics(pid))
        self.assertEqual(maps_web_engine(pid), [])
        threads_at_rest = thread_names(pid)
        files_at_rest = mapped_files(pid)

        for opening in ("first", "after the rest"):
            with self.subTest(opening=opening):
                self.assertEqual(self.watcher.send("activate"), "done activate")
                self.assertTrue(e2e.wait_for(lambda: flyout_drawn(pid), 30),
                                "%s %s" % (e2e.program_windows(pid), self.profile.output(program)))
                self.assertNotEqual(e2e.web_engine_processes(pid), [])
                # The windows run in a process of their own, found beside the program, which
                # maps the engine; the program maps none of it, nor a GL driver.
                children = windows_processes(pid)
                self.assertEqual(len(children), 1, child_processes(pid))
                mapped = [os.path.basename(p) for p in maps_web_engine(children[0])]
                self.assertTrue(any(p.startswith("libwebkit2gtk") for p in mapped), mapped)
                self.assertEqual(maps_web_engine(pid), [])
                self.assertFalse(maps_engine_graphics(pid))
                # A second click hides it; after the rest time the engine's processes end and
                # the windows are gone.
                self.assertEqual(self.watcher.send("activate"), "done activate")
                self.assertTrue(e2e.wait_for(lambda: not e2e.flyout_viewable(pid), 10), e2e.program_windows(pid))
                self.assertTrue(e2e.wait_for(lambda: not e2e.web_engine_processes(pid), 30),
                                "still running: %s" % e2e.web_engine_processes(pid))
                # The windows' process has ended with them: no child of the program is left,
                # and the program has never mapped a file of the engine.
                self.assertTrue(e2e.wait_for(lambda: not child_processes(pid), 10),
                                "left: %s" % child_processes(pid))
                self.assertEqual(maps_web_engine(pid), [])
                self.assertEqual(e2e.built_windows(pid), [])
                # It ended as released, cleanly (the program says any other end).
                self.assertNotIn("the windows' process", self.profile.output(program))
                self.assertIsNone(program.poll(), self.profile.output(program))
                # Nothing of the windows runs on in the program: no thread that was not there
                # at the start (GLib's pool threads end by themselves after 15 s), and the pages
                # of the files that came with the windows' traffic back in the page cache.
                self.assertTrue(e2e.wait_for(lambda: not threads_gained(pid, threads_at_rest), 40),
                                "threads left: %s" % threads_gained(pid, threads_at_rest))
                came = mapped_files(pid) - files_at_rest
                self.assertTrue(e2e.wait_for(lambda: resident_file_pages(pid, came) <= 1024, 30),
                                "%d KiB of the windows' files still mapped" % resident_file_pages(pid, came))

        self.assertEqual(self.watcher.send("quit"), "done quit")
        self.assertEqual(program.wait(60), 0, self.profile.output(program))

    def test_without_a_runnable_windows_program_no_window_shows_and_the_program_runs_on(self):
        # The program copied into a tree of its own, with no windows' program beside it, one
        # that is not a program, or one of another build.
        windows = self.program_in_a_tree_of_its_own(with_windows=False)
        other_build = "#!/bin/sh\necho 'mirevo-windows: of build 0.0.1/3, not the one asked' >&2\nexit 3\n"
        for case, contents, says in (("missing", None, windows + " is missing"),
                                     ("not a program", b"not a program\n", windows + " did not start"),
                                     ("another build", other_build.encode(), windows + " did not start")):
            with self.subTest(case=case):
                # A tray host of its own for each start.
                self.watcher.close()
                self.watcher = Watcher(self.profile)
                if contents is not None:
                    os.makedirs(os.path.dirname(windows), exist_ok=True)
                    with open(windows, "wb") as f:
                        f.write(contents)
                    os.chmod(windows, 0o755)
                notices = NotificationService(self.profile)
                self.addCleanup(notices.close)
                program = self.profile.start("--hidden")
                self.assertTrue(self.watcher.wait_menu(), self.profile.output(program))
                self.assertEqual(self.watcher.send("activate"), "done activate")
                self.assertTrue(e2e.wait_for(lambda: says in self.profile.output(program), 20),
                                self.profile.output(program))
                self.assertIn("mirevo: the windows could not be built: the windows' program ",
                              self.profile.output(program))
                # The user is told once, with the cause and the way out, however often a
                # window is asked for (the tray's click again, a second start).
                self.assertTrue(e2e.wait_for(lambda: notices.shown(), 10), self.profile.output(program))
                self.assertEqual(self.watcher.send("activate"), "done activate")
                second = self.profile.start()
                self.assertEqual(second.wait(30), 0, self.profile.output(second))
                self.assertTrue(e2e.wait_for(lambda: self.profile.output(program).count(says) >= 3, 20),
                                self.profile.output(program))
                time.sleep(1)
                shown = notices.shown()
                self.assertEqual(len(shown), 1, shown)
                self.assertIn("Reinstall Mirevo", shown[0])
                self.assertIn(says, shown[0])
                # No window, no engine and no process left behind; the program keeps listening
                # for its phones.
                self.assertEqual(e2e.built_windows(program.pid), [])
                self.assertEqual(e2e.web_engine_processes(program.pid), [])
                self.assertTrue(e2e.wait_for(lambda: not child_processes(program.pid), 10),
                                child_processes(program.pid))
                self.assertEqual(maps_web_engine(program.pid), [])
                self.assertTrue(e2e.listening(self.profile.tcp))
                self.assertIsNone(program.poll(), self.profile.output(program))
                # The tray's menu still works: its Quit ends the program.
                self.assertEqual(self.watcher.send("quit"), "done quit")
                self.assertEqual(program.wait(60), 0, self.profile.output(program))
                notices.close()

    def test_a_windows_program_replaced_while_the_program_runs_is_not_the_one_started(self):
        # A package upgrade renames the next version's files over this one's while it runs:
        # the windows' program that the program held at its start is still the one started.
        windows = self.program_in_a_tree_of_its_own(with_windows=True)

        program = self.profile.start("--hidden")
        self.assertTrue(self.watcher.wait_menu(), self.profile.output(program))
        with open(windows + ".dpkg-new", "wb") as f:
            f.write(b"#!/bin/sh\nexit 9\n")
        os.chmod(windows + ".dpkg-new", 0o755)
        os.rename(windows + ".dpkg-new", windows)
        self.assertEqual(self.watcher.send("activate"), "done activate")
        self.assertTrue(e2e.wait_for(lambda: flyout_drawn(program.pid), 30),
                        "%s %s" % (e2e.program_windows(program.pid), self.profile.output(program)))
        self.assertNotIn("the windows could not be built", self.profile.output(program))
        self.assertEqual(self.watcher.send("quit"), "done quit")
        self.assertEqual(program.wait(60), 0, self.profile.output(program))

    def test_a_windows_process_that_dies_is_started_again_at_the_next_show(self):
        program = self.profile.start("--hidden")
        self.assertTrue(self.watcher.wait_menu(), self.profile.output(program))
        pid = program.pid
        self.assertEqual(self.watcher.send("activate"), "done activate")
        self.assertTrue(e2e.wait_for(lambda: flyout_drawn(pid), 30), self.profile.output(program))
        first = windows_processes(pid)
        self.assertEqual(len(first), 1, child_processes(pid))
        os.kill(first[0], 9)
        # Said, dropped, reaped; the program runs on with its phones.
        self.assertTrue(e2e.wait_for(lambda: "the windows' process ended" in self.profile.output(program), 10),
                        self.profile.output(program))
        self.assertTrue(e2e.wait_for(lambda: not child_processes(pid), 10), child_processes(pid))
        self.assertTrue(e2e.wait_for(lambda: not e2e.flyout_viewable(pid), 10), e2e.program_windows(pid))
        self.assertIsNone(program.poll(), self.profile.output(program))
        self.assertTrue(e2e.listening(self.profile.tcp))
        # The next click starts another, and its page draws.
        self.assertEqual(self.watcher.send("activate"), "done activate")
        self.assertTrue(e2e.wait_for(lambda: flyout_drawn(pid), 30),
                        "%s %s" % (e2e.program_windows(pid), self.profile.output(program)))
        second = windows_processes(pid)
        self.assertEqual(len(second), 1, child_processes(pid))
        self.assertNotEqual(second, first)
        self.assertEqual(self.watcher.send("quit"), "done quit")
        self.assertEqual(program.wait(60), 0, self.profile.output(program))
        # Nothing is left behind the program's end.
        self.assertTrue(e2e.wait_for(lambda: not os.path.exists("/proc/%d" % second[0]), 10))


def engine_processes_named(pid, comm):
    found = []
    for child in e2e.web_engine_processes(pid):
        try:
            with open("/proc/%d/comm" % child) as f:
                if f.read().strip() == comm:
                    found.append(child)
        except OSError:
            pass
    return found


def writable_executable_mappings(pid):
    """What a script JIT maps (its code pool); an engine interpreting scripts maps none."""
    with open("/proc/%d/maps" % pid) as f:
        return [line.strip() for line in f if line.split()[1].startswith("rwx")]


class LatePageTest(unittest.TestCase):
    """The settings window shown first builds only its own page; the flyout's page, built at
    the tray's click into the running engine, draws its content in the same web process."""

    def setUp(self):
        self.profile = e2e.Profile()
        self.watcher = Watcher(self.profile)

    def tearDown(self):
        self.watcher.close()
        self.profile.close()

    def test_flyout_built_while_the_settings_window_shows(self):
        program = self.profile.start("--hidden")
        self.assertTrue(self.watcher.wait_menu(), self.profile.output(program))
        pid = program.pid
        second = self.profile.start()
        self.assertEqual(second.wait(15), 0, self.profile.output(second))
        self.assertTrue(e2e.wait_for(lambda: e2e.main_window_viewable(pid), 30), e2e.program_windows(pid))
        self.assertTrue(e2e.wait_for(lambda: engine_processes_named(pid, "WebKitWebProces"), 30))

        self.assertEqual(self.watcher.send("activate"), "done activate")
        self.assertTrue(e2e.wait_for(lambda: flyout_drawn(pid), 30),
                        "%s %s" % (e2e.program_windows(pid), self.profile.output(program)))
        # Its page, loaded by the click, fits the window to its content (the default height is
        # 260).
        fitted = e2e.wait_for(lambda: [w for w in e2e.program_windows(pid) if w[4] and w[2] == 330 and w[3] != 260],
                              12, step=0.01)
        self.assertTrue(fitted, "the flyout kept its default height: %s" % e2e.program_windows(pid))
        web = engine_processes_named(pid, "WebKitWebProces")
        self.assertEqual(len(web), 1, web)
        # The pages' scripts run without the JIT.
        self.assertEqual(writable_executable_mappings(web[0]), [])

        self.assertEqual(self.watcher.send("quit"), "done quit")
        self.assertEqual(program.wait(60), 0, self.profile.output(program))


class CodeWhileBuildingFlow(unittest.TestCase):
    """A phone asks for a code confirmation right after "Add phone…" has started the engine,
    while the settings window's page is still being built: the code reaches the window. Runs
    only inside the network namespace that CodeInNamespaceTest makes (pairing needs an
    adapter)."""

    in_namespace_only = True

    def setUp(self):
        e2e.require_tools(self, "WebKitWebDriver", "dbus-daemon")
        self.profile = e2e.Profile()
        # A session bus of this namespace's own for the tray and the watcher.
        bus_path = os.path.join(self.profile.root, "bus")
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address",
                                     "--address=unix:path=" + bus_path], stdout=subprocess.PIPE, text=True)
        self.profile.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().strip()
        self.inspector = e2e.free_port(socket.SOCK_STREAM)
        self.profile.env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:%d" % self.inspector
        self.watcher = Watcher(self.profile)
        self.driver = None
        self.session = None

    def tearDown(self):
        if self.session:
            try:
                self.request("DELETE", "/session/" + self.session)
            except (OSError, AssertionError):
                pass
        if self.driver:
            self.driver.terminate()
            self.driver.wait(10)
        self.watcher.close()
        self.profile.close()
        self.bus.terminate()
        self.bus.wait(10)
        self.bus.stdout.close()

    def request(self, method, path, body=None):
        return e2e.driver_request(self.port, method, path, body)

    def text_of(self, css):
        return self.request("POST", "/session/%s/execute/sync" % self.session, {
            "script": "var e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
            "args": [css]})

    def page_state(self):
        view = self.request("POST", "/session/%s/execute/async" % self.session, {
            "script": "var done = arguments[arguments.length - 1];"
                      "MVShell.invoke('get_view', {}).then(function (v) { done(JSON.stringify({sas: v.sas,"
                      " pairing: v.pairing})); }, function (e) { done(String(e)); });", "args": []})
        return view + " | " + self.request("POST", "/session/%s/execute/sync" % self.session, {
            "script": "return location.href + ' | ' + document.body.textContent.slice(0, 400);", "args": []})

    def test_code_reaches_the_window_being_built(self):
        program = self.profile.start("--hidden")
        self.assertTrue(self.watcher.wait_menu(), self.profile.output(program))
        self.assertEqual(e2e.web_engine_processes(program.pid), [])
        pin = self.profile.run_phone("pin", self.profile.app_data, self.profile.seal_key)
        self.assertEqual(pin.returncode, 0, pin.stderr)

        # "Add phone…" builds the windows, shows the settings window and opens pairing; the
        # phone asks at once.
        self.assertEqual(self.watcher.send("click Add phone…"), "done click Add phone…")
        # The discovery reply names the PC while pairing is open.
        self.assertTrue(e2e.wait_for(lambda: e2e.discovery_reply(self.profile.udp).get("name"), 20),
                        self.profile.output(program))
        phone = subprocess.Popen([e2e.ARGS.phone, "pair_code", str(self.profile.tcp), pin.stdout.strip()],
                                 env=self.profile.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            # The driver joins the running program once its engine runs, and reads the window.
            self.port = e2e.free_port(socket.SOCK_STREAM)
            log = open(os.path.join(self.profile.root, "driver.log"), "w+")
            self.driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % self.port, "--host=127.0.0.1",
                                            "--target=127.0.0.1:%d" % self.inspector],
                                           env=self.profile.env, stdout=log, stderr=subprocess.STDOUT)
            log.close()
            self.assertTrue(e2e.wait_for(lambda: e2e.listening(self.port), 10))
            self.assertTrue(e2e.wait_for(lambda: e2e.listening(self.inspector), 20))
            self.session = self.request("POST", "/session", {"capabilities": {}})["sessionId"]
            shown = e2e.wait_for(lambda: self.text_of("#sas-code"), 20)
            self.assertRegex(shown or "", r"^\d{3} \d{3}$", self.page_state())
            time.sleep(0.6)  # the confirmation ignores clicks for its first half second
            self.assertEqual(self.request("POST", "/session/%s/execute/sync" % self.session, {
                "script": "document.getElementById('sas-allow').click(); return true;", "args": []}), True)
            # The phone shows the same code, and the user's answer pairs it.
            line = phone.stdout.readline()
            self.assertEqual(line.strip(), "code " + shown, phone.stderr.read() if not line else line)
            paired = phone.stdout.readline().split()
            self.assertEqual(paired[:1], ["paired"], paired)
        finally:
            if phone.poll() is None:
                phone.kill()
                phone.wait(10)
            phone.stdout.close()
            phone.stderr.close()


class CodeInNamespaceTest(unittest.TestCase):
    def test_code_while_the_window_is_built(self):
        e2e.run_in_private_network(self, __file__, "CodeWhileBuildingFlow")


if __name__ == "__main__":
    e2e.main()
