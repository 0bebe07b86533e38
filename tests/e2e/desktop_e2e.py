#!/usr/bin/python3
"""End-to-end test of the desktop program, run under `xvfb-run -a dbus-run-session`.

Every case starts the real program with HOME and the XDG folders in a temporary folder of
its own, on free loopback ports (the test build moves them there), and talks to it only
over loopback, the X display and the private session bus.

    desktop_e2e.py --program build/.../app/mirevo-desktop --phone build/.../e2e_phone
                   [--figures FILE] [case ...]
"""
import argparse
import base64
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ARGS = None
# The exit code of a run that skipped a case and failed none: CTest shows the test as skipped
# (its SKIP_RETURN_CODE), and tools/test.sh fails unless the skip is one that this machine
# cannot run. Everything the test build needs (the program, WebKitWebDriver, the tools that
# tools/setup.sh installs, a display, a session bus, a network namespace) is a failure when
# missing, never a skip.
SKIP_CODE = 77
ELEMENT = "element-6066-11e4-a52f-4f735466cecf"  # WebDriver's key of an element reference
FIGURES = {}


def require_tools(case, *tools):
    """Fails `case` when one of `tools` is not on PATH: tools/setup.sh installs every one."""
    for tool in tools:
        if not shutil.which(tool):
            case.fail(tool + " is not installed (tools/setup.sh installs it)")


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class Profile:
    """An isolated user: its folders, its ports and the program's environment."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="mirevo-e2e-")
        self.home = os.path.join(self.root, "home")
        self.data = os.path.join(self.root, "data")
        self.config = os.path.join(self.root, "config")
        self.cache = os.path.join(self.root, "cache")
        self.runtime = os.path.join(self.root, "run")
        for folder in (self.home, self.data, self.config, self.cache, self.runtime):
            os.makedirs(folder, mode=0o700)
        self.app_data = os.path.join(self.data, "app.mirevo.desktop")
        self.seal_key = os.path.join(self.config, "app.mirevo.desktop", "seal.key")
        self.tcp = free_port(socket.SOCK_STREAM)
        self.udp = free_port(socket.SOCK_DGRAM)
        env = dict(os.environ)
        for key in list(env):
            if key.startswith("XDG_") and key not in ("XDG_SESSION_TYPE",):
                del env[key]
        env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": self.data,
            "XDG_CONFIG_HOME": self.config,
            "XDG_CACHE_HOME": self.cache,
            "XDG_RUNTIME_DIR": self.runtime,
            "MIREVO_TEST_TCP_PORT": str(self.tcp),
            "MIREVO_TEST_UDP_PORT": str(self.udp),
            "MIREVO_TEST_BIND_ADDRESS": "127.0.0.1",
            "HOSTNAME": "e2e-host",
            "NO_AT_BRIDGE": "1",
            # The machine's own system bus (and its Bluetooth service) stays out of the tests: a
            # case that wants one starts its own and names it here.
            "DBUS_SYSTEM_BUS_ADDRESS": os.environ.get("MIREVO_E2E_SYSTEM_BUS",
                                                      "unix:path=" + os.path.join(self.root, "no-system-bus")),
        })
        # WebKit's own libraries are not built with the sanitizers; its leaks are not ours.
        env["ASAN_OPTIONS"] = "detect_leaks=0:" + env.get("ASAN_OPTIONS", "").replace("detect_leaks=1", "")
        self.env = env
        self.processes = []

    def start(self, *arguments):
        log = open(os.path.join(self.root, "program-%d.log" % len(self.processes)), "w+")
        process = subprocess.Popen([ARGS.program, *arguments], env=self.env, stdout=log,
                                   stderr=subprocess.STDOUT, cwd=self.home)
        process.log = log
        self.processes.append(process)
        return process

    def output(self, process):
        process.log.flush()
        with open(process.log.name) as f:
            return f.read()

    def run_phone(self, *arguments):
        return subprocess.run([ARGS.phone, *arguments], env=self.env, capture_output=True, text=True, timeout=30)

    def strays(self):
        """Processes still running in this profile's HOME that this profile did not start: the
        program that WebKitWebDriver started, its WebKit processes, and any they left behind."""
        mark = ("HOME=" + self.home).encode()
        own = {os.getpid(), *(p.pid for p in self.processes)}
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) in own:
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if mark in f.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                pass
        return found

    def close(self):
        if os.environ.get("MIREVO_E2E_KEEP_LOGS"):
            for process in self.processes:
                sys.stderr.write("---- %s\n%s" % (" ".join(process.args), self.output(process)))
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait(10)
            process.log.close()
        # A program that outlives its case would still hold its tray item on the session bus,
        # and the next case's tray watcher would read that one's menu: it is given 5 s to end
        # its quit, then killed.
        if not wait_for(lambda: not self.strays(), 5, 0.1):
            for pid in self.strays():
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            wait_for(lambda: not self.strays(), 5, 0.1)
        shutil.rmtree(self.root, ignore_errors=True)


def listening(port):
    """Whether something listens on the loopback port. The ports lie in the ephemeral range, so
    a connect to a port that nobody listens on can pick that very port as its own source and
    meet itself (TCP's simultaneous open): such a socket is not a listener."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2) as s:
            return s.getsockname() != s.getpeername()
    except OSError:
        return False


def discovery_reply(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(2)
        s.sendto(b"MVDISCOVER3" + bytes(117), ("127.0.0.1", port))
        data, _ = s.recvfrom(512)
        return json.loads(data)


def program_windows(pid):
    """The top-level X windows of the program: (id, name, width, height, viewable)."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    windows = []
    for match in re.finditer(r"^\s+(0x[0-9a-f]+) \"([^\"]*)\": \(\"mirevo-desktop\"[^)]*\)\s+(\d+)x(\d+)", tree, re.M):
        wid, name, width, height = match.group(1), match.group(2), int(match.group(3)), int(match.group(4))
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        windows.append((wid, name, width, height, "IsViewable" in info))
    return windows


def built_windows(pid):
    """The program's windows apart from GDK's own 10x10 leader window, which is never shown, and
    the tray's icon where no StatusNotifier host runs: the XEmbed icon that it then offers to a
    system tray, which may come before or after a check."""
    return [w for w in program_windows(pid) if (w[2], w[3]) != (10, 10) and not xembed_icon(w[0])]


def xembed_icon(window):
    info = subprocess.run(["xprop", "-id", window, "_XEMBED_INFO"], capture_output=True, text=True).stdout
    return "=" in info


def web_engine_processes(pid):
    """The web engine's processes under the program, at any depth (a sandbox may stand between);
    /proc/<pid>/comm keeps 15 characters."""
    out = subprocess.run(["ps", "-o", "pid=,comm=", "--ppid", str(pid)], capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        child, _, comm = line.strip().partition(" ")
        if comm.strip() in ("WebKitWebProces", "WebKitNetworkPr", "WebKitGPUProces"):
            found.append(int(child))
        found += web_engine_processes(int(child))
    return found


def main_window_viewable(pid):
    return any(w[4] and w[2] >= 760 and w[3] >= 540 for w in program_windows(pid))


def flyout_viewable(pid):
    return any(w[4] and 280 <= w[2] <= 360 for w in program_windows(pid))


class DesktopTest(unittest.TestCase):
    def setUp(self):
        self.profile = Profile()

    def tearDown(self):
        self.profile.close()

    def start_hidden(self):
        began = time.monotonic()
        program = self.profile.start("--hidden")
        self.assertTrue(wait_for(lambda: listening(self.profile.tcp) or program.poll() is not None, 20),
                        "not listening:\n" + self.profile.output(program))
        self.assertIsNone(program.poll(), self.profile.output(program))
        return program, (time.monotonic() - began) * 1000

    def stop(self, program):
        program.send_signal(signal.SIGTERM)
        try:
            return program.wait(15)
        except subprocess.TimeoutExpired:
            self.fail("no exit within 15 s of SIGTERM:\n" + self.profile.output(program))

    def test_hidden_start_listens_and_second_start_shows_main(self):
        program, started_ms = self.start_hidden()
        FIGURES.setdefault("start_to_listening_ms", []).append(round(started_ms))
        reply = discovery_reply(self.profile.udp)
        self.assertEqual(reply["app"], "mirevo")
        self.assertEqual(reply["v"], 3)
        self.assertEqual(reply["port"], self.profile.tcp)
        # Nothing is shown, so no window is built and no web engine runs.
        time.sleep(1)
        self.assertEqual(built_windows(program.pid), [])
        self.assertEqual(web_engine_processes(program.pid), [])

        # A second hidden start (sign-in while running) changes nothing.
        again = self.profile.start("--hidden")
        self.assertEqual(again.wait(15), 0, self.profile.output(again))
        time.sleep(0.5)
        self.assertFalse(main_window_viewable(program.pid))

        # A second start without it shows the main window, and the second process ends with 0.
        second = self.profile.start()
        self.assertEqual(second.wait(15), 0, self.profile.output(second))
        self.assertTrue(wait_for(lambda: main_window_viewable(program.pid), 10), program_windows(program.pid))
        self.assertIsNone(program.poll())

        self.assertEqual(self.stop(program), 0, self.profile.output(program))
        self.assertFalse(listening(self.profile.tcp))

    def test_a_start_removes_what_an_earlier_run_left_unfinished(self):
        # A download and an unpack that a power cut ended; the version beside them stays.
        downloads = os.path.join(self.profile.cache, "app.mirevo.desktop", "updates")
        root = os.path.join(self.profile.home, ".local", "lib", "mirevo-desktop")
        os.makedirs(downloads, mode=0o700)
        os.makedirs(os.path.join(root, ".staging-Ab12Cd", "bin"))
        os.makedirs(os.path.join(root, "1.1.0", "bin"))
        partial = os.path.join(downloads, "mirevo-desktop-1.2.0-0a1b2c3d.part")
        with open(partial, "wb") as f:
            f.write(b"x" * 65536)
        program, _ = self.start_hidden()
        self.assertTrue(wait_for(lambda: not os.path.exists(partial)
                                 and not os.path.exists(os.path.join(root, ".staging-Ab12Cd")), 20),
                        self.profile.output(program))
        self.assertTrue(os.path.isdir(os.path.join(root, "1.1.0", "bin")))
        self.assertIn("left by an earlier run", self.profile.output(program))
        self.assertEqual(self.stop(program), 0, self.profile.output(program))

    def test_a_start_during_the_quit_becomes_the_next_instance(self):
        # The quit held for 3 s, as phones and a slow telemetry sender can hold it.
        self.profile.env["MIREVO_TEST_QUIT_HOLD_MS"] = "3000"
        program, _ = self.start_hidden()
        program.send_signal(signal.SIGTERM)
        time.sleep(0.5)
        second = self.profile.start("--hidden")
        # It is not handed to the ending run: it waits for it to end, then runs itself.
        time.sleep(1.5)
        self.assertIsNone(second.poll(), self.profile.output(second))
        self.assertEqual(program.wait(60), 0, self.profile.output(program))
        self.assertTrue(wait_for(lambda: listening(self.profile.tcp) or second.poll() is not None, 30),
                        self.profile.output(second))
        self.assertIsNone(second.poll(), self.profile.output(second))
        self.assertEqual(self.stop(second), 0, self.profile.output(second))

    def test_first_start_shows_main_and_writes_its_files(self):
        program = self.profile.start()
        self.assertTrue(wait_for(lambda: main_window_viewable(program.pid), 20), self.profile.output(program))
        for name in ("identity.bin", "telemetry-id", "warning.png"):
            self.assertTrue(os.path.exists(os.path.join(self.profile.app_data, name)), name)
        entry = os.path.join(self.profile.config, "autostart", "Mirevo.desktop")
        self.assertTrue(wait_for(lambda: os.path.exists(entry), 5))
        with open(entry) as f:
            self.assertIn('Exec="%s" --hidden' % os.path.realpath(ARGS.program), f.read())
        self.assertEqual(self.stop(program), 0, self.profile.output(program))

    def test_damaged_files_stop_the_start_and_stay_as_they_were(self):
        cases = {
            "phones.bin": b"not a sealed registry",
            "identity.bin": b"\x00\x01 not a sealed identity",
        }
        for name, content in cases.items():
            with self.subTest(file=name):
                os.makedirs(self.profile.app_data, exist_ok=True)
                path = os.path.join(self.profile.app_data, name)
                with open(path, "wb") as f:
                    f.write(content)
                program = self.profile.start("--hidden")
                code = program.wait(20)
                output = self.profile.output(program)
                self.assertNotEqual(code, 0, output)
                self.assertIn(name, output)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), content)
                self.assertFalse(listening(self.profile.tcp))
                os.remove(path)

    def test_foreign_registry_stops_the_start(self):
        # Sealed under another user's key: it does not open here.
        os.makedirs(self.profile.app_data, mode=0o700)
        foreign_key = os.path.join(self.profile.root, "foreign.key")
        made = self.profile.run_phone("register", self.profile.app_data, foreign_key, secrets.token_hex(16),
                                      secrets.token_hex(32))
        self.assertEqual(made.returncode, 0, made.stderr)
        path = os.path.join(self.profile.app_data, "phones.bin")
        with open(path, "rb") as f:
            before = f.read()
        program = self.profile.start("--hidden")
        code = program.wait(20)
        output = self.profile.output(program)
        self.assertNotEqual(code, 0, output)
        self.assertIn("phones.bin", output)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)

    def start_session(self):
        """The program, hidden, and a paired phone in its session: (program, phone)."""
        os.makedirs(self.profile.app_data, mode=0o700)
        phone_id, token = secrets.token_hex(16), secrets.token_hex(32)
        made = self.profile.run_phone("register", self.profile.app_data, self.profile.seal_key, phone_id, token)
        self.assertEqual(made.returncode, 0, made.stderr)
        program, _ = self.start_hidden()
        self.link_switches_before = link_thread_switches(program.pid)
        phone = subprocess.Popen([ARGS.phone, "session", self.profile.app_data, self.profile.seal_key,
                                  str(self.profile.tcp), phone_id, token],
                                 env=self.profile.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(phone.stderr.close)
        self.addCleanup(phone.stdout.close)
        first = phone.stdout.readline().strip()
        self.assertEqual(first, "session", phone.stderr.read() if first != "session" else "")
        return program, phone

    def test_paired_phone_is_told_quit_on_sigterm(self):
        program, phone = self.start_session()
        self.assertEqual(self.stop(program), 0, self.profile.output(program))
        last = phone.stdout.readline().strip()
        phone.wait(10)
        self.assertEqual(last, "host_closed:quit")

    def test_a_phones_connection_is_served_on_a_link_thread(self):
        # The link thread has nothing to do until a phone connects: its count of context
        # switches moves only when the connection runs there rather than on the runtime's.
        # The phone is told it is in session before its socket has moved to the link thread, so
        # the count is read until it moves (or the wait ends).
        program, phone = self.start_session()
        before = sum(self.link_switches_before.values())
        deadline = time.monotonic() + 10
        after = link_thread_switches(program.pid)
        while sum(after.values()) <= before and time.monotonic() < deadline:
            time.sleep(0.05)
            after = link_thread_switches(program.pid)
        self.assertEqual(len(after), 1, after)
        self.assertGreater(sum(after.values()), before)
        self.assertEqual(self.stop(program), 0, self.profile.output(program))
        phone.wait(10)


def link_thread_switches(pid):
    """The program's link threads (named mv-link; it has one): their context switches so far."""
    switches = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                if f.read().strip() != "mv-link":
                    continue
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except FileNotFoundError:
            continue
        switches[tid] = int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])
    return switches


