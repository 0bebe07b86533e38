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
from loopback included) is printed with the others; measured on a release tree
(-DCMAKE_BUILD_TYPE=Release -DMIREVO_TEST_AUTOMATION=ON) with --release-mib 30.
"""
import base64
import io
import json
import os
import re
import shutil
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
        for tool in ("minisign", "objcopy"):
            if not shutil.which(tool):
                self.skipTest(tool + " is not installed")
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

    def release_archive(self, extra=None):
        """B's archive: A's tree under B's top folder, its program saying B; `extra` adds members."""
        top = "mirevo-desktop-%s-%s" % (NEXT, PLATFORM)
        stripped = os.path.join(self.work, "program-b")
        subprocess.run(["objcopy", "--strip-debug", os.path.join(self.tree_a, "bin", "mirevo-desktop"), stripped],
                       check=True, capture_output=True)
        with open(stripped, "rb") as f:
            program, _ = with_version(f.read(), self.current, NEXT)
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

    def serve_release(self, archive):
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
        self.server.serve(self.download, archive)

    def start_installed(self):
        capabilities = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": self.launcher, "args": []}}}}
        self.session = self.request("POST", "/session", capabilities)["sessionId"]
        self.assertTrue(base.wait_for(lambda: base.listening(self.profile.tcp), 30), self.driver_output())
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
        # A ends; B comes up listening from its own folder.
        self.assertTrue(base.wait_for(lambda: not base.listening(self.profile.tcp) or self.running_from(NEXT), 120, 0.02))
        stopped = time.monotonic()
        self.assertTrue(base.wait_for(lambda: self.running_from(NEXT), 120, 0.02), self.driver_output()[-3000:])
        started = time.monotonic()
        self.assertTrue(base.wait_for(lambda: base.listening(self.profile.tcp), 120, 0.02), self.driver_output()[-3000:])
        base.FIGURES["update_click_to_listening_ms"] = round((time.monotonic() - clicked) * 1000)
        base.FIGURES["update_click_to_old_stopped_ms"] = round((stopped - clicked) * 1000)
        base.FIGURES["update_new_started_to_listening_ms"] = round((time.monotonic() - started) * 1000)
        self.assertTrue(base.wait_for(lambda: not any(os.path.exists("/proc/%d" % p) and
                                                      open("/proc/%d/stat" % p).read().split()[2] != "Z"
                                                      for p in old), 30))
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

    def test_an_archive_with_a_parent_entry_is_refused_and_current_stays(self):
        top = "mirevo-desktop-%s-%s" % (NEXT, PLATFORM)
        self.serve_release(self.release_archive(extra=[(top + "/../../escaped", b"x")]))
        self.start_installed()
        self.click("#update-action")
        shown = base.wait_for(lambda: self.text_of(".update-row .row-desc") == "Could not install the verified update.",
                              120, 0.1)
        self.assertTrue(shown, self.page_state())
        self.assertEqual(os.readlink(os.path.join(self.root, "current")), self.current)
        self.assertEqual(sorted(os.listdir(self.root)), [self.current, "current"])
        self.assertFalse(os.path.exists(os.path.join(self.work, "escaped")))
        self.assertTrue(base.listening(self.profile.tcp))


def add_arguments(parser):
    parser.add_argument("--server", required=True)
    parser.add_argument("--build", required=True)
    # Figures only: pads the release archive to this many MiB (the figure is the time from the
    # click to the new version listening).
    parser.add_argument("--release-mib", type=int, default=0)


if __name__ == "__main__":
    base.main(add_arguments)
