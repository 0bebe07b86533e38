#!/usr/bin/python3
"""End-to-end test of installing an update, run under `xvfb-run -a dbus-run-session`.

Version A (this build) is installed per user with `--install` in the profile's temporary HOME.
Version B is made from A's tree: its program with its version bytes changed and its debug
sections dropped, in a release archive with one top folder, signed in the test by Debian's
minisign. The tests' HTTPS server (e2e_https_server: its own CA, 127.0.0.1) serves B's
manifest and archive. WebKitWebDriver starts A through the per-user launcher and the Install
button of the settings window is clicked as a user would; A ends, B comes up listening from
its own folder, `current` points at B and A stays beside it.

    update_e2e.py --program build/.../app/mirevo-desktop --phone build/.../e2e_phone
                  --server build/.../e2e_https_server --build build/... [--release-mib 30] [case ...]

The figure "update_click_to_listening_ms" (the click to the new version listening, the download
from loopback included) is printed with the others, and "update_steps_ms" breaks it down: the
steps the old program times and writes to its log (download, verify, unpack, the `--version`
check, the switch, the desktop's copies, the quit), the restart's waits for the old process and
the ports, and what this script sees (the old process gone, the new one started, listening).
Measured on a release tree (-DCMAKE_BUILD_TYPE=Release -DMIREVO_TEST_AUTOMATION=ON) with
--release-mib 30.
"""
import base64
import io
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_e2e as base  # noqa: E402
import online_e2e as online  # noqa: E402

PLATFORM = "linux-x86_64"
NEXT = "1.2.0"


def program_version(program, env):
    out = subprocess.run([program, "--version"], env=env, capture_output=True, text=True, timeout=60, check=True)
    return out.stdout.split("\n")[0].split()[-1]


def install_tree(prefix):
    """This build's install tree, as its install rules lay it out, marked as a per-user one."""
    for component in ("program", "per_user_marker"):
        subprocess.run(["cmake", "--install", base.ARGS.build, "--prefix", prefix, "--component", component],
                       check=True, capture_output=True)


