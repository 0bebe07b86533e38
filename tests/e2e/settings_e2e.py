#!/usr/bin/python3
"""End-to-end test of the settings window, driven as a user would: clicks and keys on the page's
elements through WebKitWebDriver, never a command from the test. Pairing needs an adapter with
an address, so the flow runs in a user and network namespace of its own.

    settings_e2e.py --program build/.../app/mirevo-desktop --phone build/.../e2e_phone [--figures FILE]
"""
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_e2e as base  # noqa: E402
import measure_idle as measure  # noqa: E402

ENTER = "\ue007"
CONTROL = "\ue009"
RELEASE = "\ue000"


def tree_pss(root):
    """PSS in MiB of every process below `root` (the program and its WebKit processes)."""
    total = 0.0
    for pid in measure.children(root):
        try:
            total += measure.memory(pid).get("Pss", 0)
        except OSError:
            pass
    return total


class SettingsWindowFlow(base.WebDriverCase):
    """Runs only inside the namespace that SettingsInNamespaceTest makes."""

    def setUp(self):
        if not base.ARGS.in_netns:
            self.skipTest("runs inside SettingsInNamespaceTest's network namespace")
        for tool in ("rsvg-convert", "zbarimg"):
            if not shutil.which(tool):
                self.skipTest(tool + " is not installed")
        super().setUp()

    # ---- the flow ----

    def test_pair_by_qr_and_code_remove_rename_and_arabic(self):
        os.makedirs(self.profile.app_data, mode=0o700)
        began = time.monotonic()
        self.start_session()
        self.wait_element('#content .page[data-page="phones"]', 20)
        base.FIGURES["settings_start_to_first_draw_ms"] = round((time.monotonic() - began) * 1000)
        base.FIGURES["settings_first_draw_ms_of_page"] = round(self.app("done(app.timing().first);"), 1)

        # Add a phone: the page shows the QR code; the test phone reads it and pairs by proof.
        self.click("#add-phone")
        self.wait_element("#add-qr svg")
        svg = self.script("return document.querySelector('#add-qr svg').outerHTML;")
        self.assertRegex(self.text_of("#add-timer"), r"\d+:\d\d")
        text = base.read_pairing_qr(svg, self.profile.root)
        pin, secret = base.pairing_secrets(text)
        first = subprocess.Popen([base.ARGS.phone, "pair_qr", str(self.profile.tcp), pin, secret],
                                 env=self.profile.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        second = None
        try:
            paired = first.stdout.readline().split()
            self.assertEqual(paired[:1], ["paired"], paired)
            first_id = paired[1]
            self.assertTrue(first.stdout.readline().startswith("status "))
            # The pushed "changed" draws the row, connected, without any action of the test.
            self.wait_element('.phone.on[data-phone="%s"]' % first_id)
            base.FIGURES["settings_redraw_script_ms"] = round(self.app("done(app.timing().last);"), 2)
            base.FIGURES["settings_tree_pss_mib"] = round(tree_pss(self.driver.pid), 1)

            # The pairing claimed the window and closed Add; the user opens it again.
            self.assertTrue(base.wait_for(lambda: self.find("#add-qr svg") is None, 10), self.page_state())
            if self.find("#add-again"):
                self.click("#add-again")
            else:
                self.click("#add-phone")
            self.wait_element("#add-qr svg")
            # A second phone asks for code pairing: the window shows its code, the user allows it.
            second = subprocess.Popen([base.ARGS.phone, "pair_code", str(self.profile.tcp), pin],
                                      env=self.profile.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            line = second.stdout.readline()
            self.assertTrue(line.startswith("code "), line + second.stderr.read() if not line else line)
            code = line[len("code "):].strip()
            self.wait_element("#sas-code")
            self.assertEqual(self.text_of("#sas-code"), code)
            time.sleep(0.6)  # the confirmation ignores clicks for its first half second
            self.click("#sas-allow")
            paired = second.stdout.readline().split()
            self.assertEqual(paired[:1], ["paired"], paired)
            second_id = paired[1]
            self.assertTrue(second.stdout.readline().startswith("status "))
            self.wait_element('.phone.on[data-phone="%s"]' % second_id)
            self.assertIsNone(self.find("#sas-code"))

            # Remove, from the row's menu: the phone's session ends with "revoked" and its row goes.
            if self.find("#dialog-close"):
                self.click('#dialog-close')  # leave Add
            self.assertTrue(base.wait_for(lambda: self.find("#layer .dialog") is None, 5), self.page_state())
            self.click('[data-key="more:%s"]' % first_id)
            self.click('#menu-%s [data-key="menu:remove"]' % first_id)
            self.click("#remove-confirm")
            self.assertEqual(first.stdout.readline().strip(), "host_error:revoked")
            first.wait(10)
            self.assertTrue(base.wait_for(lambda: self.find('[data-phone="%s"]' % first_id) is None, 10))
            self.assertIsNotNone(self.find('[data-phone="%s"]' % second_id))
        finally:
            for phone in (first, second):
                if phone is None:
                    continue
                if phone.poll() is None:
                    phone.kill()
                    phone.wait(10)
                phone.stdout.close()
                phone.stderr.close()

        # A new PC name, typed and confirmed with Enter, goes to the name file and to discovery
        # while Add is open.
        self.click('[data-section="general"]')
        self.click("#pc-name")
        self.script("document.getElementById('pc-name').select();")  # the user selects the old name
        self.type_into("#pc-name", "Study PC" + ENTER)
        name_file = os.path.join(self.profile.app_data, "name")
        self.assertTrue(base.wait_for(lambda: os.path.exists(name_file) and open(name_file).read().strip() == "Study PC", 10),
                        (self.script("var e = document.getElementById('pc-name'); return e ? [e.value, document.activeElement.id] : null;"),
                         open(name_file).read() if os.path.exists(name_file) else None, self.page_state()))
        self.click('[data-section="phones"]')
        self.click("#add-phone")
        self.wait_element("#add-qr svg")
        self.assertEqual(base.discovery_reply(self.profile.udp).get("name"), "Study PC")
        self.click("#dialog-close")
        base.wait_for(lambda: self.find("#add-qr") is None, 5)

        # Choosing Arabic mirrors the page.
        self.click('[data-section="general"]')
        self.click('#app-language option[value="ar"]')
        self.assertTrue(base.wait_for(lambda: self.script("return document.documentElement.dir;") == "rtl", 10),
                        self.page_state())
        self.assertEqual(self.script("return document.documentElement.lang;"), "ar")
        self.assertEqual(self.script("return getComputedStyle(document.getElementById('window')).direction;"), "rtl")


class SettingsInNamespaceTest(unittest.TestCase):
    def test_settings_window_in_its_own_network(self):
        base.run_in_private_network(self, __file__, "SettingsWindowFlow")


if __name__ == "__main__":
    base.main()