def driver_request(port, method, path, body=None):
    """One WebDriver request to the driver on this port: the reply's value."""
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=60) as response:
            return json.loads(response.read())["value"]
    except urllib.error.HTTPError as error:
        raise AssertionError("%s %s: %s %s" % (method, path, error.code, error.read().decode(errors="replace")))


class WebDriverCase(unittest.TestCase):
    """WebKitWebDriver starts the program and drives its windows through the bridge."""

    def setUp(self):
        require_tools(self, "WebKitWebDriver")
        self.profile = Profile()
        # The driver asks the program it starts for a view at once, hidden start or not: the
        # engine runs from the start and stays (a program left alone builds it on a first show).
        self.profile.env["MIREVO_TEST_ENGINE_AT_START"] = "1"
        self.profile.env.update(self.program_environment())
        self.port = free_port(socket.SOCK_STREAM)
        self.driver_log = open(os.path.join(self.profile.root, "driver.log"), "w+")
        self.driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % self.port, "--host=127.0.0.1"],
                                       env=self.profile.env, stdout=self.driver_log, stderr=subprocess.STDOUT)
        self.assertTrue(wait_for(lambda: listening(self.port), 10))
        self.session = None

    def tearDown(self):
        if self.session:
            try:
                self.request("DELETE", "/session/" + self.session)
            except (OSError, AssertionError):
                pass
        self.driver.terminate()
        self.driver.wait(10)
        self.driver_log.close()
        self.profile.close()

    def program_environment(self):
        """What a case adds to the program's environment (WebKitWebDriver starts the program)."""
        return {}

    def driver_output(self):
        self.driver_log.flush()
        with open(self.driver_log.name) as f:
            return f.read()

    def request(self, method, path, body=None):
        return driver_request(self.port, method, path, body)

    def invoke(self, command, args):
        script = ("var done = arguments[arguments.length - 1];"
                  "MVShell.invoke(arguments[0], arguments[1]).then("
                  "function (v) { done({ok: v}); }, function (e) { done({err: String(e)}); });")
        return self.request("POST", "/session/%s/execute/async" % self.session, {"script": script,
                                                                                  "args": [command, args]})

    # ---- the page, as a user sees it: clicks and keys on its elements ----

    def script(self, source, *args):
        return self.request("POST", "/session/%s/execute/sync" % self.session, {"script": source, "args": list(args)})

    def app(self, body, *args):
        """Runs `body` in the settings page with `app`, what its module app.js exports for tests,
        and `args`; the body calls done(value) once."""
        script = ("var done = arguments[arguments.length - 1], args = [].slice.call(arguments, 0, -1);"
                  "import('/js/app.js').then(function (m) { var app = m.app; " + body + " },"
                  " function (e) { done({importFailed: String(e)}); });")
        return self.request("POST", "/session/%s/execute/async" % self.session, {"script": script, "args": list(args)})

    def find(self, css):
        try:
            found = self.request("POST", "/session/%s/elements" % self.session, {"using": "css selector", "value": css})
        except AssertionError as error:
            if "stale element" in str(error):  # the page redrew under the query
                return None
            raise
        if not found:
            return None
        return found[0].get(ELEMENT) or next(iter(found[0].values()))

    def wait_element(self, css, timeout=10):
        element = wait_for(lambda: self.find(css), timeout)
        self.assertIsNotNone(element, "no %s on the page: %s" % (css, self.page_state()))
        return element

    def click(self, css, timeout=10):
        for _ in range(20):
            element = self.wait_element(css, timeout)
            try:
                self.request("POST", "/session/%s/element/%s/click" % (self.session, element), {})
                return
            except AssertionError as error:
                if "stale element" not in str(error):
                    raise
                time.sleep(0.05)
        self.fail("%s kept going stale" % css)

    def type_into(self, css, text):
        element = self.wait_element(css)
        self.request("POST", "/session/%s/element/%s/value" % (self.session, element), {"text": text})

    def text_of(self, css):
        return self.script("var e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)

    def page_state(self):
        """What the settings window shows, for a failure's message."""
        return self.app("done({section: app.state().section, error: app.state().error,"
                        " layer: document.getElementById('layer').textContent.slice(0, 200),"
                        " page: document.getElementById('content').textContent.slice(0, 300)});")

    def start_session(self, *arguments):
        capabilities = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": ARGS.program, "args": list(arguments)}}}}
        self.session = self.request("POST", "/session", capabilities)["sessionId"]
        self.assertTrue(wait_for(lambda: listening(self.profile.tcp), 20), self.driver_output())
        try:
            url = self.request("GET", "/session/%s/url" % self.session)
        except AssertionError as error:
            self.fail("%s\n%s" % (error, self.driver_output()))
        self.assertEqual(url, "mirevo://localhost/index.html")

    def ok(self, command, args):
        answer = self.invoke(command, args)
        self.assertIn("ok", answer, "%s %s: %s" % (command, args, answer))
        return answer["ok"]


class WebDriverTest(WebDriverCase):
    def test_bridge_answers_own_commands_and_refuses_the_rest(self):
        self.start_session("--hidden")
        view = self.invoke("get_view", {})
        self.assertIn("ok", view, view)
        self.assertEqual(view["ok"]["name"], "e2e-host")
        self.assertEqual(view["ok"]["listening"], True)

        # The test build has no update key: a "local" install, whose checks are refused. (The
        # driver's JSON does not keep key order; the unit tests check it.)
        self.assertEqual(self.ok("update_status", {}), {"channel": "local", "current": "1.1.0", "available": None,
                                                        "automatic": True, "publisher": None, "trust": "none",
                                                        "installs": False})
        self.assertIn("err", self.invoke("check_update", {}))
        self.assertIn("err", self.invoke("install_update", {"version": "1.2.0"}))

        for refused in ("plugin:updater.check", "plugin:autostart.enable", "shell:window.close", "shell:path.resolve"):
            with self.subTest(command=refused):
                self.assertEqual(self.invoke(refused, {}), {"err": refused + " not allowed"})
        self.assertEqual(self.invoke("no_such_command", {}), {"err": "command no_such_command not found"})
        listened = self.invoke("shell:event.listen", {"event": "changed"})
        self.assertIsInstance(listened.get("ok"), int, listened)


def b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def read_pairing_qr(svg, folder):
    """The pairing text of the view's QR drawing, read back as a phone's camera would."""
    side = int(re.search(r'<svg[^>]*\bwidth="(\d+)"', svg).group(1))
    svg_path, png_path = os.path.join(folder, "code.svg"), os.path.join(folder, "code.png")
    with open(svg_path, "w") as f:
        f.write(svg)
    # Four modules of quiet zone on every side, which the drawing leaves to its page.
    page = str(side + 64)
    subprocess.run(["rsvg-convert", "--background-color", "#ffffff", "--page-width", page, "--page-height", page,
                    "--left", "32", "--top", "32", "--output", png_path, svg_path], check=True)
    return subprocess.run(["zbarimg", "--quiet", "--raw", png_path], check=True, capture_output=True,
                          text=True).stdout.strip()


def pairing_secrets(text):
    """(certificate fingerprint, window secret) of a pairing text, both as hex."""
    payload = b64url(text.split("#", 1)[1])
    if payload[0] == 1:  # the compact record: marker, v, kind, id (8), fp (32), s (16), ...
        return payload[11:43].hex(), payload[43:59].hex()
    record = json.loads(payload)
    return b64url(record["fp"]).hex(), b64url(record["s"]).hex()


NETNS_ADAPTER = ("mv-e2e0", "mv-e2e1", "10.231.0.1/24")


def in_private_network():
    """Loopback and one veth pair with a private address, in the namespace unshare made."""
    ours, peer, address = NETNS_ADAPTER
    for command in (["ip", "link", "set", "lo", "up"],
                    ["ip", "link", "add", "name", ours, "type", "veth", "peer", "name", peer],
                    ["ip", "addr", "add", address, "dev", ours],
                    ["ip", "link", "set", ours, "up"],
                    ["ip", "link", "set", peer, "up"]):
        subprocess.run(command, check=True)


class PairingFlow(WebDriverCase):
    """Pairing, forgetting and renaming from the settings window. Runs only inside the network
    namespace that PairingInNamespaceTest makes, where the one adapter is the test's own."""

    in_namespace_only = True

    def setUp(self):
        require_tools(self, "rsvg-convert", "zbarimg")
        super().setUp()

    def test_qr_pairing_forget_and_rename(self):
        # A phone paired earlier, for the renamed host status.
        os.makedirs(self.profile.app_data, mode=0o700)
        known_id, known_token = secrets.token_hex(16), secrets.token_hex(32)
        made = self.profile.run_phone("register", self.profile.app_data, self.profile.seal_key, known_id,
                                      known_token)
        self.assertEqual(made.returncode, 0, made.stderr)

        self.start_session()  # not hidden: the settings window is shown
        self.assertTrue(wait_for(lambda: self.ok("get_view", {})["window_visible"], 10))
        self.assertIsNone(self.ok("set_add_open", {"open": True}))
        view = self.ok("get_view", {})
        self.assertTrue(view["pairing"], {k: view[k] for k in ("add_open", "window_visible", "addresses",
                                                               "network", "listening", "network_asked")})
        self.assertEqual(view["addresses"], ["10.231.0.1:%d" % self.profile.tcp])
        self.assertGreater(view["pairing_left"], 0)

        text = read_pairing_qr(view["qr_svg"], self.profile.root)
        self.assertTrue(text.startswith("https://"), text)
        pin, secret = pairing_secrets(text)

        # The discovery reply carries the PC name while the window is open.
        self.assertEqual(discovery_reply(self.profile.udp).get("name"), "e2e-host")

        phone = subprocess.Popen([ARGS.phone, "pair_qr", str(self.profile.tcp), pin, secret], env=self.profile.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            paired = phone.stdout.readline().split()
            self.assertEqual(paired[:1], ["paired"], paired)
            phone_id = paired[1]
            status = phone.stdout.readline()
            self.assertTrue(status.startswith("status "), status)
            self.assertEqual(json.loads(status[len("status "):])["name"], "e2e-host")
            self.assertTrue(wait_for(lambda: any(p["id"] == phone_id and p["connected"]
                                                 for p in self.ok("get_view", {})["phones"]), 10),
                            self.ok("get_view", {})["phones"])

            # Forgetting it ends its session, and it is gone from the registry.
            self.assertIsNone(self.ok("forget", {"id": phone_id}))
            self.assertEqual(phone.stdout.readline().strip(), "host_error:revoked")
            phone.wait(10)
        finally:
            if phone.poll() is None:
                phone.kill()
                phone.wait(10)
            phone.stdout.close()
            phone.stderr.close()
        self.assertNotIn(phone_id, [p["id"] for p in self.ok("get_view", {})["phones"]])

        self.pair_by_code(pin)

        # The new name goes to the name file, the next phone's host status and discovery.
        self.assertEqual(self.ok("set_pc_name", {"name": "Study PC"}), "Study PC")
        with open(os.path.join(self.profile.app_data, "name")) as f:
            self.assertEqual(f.read().strip(), "Study PC")
        shown = self.profile.run_phone("status", self.profile.app_data, self.profile.seal_key,
                                       str(self.profile.tcp), known_id, known_token)
        self.assertEqual(shown.returncode, 0, shown.stdout + shown.stderr)
        self.assertEqual(json.loads(shown.stdout.split(" ", 1)[1])["name"], "Study PC")
        self.ok("set_add_open", {"open": False})
        self.ok("set_add_open", {"open": True})
        self.assertTrue(self.ok("get_view", {})["pairing"])
        self.assertEqual(discovery_reply(self.profile.udp).get("name"), "Study PC")

    def pair_by_code(self, pin):
        """A phone pairs by code: the window shows the code the phone shows, the user allows it."""
        # The pairing by QR claimed the last window; opening the panel again opens a new one.
        self.ok("set_add_open", {"open": False})
        self.ok("set_add_open", {"open": True})
        self.assertTrue(self.ok("get_view", {})["pairing"])
        phone = subprocess.Popen([ARGS.phone, "pair_code", str(self.profile.tcp), pin], env=self.profile.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            line = phone.stdout.readline()
            self.assertTrue(line.startswith("code "), line)
            code = line[len("code "):].strip()
            self.assertRegex(code, r"^\d{3} \d{3}$")
            prompt = wait_for(lambda: self.ok("get_view", {})["sas"], 10)
            self.assertIsNotNone(prompt, "no code prompt in the view")
            self.assertEqual(prompt["code"], code)
            self.assertEqual(prompt["name"], "E2E Phone")
            self.assertIsNone(self.ok("answer_sas", {"request": prompt["request"], "allow": True}))

            paired = phone.stdout.readline().split()
            self.assertEqual(paired[:1], ["paired"], paired)
            phone_id = paired[1]
            status = phone.stdout.readline()
            self.assertTrue(status.startswith("status "), status)
            self.assertEqual(json.loads(status[len("status "):])["name"], "e2e-host")
            self.assertIsNone(self.ok("get_view", {})["sas"])
            self.assertTrue(wait_for(lambda: any(p["id"] == phone_id and p["connected"]
                                                 for p in self.ok("get_view", {})["phones"]), 10),
                            self.ok("get_view", {})["phones"])
            self.assertIsNone(self.ok("forget", {"id": phone_id}))
            self.assertEqual(phone.stdout.readline().strip(), "host_error:revoked")
            phone.wait(10)
        finally:
            if phone.poll() is None:
                phone.kill()
                phone.wait(10)
            phone.stdout.close()
            phone.stderr.close()


def run_in_private_network(case, script, flow):
    """Runs the `flow` class of `script` again inside a user and network namespace of its own
    (see in_private_network) and takes the figures the inner run measured. A machine that
    cannot make one skips `case`; tools/test.sh accepts that skip only where its own probe
    (the same command) fails too."""
    require_tools(case, "WebKitWebDriver", "unshare", "ip")
    probe = subprocess.run(["unshare", "-rn", "ip", "link", "add", "name", "mv-probe0", "type", "veth", "peer",
                            "name", "mv-probe1"], capture_output=True, text=True)
    if probe.returncode != 0:
        case.skipTest("no network namespace can be made here: " + probe.stderr.strip())
    figures = os.path.join(os.environ.get("TMPDIR", "/tmp"), "mirevo-e2e-figures-%d.json" % os.getpid())
    inner = subprocess.run(["unshare", "-rn", "/usr/bin/python3", os.path.abspath(script), "--in-netns",
                            "--program", ARGS.program, "--phone", ARGS.phone, "--figures", figures, flow],
                           capture_output=True, text=True, timeout=300)
    case.assertEqual(inner.returncode, 0, inner.stdout + inner.stderr)
    case.assertIn("1 passed, 0 failed, 0 skipped", inner.stdout, inner.stdout + inner.stderr)
    if os.path.exists(figures):
        with open(figures) as f:
            FIGURES.update(json.load(f))
        os.remove(figures)


class PairingInNamespaceTest(unittest.TestCase):
    """Pairing needs an adapter with an address, and the machine's own must not be used: the
    flow runs in a user and network namespace of its own, with loopback and a veth pair."""

    def test_pairing_flow_in_its_own_network(self):
        run_in_private_network(self, __file__, "PairingFlow")


class TrayTest(unittest.TestCase):
    """A fake StatusNotifier watcher on the private bus sees the tray menu and clicks "Quit"."""

    def setUp(self):
        self.profile = Profile()

    def tearDown(self):
        self.profile.close()

    def test_watcher_sees_the_menu_and_quit_ends_the_program(self):
        report = os.path.join(self.profile.root, "watcher.json")
        watcher = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "fake_watcher.py"), report],
                                   env=self.profile.env, stdout=subprocess.PIPE, text=True)
        self.assertEqual(watcher.stdout.readline().strip(), "ready")
        program = self.profile.start("--hidden")
        self.assertTrue(wait_for(lambda: os.path.exists(report + ".menu"), 20), self.profile.output(program))
        # The watcher's middle click (secondary activation) opens the flyout.
        self.assertTrue(wait_for(lambda: flyout_viewable(program.pid), 10), program_windows(program.pid))
        # The quit sequence's waits are bounded (2 s each), but a sanitizer build among a full
        # parallel test run can take far longer than that to get through them and exit.
        code = program.wait(60)
        watcher.wait(10)
        watcher.stdout.close()
        with open(report) as f:
            seen = json.load(f)
        self.assertEqual(code, 0, self.profile.output(program))
        self.assertEqual(seen["labels"][:1], ["No saved Wi-Fi phones"])
        self.assertIn("Add phone…", seen["labels"])
        self.assertIn("Settings…", seen["labels"])
        self.assertEqual(seen["labels"][-1], "Quit")
        self.assertEqual(seen["title"], "Mirevo: waiting for a Wi-Fi connection")
        self.assertEqual(seen["status"], "Active")


