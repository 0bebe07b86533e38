#!/usr/bin/python3
"""End-to-end test of the pages inside the real program, run under `xvfb-run -a dbus-run-session`:
the scripts run under the program's own security policy on its own scheme, inline scripts and
plain markup are refused, the replies reach the page with their members in order, and the
flyout draws and fits itself when the tray opens it.

    pages_e2e.py --program build/.../app/mirevo-desktop --phone build/.../e2e_phone [--figures FILE]
"""
import json
import os
import secrets
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import desktop_e2e  # noqa: E402
from desktop_e2e import FIGURES, Profile, WebDriverCase, program_windows, wait_for  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(HERE))


def fixture_keys():
    with open(os.path.join(SOURCE, "ui", "test", "fixtures", "view.json")) as f:
        view = json.load(f)
    return list(view), list(view["phones"][0])


class PagesInProgram(WebDriverCase):
    def run_script(self, body, *args):
        """Runs `body` in the settings page; it calls done(value) once."""
        script = "var done = arguments[arguments.length - 1];" + body
        return self.request("POST", "/session/%s/execute/async" % self.session, {"script": script, "args": list(args)})

    def test_scripts_policy_and_member_order(self):
        os.makedirs(self.profile.app_data, mode=0o700)
        made = self.profile.run_phone("register", self.profile.app_data, self.profile.seal_key, secrets.token_hex(16),
                                      secrets.token_hex(32))
        self.assertEqual(made.returncode, 0, made.stderr)
        self.start_session("--hidden")

        page = self.run_script(
            "import('/js/shared/markup.js').then(function (Markup) {"
            # The scripts are modules: the page's globals are the bridge's and nothing else.
            "var out = {globals: Object.getOwnPropertyNames(window).filter(function (n) { return /^(MV|__mv)/.test(n); }).sort()};"
            "var div = document.createElement('div');"
            "try { div.innerHTML = '<b>x</b>'; out.plain = 'set'; } catch (e) { out.plain = e.name; }"
            "try { div.innerHTML = Markup.html('<svg><rect width=\"1\" height=\"1\"/></svg>'); out.drawing = div.firstChild.nodeName; }"
            " catch (e) { out.drawing = e.name; }"
            "try { trustedTypes.createPolicy('other', {createHTML: function (s) { return s; }}); out.other = 'made'; }"
            " catch (e) { out.other = e.name; }"
            "try { document.createElement('script').src = '/js/app.js'; out.src = 'set'; } catch (e) { out.src = e.name; }"
            "var s = document.createElement('script');"
            "try { s.appendChild(document.createTextNode('window.__inline = 1')); document.body.appendChild(s); }"
            " catch (e) { out.inlineError = e.name; }"
            "setTimeout(function () { out.inline = window.__inline === 1 ? 'ran' : 'refused';"
            " out.policy = document.location.href; done(out); }, 200);"
            "}, function (e) { done({importFailed: String(e)}); });")
        self.assertEqual(page.get("globals"), ["MVShell", "__mvShellDeliver"], page)
        self.assertEqual(page["src"], "TypeError", page)
        self.assertEqual(page["plain"], "TypeError", page)
        self.assertEqual(page["drawing"].lower(), "svg", page)
        self.assertEqual(page["other"], "TypeError", page)
        self.assertEqual(page["inline"], "refused", page)
        self.assertEqual(page["policy"], "mirevo://localhost/index.html")

        view_keys, phone_keys = fixture_keys()
        order = self.run_script(
            "Promise.all([MVShell.invoke('get_view', {}), MVShell.invoke('connection_check', {}),"
            " MVShell.invoke('get_strings', {})]).then(function (r) {"
            " done({view: Object.keys(r[0]), reports: r[0].reports, phone: Object.keys(r[0].phones[0] || {}),"
            " check: Object.keys(r[1]), strings: Object.keys(r[2]), en: Object.keys(r[2].en).slice(0, 12)}); },"
            " function (e) { done({err: String(e)}); });")
        self.assertNotIn("err", order, order)
        self.assertEqual(order["view"], view_keys)
        # The test build has no report address, so its report dialog says it sends none.
        self.assertIs(order["reports"], False, order)
        self.assertEqual(order["phone"], phone_keys)
        self.assertEqual(order["check"], ["listening", "address", "network", "firewall", "permissions", "vpn",
                                          "airdrop_everyone", "last"])
        self.assertEqual(order["strings"], ["en", "lang", "strings"])  # as get_strings writes it
        # The program keeps its tables sorted by key and writes them so; the page sees that order.
        with open(os.path.join(SOURCE, "ui", "i18n", "en.json")) as f:
            self.assertEqual(order["en"], sorted(json.load(f))[:12])

    def test_a_phone_on_wifi_without_uinput_is_shown_this_systems_fix(self):
        if os.access("/dev/uinput", os.W_OK):
            self.skipTest("/dev/uinput is writable here, so the pad can be made")
        os.makedirs(self.profile.app_data, mode=0o700)
        phone_id, token = secrets.token_hex(16), secrets.token_hex(32)
        made = self.profile.run_phone("register", self.profile.app_data, self.profile.seal_key, phone_id, token)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.start_session()  # shown
        phone = subprocess.Popen([desktop_e2e.ARGS.phone, "session", self.profile.app_data, self.profile.seal_key,
                                  str(self.profile.tcp), phone_id, token],
                                 env=self.profile.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            first = phone.stdout.readline().strip()
            self.assertEqual(first, "session", phone.stderr.read() if first != "session" else "")
            view = wait_for(lambda: (lambda v: v if v["connected"] else None)(self.ok("get_view", {})), 10)
            self.assertTrue(view, "the phone never showed as connected")
            self.assertEqual(view["platform"], "linux")
            self.assertIn(view["gamepad"]["uinput"], ("missing", "denied"))
            self.assertFalse(view["gamepad"]["installable"])
            # A private bus without a StatusNotifier watcher, and a display without a tray.
            self.assertFalse(view["tray_host"])

            # The phones page: the banner with the commands that give /dev/uinput, no driver.
            self.wait_element('[data-advice="gamepad"] .fix-commands', 20)
            banner = self.text_of('[data-advice="gamepad"]')
            self.assertIn("sudo modprobe uinput", banner)
            self.assertNotRegex(banner, "[Dd]river|Windows")
            self.assertIsNone(self.find("#nudge-install-gamepad"))

            # The gamepad page: the device's state and the fix; nothing to install.
            self.click('[data-section="gamepad"]')
            self.wait_element("#uinput-fix .fix-commands")
            for button in ("#install-gamepad", "#remove-gamepad"):
                self.assertIsNone(self.find(button), button)
            page = self.text_of("#content")
            self.assertNotRegex(page, "[Dd]river|Windows|Store")
            # Asked anyway, the driver commands say there is nothing to install here.
            answer = self.invoke("install_gamepad_driver", {})
            self.assertIn("Not needed on this system", answer.get("err", ""), answer)
        finally:
            phone.terminate()
            phone.communicate(timeout=10)

    def test_page_hiding_main_closes_it(self):
        self.start_session()  # shown
        self.assertTrue(wait_for(lambda: self.ok("get_view", {})["window_visible"], 10))
        self.assertIsNone(self.ok("set_add_open", {"open": True}))
        self.assertTrue(self.ok("get_view", {})["add_open"])
        self.assertEqual(self.run_script("MVShell.window.hide().then(function () { done('hidden'); },"
                                         " function (e) { done(String(e)); });"), "hidden")
        view = wait_for(lambda: (lambda v: v if not v["window_visible"] else None)(self.ok("get_view", {})), 10)
        self.assertTrue(view, "the window stays visible")
        # Closed as by its close button: the add panel went with it.
        self.assertFalse(view["add_open"])
        self.assertFalse(view["pairing"])


def oklab_shades(rgb, step=0.1):
    """The accent's two shades, worked out here on their own: OKLab lightness -step and +step."""
    def lin(c):
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4

    def gam(c):
        return 12.92 * c if c <= 0.0031308 else 1.055 * c ** (1 / 2.4) - 0.055
    r, g, b = (lin(c) for c in rgb)
    l, m, s = ((0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b) ** (1 / 3),
               (0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b) ** (1 / 3),
               (0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b) ** (1 / 3))
    lab = [0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s, 1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
           0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s]

    def shade(d):
        L = min(1, max(0, lab[0] + d))
        l3, m3, s3 = ((L + 0.3963377774 * lab[1] + 0.2158037573 * lab[2]) ** 3,
                      (L - 0.1055613458 * lab[1] - 0.0638541728 * lab[2]) ** 3,
                      (L - 0.0894841775 * lab[1] - 1.2914855480 * lab[2]) ** 3)
        out = [4.0767416621 * l3 - 3.3077115913 * m3 + 0.2309699292 * s3,
               -1.2684380046 * l3 + 2.6097574011 * m3 - 0.3413193965 * s3,
               -0.0041960863 * l3 - 0.7034186147 * m3 + 1.7076147010 * s3]
        return "#" + "".join("%02x" % int(round(min(1, max(0, gam(min(1, max(0, c))))) * 255)) for c in out)
    return {"light": shade(-step), "dark": shade(step)}


class AppearanceFromPortal(WebDriverCase):
    """The desktop's dark preference and accent come from the settings portal and follow it."""

    def setUp(self):
        super().setUp()
        self.portal = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "fake_portal.py"), "1", "0.2", "0.4", "0.8"],
                                       env=self.profile.env, stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.portal.stdout.readline().strip(), "ready")

    def tearDown(self):
        self.portal.terminate()
        self.portal.wait(10)
        self.portal.stdout.close()
        super().tearDown()

    def set_portal(self, key, value):
        subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop", "--object-path",
                        "/org/freedesktop/portal/desktop", "--method", "org.mirevo.test.Portal.Set", key, value],
                       env=self.profile.env, check=True, capture_output=True)

    def page_state(self):
        return self.request("POST", "/session/%s/execute/async" % self.session, {"script":
            "var done = arguments[arguments.length - 1];"
            "MVShell.invoke('get_view', {}).then(function (v) { done({accent: v.accent,"
            " dark: matchMedia('(prefers-color-scheme: dark)').matches, changed: window.__changed || 0}); });",
            "args": []})

    def test_dark_and_accent_follow_the_portal(self):
        self.start_session("--hidden")
        self.request("POST", "/session/%s/execute/sync" % self.session, {"script":
            "window.__changed = 0; MVShell.listen('changed', function () { window.__changed += 1; });", "args": []})
        first = self.page_state()
        self.assertEqual(first["accent"], oklab_shades((0.2, 0.4, 0.8)))
        self.assertTrue(first["dark"], first)

        self.set_portal("color-scheme", "<uint32 2>")
        self.set_portal("accent-color", "<(-1.0, -1.0, -1.0)>")  # out of range: the desktop has none
        later = wait_for(lambda: (lambda s: s if not s["dark"] and s["accent"] is None else None)(self.page_state()), 10)
        self.assertTrue(later, self.page_state())
        self.assertGreaterEqual(later["changed"], 1)