def main_window_shown():
    """Whether a program window of the settings window's size is viewable (the program's
    WM_CLASS instance is its name or its application id)."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    for match in re.finditer(r"^\s+(0x[0-9a-f]+) \"[^\"]*\": \(\"(?:mirevo-desktop|app\.mirevo\.desktop)\"[^)]*\)"
                             r"\s+(\d+)x(\d+)", tree, re.M):
        if int(match.group(2)) >= 760 and int(match.group(3)) >= 540:
            info = subprocess.run(["xwininfo", "-id", match.group(1)], capture_output=True, text=True).stdout
            if "IsViewable" in info:
                return True
    return False


def alive(pid):
    """Whether the process runs (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def logged_steps(log):
    """The update's steps as the program's log gives them, in milliseconds."""
    steps = {}
    for pattern in (r"mirevo: the update to \S+ is installed \((.*)\); restarting",
                    r"mirevo: \S+ is installed \(([^)]*)\)$"):
        match = re.search(pattern, log, re.M)
        if match:
            for part in match.group(1).split(", "):
                name, took, _ = part.rsplit(" ", 2)
                steps[name] = int(took)
    match = re.search(r"the quit before the restart took (\d+) ms", log)
    if match:
        steps["quit"] = int(match.group(1))
    match = re.search(r"the restart waited (\d+) ms for the old process to end and (\d+) ms for the ports", log)
    if match:
        steps["restart: old process ends"], steps["restart: ports free"] = int(match.group(1)), int(match.group(2))
    return steps


def with_version(program_bytes, old, new):
    """The program with every NUL-ended copy of its version text replaced (same length)."""
    assert len(old) == len(new)
    needle = old.encode() + b"\0"
    count = program_bytes.count(needle)
    assert count > 0, "no version text in the program"
    return program_bytes.replace(needle, new.encode() + b"\0"), count


class UpdateInstallTest(base.WebDriverCase):
    """A per-user install with an update key ("direct") installs B beside itself and restarts as B."""

    def setUp(self):
        base.require_tools(self, "minisign", "objcopy")
        self.server = online.TestServer()
        self.addCleanup(self.server.close)
        self.work = tempfile.mkdtemp(prefix="mirevo-e2e-update-")
        self.addCleanup(shutil.rmtree, self.work, True)
        public, self.secret = os.path.join(self.work, "key.pub"), os.path.join(self.work, "key.sec")
        subprocess.run(["minisign", "-G", "-W", "-p", public, "-s", self.secret], check=True, capture_output=True)
        with open(public, "rb") as f:
            self.public_key = base64.b64encode(f.read()).decode()
        super().setUp()
        env = self.profile.env
        self.current = program_version(base.ARGS.program, env)
        # A: this build's tree, installed per user.
        self.tree_a = os.path.join(self.work, "mirevo-desktop-%s-%s" % (self.current, PLATFORM))
        install_tree(self.tree_a)
        done = subprocess.run([os.path.join(self.tree_a, "bin", "mirevo-desktop"), "--install"], env=env,
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.root = os.path.join(self.profile.home, ".local", "lib", "mirevo-desktop")
        self.launcher = os.path.join(self.profile.home, ".local", "bin", "mirevo-desktop")
        self.assertEqual(os.readlink(os.path.join(self.root, "current")), self.current)

    def program_environment(self):
        return {
            "MIREVO_TEST_DOWNLOAD_HOST": "127.0.0.1:%d" % self.server.port,
            "MIREVO_TEST_UPDATER_PUBLIC_KEY": self.public_key,
            "MIREVO_TEST_CA_FILE": self.server.ca_file,
        }

    def release_archive(self, extra=None, program=None, windows_of_a=False):
        """B's archive: A's tree under B's top folder, its program and its windows' program
        saying B (or `program`'s bytes; `windows_of_a`: A's windows' program as it is);
        `extra` adds members."""
        top = "mirevo-desktop-%s-%s" % (NEXT, PLATFORM)
        stripped = os.path.join(self.work, "program-b")
        subprocess.run(["objcopy", "--strip-debug", os.path.join(self.tree_a, "bin", "mirevo-desktop"), stripped],
                       check=True, capture_output=True)
        with open(stripped, "rb") as f:
            program = program or with_version(f.read(), self.current, NEXT)[0]
        archive = os.path.join(self.work, top + ".tar")
        with tarfile.open(archive, "w", format=tarfile.USTAR_FORMAT) as tar:
            def add_bytes(name, data, mode):
                info = tarfile.TarInfo(name)
                info.size, info.mode, info.mtime = len(data), mode, int(time.time())
                tar.addfile(info, io.BytesIO(data))
            for folder, dirs, files in os.walk(self.tree_a):
                relative = os.path.relpath(folder, self.tree_a)
                inside = top if relative == "." else top + "/" + relative
                info = tarfile.TarInfo(inside)
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                tar.addfile(info)
                for name in sorted(files):
                    path = os.path.join(folder, name)
                    if os.path.islink(path):
                        continue
                    if inside + "/" + name == top + "/bin/mirevo-desktop":
                        add_bytes(inside + "/" + name, program, 0o755)
                    elif inside + "/" + name == top + "/lib/mirevo-desktop/mirevo-windows" and not windows_of_a:
                        # The program starts only a windows' program of its own version.
                        with open(path, "rb") as f:
                            windows = with_version(f.read(), self.current, NEXT)[0]
                        add_bytes(inside + "/" + name, windows, os.stat(path).st_mode & 0o777)
                    elif name == "app.mirevo.desktop.metainfo.xml":
                        with open(path) as f:
                            metainfo = f.read().replace('version="%s"' % self.current, 'version="%s"' % NEXT)
                        add_bytes(inside + "/" + name, metainfo.encode(), 0o644)
                    elif name == "installed-as":
                        with open(path) as f:
                            marker = f.read().replace("version=" + self.current, "version=" + NEXT)
                        add_bytes(inside + "/" + name, marker.encode(), 0o644)
                    else:
                        with open(path, "rb") as f:
                            add_bytes(inside + "/" + name, f.read(), os.stat(path).st_mode & 0o777)
            for name, data in (extra or []):
                add_bytes(name, data, 0o644)
            # For the figure of a release of a given size: random bytes that no compression shrinks.
            if base.ARGS.release_mib:
                short = base.ARGS.release_mib * 1024 * 1024 - tar.offset - 3 * 512 - 10240
                if short > 0:
                    add_bytes(top + "/share/mirevo-desktop/padding", os.urandom(short), 0o644)
        return archive

    def serve_release(self, archive, delay_ms=0):
        subprocess.run(["minisign", "-S", "-s", self.secret, "-m", archive, "-x", archive + ".minisig",
                        "-t", "mirevo-desktop %s %s" % (NEXT, PLATFORM)], check=True, capture_output=True)
        with open(archive + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        self.download = "/dl/desktop/" + os.path.basename(archive)
        manifest = os.path.join(self.work, "latest.json")
        with open(manifest, "w") as f:
            json.dump({"version": NEXT, "protocol": 3, "platforms": {PLATFORM: {
                "url": "https://127.0.0.1:%d%s" % (self.server.port, self.download), "signature": signature,
                "length": os.path.getsize(archive)}}}, f)
        self.server.serve("/dl/desktop/v3/latest.json", manifest)
        if delay_ms:
            # The archive's answer waits: a download that is still running when a phone comes in.
            self.server.process.stdin.write("%s=%dms@%s\n" % (self.download, delay_ms, archive))
            self.server.process.stdin.flush()
            self.assertTrue(base.wait_for(lambda: self.download in self.server.served, 10))
        else:
            self.server.serve(self.download, archive)

    def start_installed(self, expect_update=True, binary=None):
        capabilities = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": binary or self.launcher, "args": []}}}}
        self.session = self.request("POST", "/session", capabilities)["sessionId"]
        self.assertTrue(base.wait_for(lambda: base.listening(self.profile.tcp), 30), self.driver_output())
        if not expect_update:
            self.click('[data-section="about"]', 60)
            self.assertTrue(base.wait_for(lambda: self.text_of(".update-row .row-title"), 30), self.page_state())
            return
        self.click('[data-key="side-update"]', 60)
        self.assertIn(NEXT, self.text_of(".update-row .row-title"))
        self.assertEqual(self.text_of("#update-action"), "Install update")

    def running_from(self, version):
        """The pids of this profile's programs that run from `version`'s folder."""
        folder = os.path.join(os.path.realpath(self.root), version) + os.sep
        found = []
        for pid in self.profile.strays():
            try:
                if os.path.realpath("/proc/%d/exe" % pid).startswith(folder):
                    found.append(pid)
            except OSError:
                pass
        return found

    def test_install_restarts_as_the_new_version_and_keeps_the_old_one(self):
        self.serve_release(self.release_archive())
        self.start_installed()
        old = self.running_from(self.current)
        self.assertTrue(old)
        clicked = time.monotonic()
        self.click("#update-action")
        # A ends; B comes up listening from its own folder. One loop notes when each is first seen.
        seen = {}
        deadline = clicked + 120
        while "listening" not in seen and time.monotonic() < deadline:
            now = time.monotonic()
            if "old gone" not in seen and not any(alive(p) for p in old):
                seen["old gone"] = now
            if "new running" not in seen and self.running_from(NEXT):
                seen["new running"] = now
            if "new running" in seen and base.listening(self.profile.tcp):
                seen["listening"] = now
            time.sleep(0.01)
        self.assertIn("listening", seen, self.driver_output()[-3000:])
        base.FIGURES["update_click_to_listening_ms"] = round((seen["listening"] - clicked) * 1000)
        steps = logged_steps(self.driver_output())
        since = lambda what: round((seen[what] - clicked) * 1000) if what in seen else None  # noqa: E731
        steps["seen: old process gone (since the click)"] = since("old gone")
        steps["seen: new process running (since the click)"] = since("new running")
        steps["seen: new running to listening"] = round((seen["listening"] - seen["new running"]) * 1000)
        base.FIGURES["update_steps_ms"] = steps
        print("update breakdown (ms): " + ", ".join("%s %s" % (k, v) for k, v in steps.items()))
        self.assertTrue(base.wait_for(lambda: not any(alive(p) for p in old), 30))
        self.assertEqual(os.readlink(os.path.join(self.root, "current")), NEXT)
        self.assertTrue(os.path.isfile(os.path.join(self.root, self.current, "bin", "mirevo-desktop")))
        self.assertEqual(program_version(self.launcher, self.profile.env), NEXT)
        self.assertEqual(len(self.server.requests(self.download)), 1)
        # B came up: its trial is over, and its settings window shows (the start was not hidden).
        self.assertTrue(base.wait_for(lambda: not os.path.exists(os.path.join(self.root, "start-trial")), 25))
        new = self.running_from(NEXT)
        arguments = [open("/proc/%d/cmdline" % p, "rb").read().split(b"\0") for p in new]
        self.assertTrue(base.wait_for(main_window_shown, 60),
                        "%s\n%s" % (arguments, self.driver_output()[-3000:]))
        # The download is gone, the user's data is where it was.
        folder = os.path.join(self.profile.cache, "app.mirevo.desktop", "updates")
        self.assertEqual(os.listdir(folder) if os.path.isdir(folder) else [], [])
        self.assertTrue(os.path.isfile(os.path.join(self.profile.app_data, "identity.bin")))
        # The desktop's copies follow B: the menu's entry starts the launcher, the metainfo
        # names B's release.
        with open(os.path.join(self.profile.data, "metainfo", "app.mirevo.desktop.metainfo.xml")) as f:
            self.assertIn('<release version="%s"' % NEXT, f.read())
        with open(os.path.join(self.profile.data, "applications", "app.mirevo.desktop.desktop")) as f:
            self.assertIn('Exec="%s"' % self.launcher, f.read())
        # The new program's settings window says B is current. B was started by the restart,
        # not by the driver, so it ends and the driver starts it through the launcher.
        for pid in new:
            os.kill(pid, signal.SIGTERM)
        self.assertTrue(base.wait_for(lambda: not any(alive(p) for p in new), 30))
        self.request("DELETE", "/session/" + self.session)
        self.session = None
        self.start_installed(expect_update=False)
        self.assertEqual(self.text_of(".update-row .row-title"), "Mirevo is up to date")
        self.assertEqual(self.text_of(".update-row .row-desc"), "Mirevo " + NEXT)
        self.assertTrue(self.running_from(NEXT))

    def test_an_update_where_the_bin_folder_is_a_link_mends_the_launcher_and_restarts(self):
        # ~/.local/bin became a link (a dotfile manager), and the launcher that an older
        # install wrote there holds the target relative to the link's own place: it dangles.
        home_local = os.path.join(self.profile.home, ".local")
        dotfiles = os.path.join(self.profile.home, "dotfiles")
        os.makedirs(dotfiles)
        os.rename(os.path.join(home_local, "bin"), os.path.join(dotfiles, "bin"))
        os.symlink(os.path.join("..", "dotfiles", "bin"), os.path.join(home_local, "bin"))
        os.remove(self.launcher)
        os.symlink("../lib/mirevo-desktop/current/bin/mirevo-desktop", self.launcher)
        self.assertFalse(os.path.exists(self.launcher))
        self.serve_release(self.release_archive())
        self.start_installed(binary=os.path.join(self.root, self.current, "bin", "mirevo-desktop"))
        self.click("#update-action")
        # B comes up through the launcher, which the update pointed where it runs.
        self.assertTrue(base.wait_for(lambda: self.running_from(NEXT) and base.listening(self.profile.tcp), 120),
                        self.driver_output()[-3000:])
        self.assertTrue(base.wait_for(lambda: not os.path.exists(os.path.join(self.root, "start-trial")), 25))
        self.assertEqual(os.readlink(os.path.join(self.root, "current")), NEXT)
        self.assertFalse(os.path.exists(os.path.join(self.root, "refused-version")))
        self.assertEqual(program_version(self.launcher, self.profile.env), NEXT)

    def falls_back_from(self, then):
        """B says its version when asked, logs each start and its pid, then does `then`: after its
        second failed start, A runs again and refuses B. The pids B's starts logged."""
        starts = os.path.join(self.work, "b-starts")
        program = ("#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'mirevo-desktop %s'; exit 0; fi\n"
                   "echo \"$$ $0 $*\" >> '%s'\n%s\n" % (NEXT, starts, then))
        self.serve_release(self.release_archive(program=program.encode()))
        self.start_installed()
        old = self.running_from(self.current)
        self.assertTrue(old)
        self.click("#update-action")
        # B was started twice; then A's start in its place refused B and made A current again
        # (the old process's socket can outlive its main thread: the files say what happened).
        refused = os.path.join(self.root, "refused-version")
        self.assertTrue(base.wait_for(lambda: os.path.exists(refused), 150), self.driver_output()[-3000:])
        self.assertTrue(base.wait_for(lambda: not any(alive(p) for p in old), 30))
        # A runs again, from its own folder, and listens.
        self.assertTrue(base.wait_for(lambda: [p for p in self.running_from(self.current) if p not in old]
                                      and base.listening(self.profile.tcp), 60), self.driver_output()[-3000:])
        self.assertTrue(os.path.exists(starts), self.driver_output()[-3000:])
        with open(starts) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 2)
        self.assertEqual(os.readlink(os.path.join(self.root, "current")), self.current)
        with open(refused) as f:
            self.assertEqual(f.read().strip(), NEXT)
        self.assertFalse(os.path.exists(os.path.join(self.root, "start-trial")))
        self.assertEqual(program_version(self.launcher, self.profile.env), self.current)
        self.assertIn("did not come up twice", self.driver_output())
        # B stays on disk (it was not removed), the user's data is untouched.
        self.assertTrue(os.path.isdir(os.path.join(self.root, NEXT)))
        self.assertTrue(os.path.isfile(os.path.join(self.profile.app_data, "identity.bin")))
        return [int(line.split()[0]) for line in lines]

    def test_a_version_that_dies_at_its_start_gives_way_to_the_one_before(self):
        self.falls_back_from("exit 1")

    def test_a_version_that_hangs_at_its_start_is_ended_and_gives_way_to_the_one_before(self):
        # B neither listens nor ends: each start is ended at the bound, which frees the
        # single-instance lock for the next.
        pids = self.falls_back_from("exec sleep 300")
        self.assertEqual(self.driver_output().count("did not listen in time and was ended"), 2)
        for pid in pids:
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    self.assertNotEqual(f.read(), b"sleep\0" + b"300\0", "B's start %d was left running" % pid)
            except FileNotFoundError:
                pass

    def test_a_phone_that_comes_in_during_the_download_stops_the_install(self):
        os.makedirs(self.profile.app_data, mode=0o700, exist_ok=True)
        phone_id, token = secrets.token_hex(16), secrets.token_hex(32)
        made = self.profile.run_phone("register", self.profile.app_data, self.profile.seal_key, phone_id, token)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.serve_release(self.release_archive(), delay_ms=4000)
        self.start_installed()
        self.click("#update-action")
        self.assertTrue(base.wait_for(lambda: self.server.requests(self.download), 30), self.page_state())
        phone = subprocess.Popen([base.ARGS.phone, "session", self.profile.app_data, self.profile.seal_key,
                                  str(self.profile.tcp), phone_id, token],
                                 env=self.profile.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(phone.stderr.close)
        self.addCleanup(phone.stdout.close)
        self.addCleanup(phone.kill)
        first = phone.stdout.readline().strip()
        self.assertEqual(first, "session", phone.stderr.read() if first != "session" else "")
        busy = "Finish pairing and disconnect your phone before installing."
        shown = base.wait_for(lambda: self.text_of(".update-row .row-desc") == busy, 60, 0.1)
        self.assertTrue(shown, self.page_state())
        # Nothing was installed, the phone is still connected, and the update is still offered.
        self.assertEqual(os.readlink(os.path.join(self.root, "current")), self.current)
        self.assertEqual(sorted(os.listdir(self.root)), [self.current, "current"])
        self.assertIsNone(phone.poll())
        self.assertTrue(base.listening(self.profile.tcp))
        self.assertEqual(self.text_of("#update-action"), "Install update")

    def click_install_and_see_it_refused(self):
        """Install, then the card says the install failed and the install tree is as it was."""
        self.click("#update-action")
        shown = base.wait_for(lambda: self.text_of(".update-row .row-desc") == "Could not install the verified update.",
                              120, 0.1)
        self.assertTrue(shown, self.page_state())
        self.assertEqual(os.readlink(os.path.join(self.root, "current")), self.current)
        self.assertEqual(sorted(os.listdir(self.root)), [self.current, "current"])

    def test_an_archive_with_a_parent_entry_is_refused_and_current_stays(self):
        top = "mirevo-desktop-%s-%s" % (NEXT, PLATFORM)
        self.serve_release(self.release_archive(extra=[(top + "/../../escaped", b"x")]))
        self.start_installed()
        self.click_install_and_see_it_refused()
        self.assertFalse(os.path.exists(os.path.join(self.work, "escaped")))
        self.assertTrue(base.listening(self.profile.tcp))

    def test_a_release_whose_windows_program_is_not_its_own_is_refused_and_current_stays(self):
        # B's program with A's windows' program: B's --version, the check before the switch,
        # finds it of another build.
        self.serve_release(self.release_archive(windows_of_a=True))
        self.start_installed()
        self.click_install_and_see_it_refused()
        self.assertIn("the release's program failed to start", self.driver_output())
        self.assertTrue(base.listening(self.profile.tcp))


def add_arguments(parser):
    parser.add_argument("--server", required=True)
    parser.add_argument("--build", required=True)
    # Figures only: pads the release archive to this many MiB (the figure is the time from the
    # click to the new version listening).
    parser.add_argument("--release-mib", type=int, default=0)


if __name__ == "__main__":
    base.main(add_arguments)
