#!/usr/bin/env python3
"""The install tree, the Debian package and the per-user release archive of a build tree.

Installs the tree into a temporary DESTDIR and checks its file list, the desktop entry
(desktop-file-validate) and the metainfo (appstreamcli); packs the same tree with CPack and
checks the package's control fields and contents (dpkg-deb) and lintian's errors; unpacks
the archive and runs its --install, the launcher and --uninstall against a temporary HOME.
The build tree's own program is packed: no second tree is built.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

ARGS = None
ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256, 512]
DESKTOP_ID = "app.mirevo.desktop"

# Every file of the install tree, relative to the prefix.
PROGRAM_FILES = sorted(
    ["bin/mirevo-desktop",
     "lib/mirevo-desktop/mirevo-windows",
     f"share/applications/{DESKTOP_ID}.desktop",
     f"share/metainfo/{DESKTOP_ID}.metainfo.xml",
     f"share/icons/hicolor/scalable/apps/{DESKTOP_ID}.svg",
     "lib/udev/rules.d/70-mirevo-uinput.rules",
     "lib/modules-load.d/mirevo-uinput.conf",
     "share/doc/mirevo-desktop/copyright",
     "share/doc/mirevo-desktop/changelog.gz",
     "share/man/man1/mirevo-desktop.1.gz"]
    + [f"share/icons/hicolor/{s}x{s}/apps/{DESKTOP_ID}.png" for s in ICON_SIZES])
MARKER = "share/mirevo-desktop/installed-as"


def run(command, check=True, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=kwargs.pop("timeout", 600), **kwargs)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} ended with {result.returncode}:\n{result.stdout}{result.stderr}")
    return result


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def files_under(root):
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(found)


def require(tool):
    path = shutil.which(tool)
    if path is None:
        raise AssertionError(f"{tool} is missing; tools/setup.sh installs it")
    return path


class Packages:
    """The build tree packed once for every case: the .deb and the archive."""
    folder = None
    deb = None
    archive = None

    @classmethod
    def make(cls):
        if cls.folder is not None:
            return
        cls.folder = tempfile.mkdtemp(prefix="mirevo-packages-")
        run(["cpack", "--config", os.path.join(ARGS.build, "CPackConfig.cmake"), "-B", cls.folder])
        for name in os.listdir(cls.folder):
            if name.endswith(".deb"):
                cls.deb = os.path.join(cls.folder, name)
            elif name.endswith(".tar.xz"):
                cls.archive = os.path.join(cls.folder, name)


class InstallTree(unittest.TestCase):
    def setUp(self):
        self.destdir = tempfile.mkdtemp(prefix="mirevo-destdir-")
        self.addCleanup(shutil.rmtree, self.destdir, True)
        run(["cmake", "--install", ARGS.build, "--prefix", "/usr"], env=dict(os.environ, DESTDIR=self.destdir))
        self.usr = os.path.join(self.destdir, "usr")

    def test_file_list_is_the_programs_and_no_install_mark(self):
        # A plain install carries neither package's mark: the program then counts as a build tree.
        self.assertEqual(files_under(self.destdir), ["usr/" + f for f in PROGRAM_FILES])
        self.assertTrue(os.access(os.path.join(self.usr, "bin/mirevo-desktop"), os.X_OK))

    def test_desktop_entry_validates_and_names_the_program(self):
        entry = os.path.join(self.usr, f"share/applications/{DESKTOP_ID}.desktop")
        result = run([require("desktop-file-validate"), entry], check=False)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
        text = read(entry)
        for line in ["Name=Mirevo", f"Icon={DESKTOP_ID}", "Exec=mirevo-desktop", "StartupWMClass=mirevo-desktop",
                     "StartupNotify=true", "Type=Application"]:
            self.assertIn("\n" + line + "\n", text)
        self.assertRegex(text, r"\nComment=\S")
        self.assertRegex(text, r"\nCategories=\S+;")
        self.assertRegex(text, r"\nKeywords=\S+;")

    def test_metainfo_validates_with_this_version(self):
        metainfo = os.path.join(self.usr, f"share/metainfo/{DESKTOP_ID}.metainfo.xml")
        result = run([require("appstreamcli"), "validate", "--no-net", "--pedantic", metainfo], check=False)
        report = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, report)
        self.assertNotRegex(report, r"(?m)^\s*[EW]:", report)
        text = read(metainfo)
        self.assertIn(f'<release version="{ARGS.version}"', text)
        self.assertIn(f'<launchable type="desktop-id">{DESKTOP_ID}.desktop</launchable>', text)
        self.assertIn("<binary>mirevo-desktop</binary>", text)

    def test_icons_have_their_sizes(self):
        for size in ICON_SIZES:
            png = os.path.join(self.usr, f"share/icons/hicolor/{size}x{size}/apps/{DESKTOP_ID}.png")
            with open(png, "rb") as f:
                header = f.read(24)
            self.assertEqual(header[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual((int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")),
                             (size, size), png)


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        Packages.make()

    def control(self):
        text = run(["dpkg-deb", "-f", Packages.deb]).stdout
        fields = {}
        for line in text.splitlines():
            if line and not line[0].isspace() and ":" in line:
                key, value = line.split(":", 1)
                fields[key] = value.strip()
        return fields

    def test_name_and_control_fields(self):
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        deb_version = ARGS.version.replace("-", "~")
        self.assertEqual(os.path.basename(Packages.deb), f"mirevo-desktop_{deb_version}_{arch}.deb")
        fields = self.control()
        self.assertEqual(fields["Package"], "mirevo-desktop")
        self.assertEqual(fields["Version"], deb_version)
        self.assertEqual(fields["Architecture"], arch)
        self.assertTrue(fields["Maintainer"])
        self.assertEqual(fields["Recommends"], "bluez, xdg-desktop-portal")
        # Depends is worked out from the libraries the program links.
        for library in ["libgtk-3-0", "libwebkit2gtk-4.1-0", "libssl3", "libcurl4", "libc6"]:
            self.assertRegex(fields["Depends"], r"(^|, )" + re.escape(library) + r"( \(|,|$)", fields["Depends"])
        self.assertIn("postinst", run(["dpkg-deb", "-I", Packages.deb]).stdout)

    def test_contents_are_the_tree_under_usr_with_the_package_mark(self):
        listing = run(["dpkg-deb", "-c", Packages.deb]).stdout
        files = sorted(line.split()[-1].lstrip(".").lstrip("/") for line in listing.splitlines()
                       if not line.startswith("d"))
        self.assertEqual(files, sorted(["usr/" + f for f in PROGRAM_FILES + [MARKER]]))
        for line in listing.splitlines():
            self.assertTrue(line.split()[1] == "root/root", line)
        unpacked = tempfile.mkdtemp(prefix="mirevo-deb-")
        self.addCleanup(shutil.rmtree, unpacked, True)
        run(["dpkg-deb", "-x", Packages.deb, unpacked])
        mark = read(os.path.join(unpacked, "usr", MARKER))
        self.assertRegex(mark, r"^kind=package\nversion=" + re.escape(ARGS.version) + r"\npublisher=\S")

    def test_lintian_reports_no_error(self):
        result = run([require("lintian"), "--tag-display-limit", "0", Packages.deb], check=False)
        report = result.stdout + result.stderr
        errors = [line for line in report.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], report)
        # None is left either; a new one is worth a look before it is accepted.
        warnings = [line for line in report.splitlines() if line.startswith("W:")]
        self.assertEqual(warnings, [], report)
        print("lintian:\n" + report, file=sys.stderr)

    def test_maintainer_scripts_succeed_without_udev_or_module(self):
        # A container: no udevadm, no modprobe that works. The scripts must still succeed.
        scripts = tempfile.mkdtemp(prefix="mirevo-control-")
        self.addCleanup(shutil.rmtree, scripts, True)
        run(["dpkg-deb", "-e", Packages.deb, scripts])
        empty_path = tempfile.mkdtemp(prefix="mirevo-path-")
        self.addCleanup(shutil.rmtree, empty_path, True)
        for name in ["modprobe", "udevadm"]:
            fake = os.path.join(empty_path, name)
            with open(fake, "w") as f:
                f.write("#!/bin/sh\nexit 1\n")
            os.chmod(fake, 0o755)
        env = {"PATH": empty_path + ":/usr/bin:/bin"}
        for script, argument in [("postinst", "configure"), ("postrm", "remove"), ("postrm", "purge")]:
            result = run(["/bin/sh", os.path.join(scripts, script), argument], env=env, check=False)
            self.assertEqual(result.returncode, 0, f"{script} {argument}: {result.stderr}")


class PerUserArchive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        Packages.make()

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="mirevo-archive-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.home = os.path.join(self.work, "home")
        os.makedirs(self.home)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        self.env.update(HOME=self.home, PATH=os.path.join(self.home, ".local/bin") + ":/usr/bin:/bin")
        with tarfile.open(Packages.archive) as archive:
            names = archive.getnames()
            archive.extractall(self.work, filter="tar") if hasattr(tarfile, "data_filter") else archive.extractall(self.work)
        self.top = {n.split("/")[0] for n in names}
        self.tree = os.path.join(self.work, next(iter(self.top)))

    def program(self, *arguments, path=None, check=True):
        return run([path or os.path.join(self.tree, "bin/mirevo-desktop"), *arguments], env=self.env, check=check)

    def test_archive_is_one_folder_holding_the_tree(self):
        arch = os.uname().machine
        self.assertEqual(os.path.basename(Packages.archive), f"mirevo-desktop-{ARGS.version}-linux-{arch}.tar.xz")
        self.assertEqual(self.top, {f"mirevo-desktop-{ARGS.version}-linux-{arch}"})
        self.assertEqual(files_under(self.tree), sorted(PROGRAM_FILES + [MARKER]))
        self.assertEqual(read(os.path.join(self.tree, MARKER)), f"kind=per-user\nversion={ARGS.version}\n")

    def test_install_launch_again_and_uninstall(self):
        self.assertEqual(self.program("--version").stdout, f"mirevo-desktop {ARGS.version}\n")
        said = self.program("--install").stdout
        root = os.path.join(self.home, ".local/lib/mirevo-desktop")
        launcher = os.path.join(self.home, ".local/bin/mirevo-desktop")
        self.assertTrue(said.startswith(f"Installed Mirevo {ARGS.version} in {root}/{ARGS.version}"), said)
        self.assertEqual(os.readlink(os.path.join(root, "current")), ARGS.version)
        self.assertEqual(os.readlink(launcher), "../lib/mirevo-desktop/current/bin/mirevo-desktop")
        # The launcher runs the installed program.
        self.assertEqual(self.program("--version", path=launcher).stdout, f"mirevo-desktop {ARGS.version}\n")
        entry = os.path.join(self.home, f".local/share/applications/{DESKTOP_ID}.desktop")
        self.assertIn(f'\nExec="{launcher}"\n', read(entry))
        result = run([require("desktop-file-validate"), entry], check=False)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
        self.assertTrue(os.path.exists(os.path.join(self.home, f".local/share/icons/hicolor/512x512/apps/{DESKTOP_ID}.png")))

        # Again, and from the installed copy itself: the same install.
        self.program("--install")
        self.program("--install", path=launcher)
        self.assertEqual(sorted(os.listdir(root)), sorted([ARGS.version, "current"]))

        data = os.path.join(self.home, ".local/share/app.mirevo.desktop")
        os.makedirs(data)
        with open(os.path.join(data, "phones.bin"), "w") as f:
            f.write("pairings")
        said = self.program("--uninstall", path=launcher).stdout
        self.assertIn("your pairings and settings stay", said)
        self.assertFalse(os.path.lexists(root))
        self.assertFalse(os.path.lexists(launcher))
        self.assertFalse(os.path.exists(entry))
        self.assertEqual(read(os.path.join(data, "phones.bin")), "pairings")

    def test_damaged_tree_or_no_home_is_a_clear_error(self):
        os.remove(os.path.join(self.tree, f"share/applications/{DESKTOP_ID}.desktop"))
        result = self.program("--install", check=False)
        self.assertEqual(result.returncode, 1)
        self.assertIn("is missing. Unpack the release archive again", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".local")))
        self.env.pop("HOME")
        result = self.program("--uninstall", check=False)
        self.assertEqual(result.returncode, 1)
        self.assertIn("HOME", result.stderr)
        result = self.program("--install", "--hidden", check=False)
        self.assertEqual(result.returncode, 2)
        self.assertIn("--install takes no other argument", result.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--version", required=True)
    ARGS, rest = parser.parse_known_args()
    result = unittest.main(argv=[sys.argv[0], "-v"] + rest, exit=False).result
    if Packages.folder:
        shutil.rmtree(Packages.folder, True)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