class FlyoutInProgram(unittest.TestCase):
    """WebDriver cannot reach the flyout: the tray's click opens it, and its size shows that it drew."""

    def setUp(self):
        self.profile = Profile()

    def tearDown(self):
        self.profile.close()

    def test_tray_click_opens_a_drawn_flyout(self):
        report = os.path.join(self.profile.root, "watcher.json")
        # "Quit" comes 15 s after the click, so a busy machine has the time to draw and fit the flyout.
        watcher = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "fake_watcher.py"), report, "15000"],
                                   env=self.profile.env, stdout=subprocess.PIPE, text=True)
        self.assertEqual(watcher.stdout.readline().strip(), "ready")
        program = self.profile.start("--hidden")
        self.assertTrue(wait_for(lambda: os.path.exists(report + ".menu"), 20), self.profile.output(program))
        started = time.monotonic()

        def flyout():
            shown = [w for w in program_windows(program.pid) if w[4] and w[2] == 330]
            return shown[0] if shown else None

        self.assertTrue(wait_for(flyout, 10), program_windows(program.pid))
        # The default height is 260; the page's fit gives its content's height.
        fitted = wait_for(lambda: (lambda w: w if w and w[3] != 260 else None)(flyout()), 12, step=0.01)
        self.assertTrue(fitted, "the flyout kept its default height: %s\n%s" % (program_windows(program.pid),
                                                                               self.profile.output(program)))
        self.assertGreater(fitted[3], 80)
        self.assertLess(fitted[3], 250)
        # The pages drew, in software: the program itself loaded no GL driver (tens of MiB).
        with open("/proc/%d/maps" % program.pid) as f:
            drivers = sorted({line.split()[-1] for line in f if "/dri/" in line or "_mesa.so" in line})
        self.assertEqual(drivers, [])
        FIGURES["flyout_fitted_after_click_ms"] = round((time.monotonic() - started) * 1000)
        program.wait(60)
        watcher.wait(10)
        watcher.stdout.close()


if __name__ == "__main__":
    desktop_e2e.main()