def main(add_arguments=None):
    """Runs the cases of the calling script; `add_arguments(parser)` adds the script's own."""
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--phone", required=True)
    parser.add_argument("--figures")
    parser.add_argument("--in-netns", action="store_true", help=argparse.SUPPRESS)
    if add_arguments:
        add_arguments(parser)
    ARGS, rest = parser.parse_known_args()
    missing = missing_facilities()
    if missing:
        print("cannot run: " + "; ".join(missing))
        print("0 passed, 1 failed, 0 skipped")
        sys.exit(1)
    if ARGS.in_netns:
        in_private_network()
    ARGS.program = os.path.abspath(ARGS.program)
    ARGS.phone = os.path.abspath(ARGS.phone)
    program = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2, testLoader=CaseLoader())
    result = program.result
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    print("%d passed, %d failed, %d skipped" % (result.testsRun - failed - len(result.skipped), failed,
                                                len(result.skipped)))
    if ARGS.figures:
        with open(ARGS.figures, "w") as f:
            json.dump(FIGURES, f)
    print("figures:", json.dumps(FIGURES))
    if result.testsRun == 0:
        print("no case ran")
        sys.exit(1)
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIP_CODE if result.skipped else 0)


class CaseLoader(unittest.TestLoader):
    """Leaves out the flows that run only inside a namespace made by another case (a class with
    `in_namespace_only`), unless this run is that inner run or names them."""

    def loadTestsFromModule(self, module, *args, **kwargs):
        suite = super().loadTestsFromModule(module, *args, **kwargs)
        if ARGS.in_netns:
            return suite
        kept = unittest.TestSuite()
        for test in iterate_cases(suite):
            if not getattr(test, "in_namespace_only", False):
                kept.addTest(test)
        return kept


def iterate_cases(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from iterate_cases(test)
        else:
            yield test


def missing_facilities():
    """What this run needs and does not have: the programs it was given, an X display and a
    session bus (the test runs under xvfb-run and dbus-run-session)."""
    missing = []
    for name, path in (("--program", ARGS.program), ("--phone", ARGS.phone)):
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            missing.append("%s %s is not an executable file" % (name, path))
    if not os.environ.get("DISPLAY"):
        missing.append("no X display (DISPLAY is not set)")
    elif subprocess.run(["xwininfo", "-root"], capture_output=True).returncode != 0:
        missing.append("the X display %s does not answer" % os.environ["DISPLAY"])
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        missing.append("no session bus (DBUS_SESSION_BUS_ADDRESS is not set)")
    return missing


if __name__ == "__main__":
    main()
