#!/usr/bin/python3
"""End-to-end test of the installed program: the build tree installed as the Debian package
lays it out (under a temporary DESTDIR, with the package's install mark) and as the per-user
install (--install into a temporary HOME), each started by WebKitWebDriver. Each says how it
was installed on its About page (screenshots in MIREVO_SHOTS or the temporary folder) and
starts at sign-in through its launcher.

    install_e2e.py --program build/.../app/mirevo-desktop --phone ... --build build/...
"""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_e2e as base  # noqa: E402

# Any non-blank key makes a "direct" install; no check runs (automatic checks are off and the
# download host is a closed port on loopback).
UPDATE_KEY = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkK"
SHOTS = os.environ.get("MIREVO_SHOTS", os.path.join(tempfile.gettempdir(), "mirevo-e2e-shots"))


class InstalledProgram(base.WebDriverCase):
    def program_environment(self):
        return {"MIREVO_TEST_UPDATER_PUBLIC_KEY": UPDATE_KEY, "MIREVO_TEST_DOWNLOAD_HOST": "127.0.0.1:9"}

    def setUp(self):
        super().setUp()
        self.built = base.ARGS.program
        self.addCleanup(setattr, base.ARGS, "program", self.built)
        os.makedirs(self.profile.app_data, mode=0o700)
        open(os.path.join(self.profile.app_data, "automatic-updates-off"), "w").close()

    def install_tree(self, component):
        """The build tree's files as `cmake --install` puts them under /usr, with one mark."""
        destdir = os.path.join(self.profile.root, "destdir")
        for each in ("program", component):
            subprocess.run(["cmake", "--install", base.ARGS.build, "--prefix", "/usr", "--component", each],
                           env=dict(os.environ, DESTDIR=destdir), check=True, capture_output=True, timeout=300)
        return os.path.join(destdir, "usr")

    def about(self, name):
        """The About page's rows, after a screenshot of it."""
        self.wait_element('#content .page[data-page="phones"]', 30)
        self.click('[data-section="about"]')
        self.wait_element('.page[data-page="about"] .trust-row')
        self.script("return null;")  # one round trip more: the page has drawn the rows
        os.makedirs(SHOTS, exist_ok=True)
        # The X server's picture of the screen (WebDriver's own screenshot waits for a
        # compositor that this display does not have).
        shot = os.path.join(SHOTS, "about-%s-program.png" % name)
        grab = ("import gi, sys; gi.require_version('Gdk', '3.0'); from gi.repository import Gdk; Gdk.init([]);"
                "w = Gdk.get_default_root_window();"
                "Gdk.pixbuf_get_from_window(w, 0, 0, w.get_width(), w.get_height()).savev(sys.argv[1], 'png', [], [])")
        subprocess.run(["/usr/bin/python3", "-c", grab, shot], env=self.profile.env, check=True, timeout=30)
        return self.script("return Array.from(document.querySelectorAll('.page[data-page=\"about\"] .row-text'),"
                           " function (e) { return e.innerText.replace(/[\\u2066-\\u2069]/g, '').trim(); });")

    def autostart_exec(self):
        with open(os.path.join(self.profile.config, "autostart", "Mirevo.desktop")) as f:
            return [line for line in f.read().splitlines() if line.startswith("Exec=")]

    def test_package_is_updated_by_the_package_manager(self):
        usr = self.install_tree("package_marker")
        base.ARGS.program = os.path.join(usr, "bin", "mirevo-desktop")
        self.start_session()
        status = self.ok("update_status", {})
        self.assertEqual((status["channel"], status["trust"]), ("msix", "package"), status)
        self.assertRegex(status["publisher"] or "", r"^Mirevo <packages@")
        rows = self.about("package")
        self.assertEqual(rows[0], "Installed as a system package\nUpdated by your system's package manager.")
        self.assertTrue(rows[1].startswith("Packaged by Mirevo <packages@"), rows)
        self.assertIsNone(self.find("#update-action"))
        # The first run turns on the start at sign-in, at the package's program.
        self.assertEqual(self.autostart_exec(), ['Exec="%s" --hidden' % base.ARGS.program])

    def test_per_user_install_updates_itself_and_starts_through_its_launcher(self):
        usr = self.install_tree("per_user_marker")
        said = subprocess.run([os.path.join(usr, "bin", "mirevo-desktop"), "--install"], env=self.profile.env,
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(said.returncode, 0, said.stderr)
        launcher = os.path.join(self.profile.home, ".local", "bin", "mirevo-desktop")
        base.ARGS.program = launcher
        self.start_session()
        status = self.ok("update_status", {})
        self.assertEqual((status["channel"], status["trust"], status["publisher"]), ("direct", "updater", None))
        rows = self.about("per-user")
        self.assertTrue(rows[0].startswith("Mirevo is up to date\n"), rows)
        self.assertIn("Updates from the Mirevo website\nMirevo installs only updates that carry its own signature.",
                      rows)
        self.assertIsNotNone(self.find("#update-action"))
        # The first run turns on the start at sign-in: at the launcher, never a versioned folder.
        self.assertEqual(self.autostart_exec(), ['Exec="%s" --hidden' % launcher])

    def test_per_user_install_where_the_bin_folder_is_a_link(self):
        # ~/.local/bin made by a dotfile manager: a link to a folder elsewhere in the home.
        dotfiles = os.path.join(self.profile.home, "dotfiles", "bin")
        os.makedirs(dotfiles)
        os.makedirs(os.path.join(self.profile.home, ".local"), exist_ok=True)
        os.symlink(os.path.join("..", "dotfiles", "bin"), os.path.join(self.profile.home, ".local", "bin"))
        usr = self.install_tree("per_user_marker")
        said = subprocess.run([os.path.join(usr, "bin", "mirevo-desktop"), "--install"], env=self.profile.env,
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(said.returncode, 0, said.stderr)
        launcher = os.path.join(self.profile.home, ".local", "bin", "mirevo-desktop")
        version = subprocess.run([launcher, "--version"], env=self.profile.env, capture_output=True, text=True,
                                 timeout=60)
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertTrue(version.stdout.startswith("mirevo-desktop "), version.stdout)


if __name__ == "__main__":
    base.main(lambda parser: parser.add_argument("--build", required=True))
