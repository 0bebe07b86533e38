#!/usr/bin/python3
"""End-to-end test of the program's online services, run under `xvfb-run -a dbus-run-session`.

The program runs as in desktop_e2e.py (whose helpers this reuses). The tests' HTTPS server
(e2e_https_server: TLS with a test CA of its own, on 127.0.0.1) stands for the telemetry, report
and download services; the test build takes their addresses, an update key and the CA file from
its environment. Update keys and signatures are made by Debian's minisign.
The settings window is driven as a user would: clicks and keys on the page's elements.

    online_e2e.py --program build/.../app/mirevo-desktop --phone build/.../e2e_phone
                  --server build/.../e2e_https_server [case ...]
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_e2e as base  # noqa: E402

PROJECT = "42"
PUBLIC_KEY = "e2epublic"
TELEMETRY_KEY = "e2e-telemetry-key"
CAPTURE = "/capture/"
ENVELOPE = "/api/%s/envelope/" % PROJECT


class TestServer:
    """e2e_https_server, with the requests it prints gathered as they arrive."""

    def __init__(self, *replies):
        self.process = subprocess.Popen([base.ARGS.server, *replies], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        ready = self.process.stdout.readline().split()
        if ready[:1] != ["ready"]:
            raise RuntimeError("the test server did not start: %s %s" % (ready, self.process.stderr.read()))
        self.port, self.ca_file = int(ready[1]), ready[2]
        self.lock = threading.Lock()
        self.received = []
        self.served = []
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.process.stdout:
            record = json.loads(line)
            with self.lock:
                if "served" in record:
                    self.served.append(record["served"])
                else:
                    self.received.append(record)

    def serve(self, path, file):
        """Answers `path` with the bytes of `file` from now on."""
        self.process.stdin.write("%s=@%s\n" % (path, file))
        self.process.stdin.flush()
        if not base.wait_for(lambda: path in self.served, 10):
            raise RuntimeError("the test server did not take the reply for " + path)

    def requests(self, path):
        with self.lock:
            return [r for r in self.received if urllib.parse.urlsplit(r["target"]).path == path]

    def close(self):
        self.process.stdin.close()
        self.process.wait(10)
        self.reader.join(10)
        self.process.stdout.close()
        self.process.stderr.close()


def header(request, name):
    return next((value for key, value in request["headers"] if key.lower() == name.lower()), None)


def events(requests):
    return [json.loads(r["body"])["event"] for r in requests]


class OnlineServicesTest(base.WebDriverCase):
    def setUp(self):
        self.server = TestServer(CAPTURE + "=200", ENVELOPE + "=200")
        self.addCleanup(self.server.close)  # after the program, and also when setUp fails
        super().setUp()

    def program_environment(self):
        host = "127.0.0.1:%d" % self.server.port
        return {
            "MIREVO_TEST_TELEMETRY_HOST": host,
            "MIREVO_TEST_TELEMETRY_KEY": TELEMETRY_KEY,
            "MIREVO_TEST_REPORT_DSN": "https://%s@%s/%s" % (PUBLIC_KEY, host, PROJECT),
            "MIREVO_TEST_CA_FILE": self.server.ca_file,
        }

    def captured(self, event, timeout=30):
        """The first capture of `event` that arrived, waiting up to `timeout` seconds for it."""
        found = base.wait_for(lambda: [r for r in self.server.requests(CAPTURE)
                                       if json.loads(r["body"])["event"] == event], timeout, 0.1)
        self.assertTrue(found, "no %s among %s" % (event, events(self.server.requests(CAPTURE))))
        return found[0]

    def quiet(self, seconds=2.0, limit=30):
        """Waits until no request arrived for `seconds` (a post in flight has landed)."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            count = len(self.server.received)
            time.sleep(seconds)
            if len(self.server.received) == count:
                return
        self.fail("the requests never stopped: %s" % events(self.server.requests(CAPTURE)))

    def send_report(self, kind, note):
        """Reports a problem from the settings window; gives the code the page shows."""
        self.click("#report-open")
        self.click("#report-kind-" + kind)
        self.click("#report-note")
        self.type_into("#report-note", note)
        self.click("#report-send")
        self.wait_element("#report-code", 60)
        code = self.text_of("#report-code")
        self.click("#dialog-close")
        self.assertTrue(base.wait_for(lambda: self.find("#layer .dialog") is None, 5), self.page_state())
        return code

    def test_first_run_event_a_report_from_the_window_and_the_opt_out(self):
        self.start_session()  # the first start: the settings window is shown

        # The first start's event, with this install's id and the Linux platform.
        first = self.captured("desktop_first_run")
        self.assertEqual(first["method"], "POST")
        self.assertEqual(header(first, "Content-Type"), "application/json")
        body = json.loads(first["body"])
        self.assertEqual(body["api_key"], TELEMETRY_KEY)
        with open(os.path.join(self.profile.app_data, "telemetry-id")) as f:
            self.assertEqual(body["distinct_id"], f.read().strip())
        self.assertEqual(body["properties"]["platform"], "desktop_linux")
        self.assertEqual(body["properties"]["install_channel"], "local")

        # A problem report from the window: the envelope arrives, and its event id's first
        # eight digits are the code the page shows.
        code = self.send_report("pairing_fails", "The code never shows")
        self.assertRegex(code, r"^[0-9a-f]{8}$")
        envelopes = self.server.requests(ENVELOPE)
        self.assertEqual(len(envelopes), 1, envelopes)
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(envelopes[0]["target"]).query)
        self.assertEqual(query["sentry_key"], [PUBLIC_KEY])
        self.assertEqual(header(envelopes[0], "Content-Type"), "application/x-sentry-envelope")
        lines = envelopes[0]["body"].split("\n")
        self.assertEqual(len(lines), 4, lines)
        self.assertEqual(lines[3], "")
        envelope_header, item, event = (json.loads(line) for line in lines[:3])
        self.assertEqual(envelope_header["event_id"], event["event_id"])
        self.assertEqual(item["type"], "feedback")
        self.assertEqual(event["event_id"][:8], code)
        self.assertEqual(event["tags"]["report_code"], code)
        self.assertEqual(event["contexts"]["os"]["name"], "Linux")
        self.assertEqual(event["contexts"]["feedback"]["message"],
                         "Pairing doesn't work. Report code %s.\n\nThe code never shows" % code)
        sent = json.loads(self.captured("desktop_report_sent")["body"])
        self.assertEqual(sent["properties"]["kind"], "pairing_fails")
        self.assertEqual(sent["properties"]["has_note"], True)

        # The opt-out, switched in the window: what would have been an event before sends
        # nothing now. (A report is the user's own request and still goes.)
        self.quiet()
        before = len(self.server.requests(CAPTURE))
        self.click('[data-section="general"]')
        self.click("#telemetry")
        marker = os.path.join(self.profile.app_data, "telemetry-off")
        self.assertTrue(base.wait_for(lambda: os.path.exists(marker), 10), self.page_state())
        self.assertTrue(base.wait_for(lambda: self.script(
            "return document.getElementById('telemetry').getAttribute('aria-checked');") == "false", 10))
        second = self.send_report("other", "After the opt-out")
        self.assertEqual(len(self.server.requests(ENVELOPE)), 2)
        self.assertNotEqual(second, code)
        self.quiet(5)
        self.assertEqual(len(self.server.requests(CAPTURE)), before, events(self.server.requests(CAPTURE)))


class UpdateServerCase(base.WebDriverCase):
    """A build with an update key ("direct") and a newer release signed by minisign on the test
    server, which the check at start finds."""

    VERSION = "1.2.0"

    def setUp(self):
        base.require_tools(self, "minisign")
        self.server = TestServer()
        self.addCleanup(self.server.close)
        self.keys = tempfile.mkdtemp(prefix="mirevo-e2e-keys-")
        self.addCleanup(shutil.rmtree, self.keys, True)
        public, secret = os.path.join(self.keys, "key.pub"), os.path.join(self.keys, "key.sec")
        subprocess.run(["minisign", "-G", "-W", "-p", public, "-s", secret], check=True, capture_output=True)
        with open(public, "rb") as f:
            self.public_key = base64.b64encode(f.read()).decode()
        payload = os.path.join(self.keys, "mirevo-desktop-%s.bin" % self.VERSION)
        with open(payload, "wb") as f:
            f.write(b"a release of mirevo-desktop\n" * 1000)
        subprocess.run(["minisign", "-S", "-s", secret, "-m", payload, "-x", payload + ".minisig",
                        "-t", "mirevo-desktop %s linux-x86_64" % self.VERSION], check=True, capture_output=True)
        with open(payload + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        self.download = "/dl/desktop/" + os.path.basename(payload)
        manifest = os.path.join(self.keys, "latest.json")
        with open(manifest, "w") as f:
            json.dump({"version": self.VERSION, "protocol": 3, "platforms": {"linux-x86_64": {
                "url": "https://127.0.0.1:%d%s" % (self.server.port, self.download), "signature": signature,
                "length": os.path.getsize(payload)}}}, f)
        self.server.serve("/dl/desktop/v3/latest.json", manifest)
        self.server.serve(self.download, payload)
        super().setUp()

    def program_environment(self):
        return {
            "MIREVO_TEST_DOWNLOAD_HOST": "127.0.0.1:%d" % self.server.port,
            "MIREVO_TEST_UPDATER_PUBLIC_KEY": self.public_key,
            "MIREVO_TEST_CA_FILE": self.server.ca_file,
        }

class DirectUpdateTest(UpdateServerCase):
    """Installing the release from the About page downloads and verifies it, then answers the
    install error (this system has no installer to start)."""

    def test_check_at_start_finds_the_release_and_its_install_is_verified_then_refused(self):
        self.start_session()
        # The check at start: the window shows the newer release without any action. A build
        # tree cannot install it, and its card says so instead of offering a button.
        self.click('[data-key="side-update"]', 60)
        self.assertIn(self.VERSION, self.text_of(".update-row .row-title"))
        self.assertEqual(self.text_of(".update-row .row-desc"),
                         "This copy of Mirevo can look for updates but can't install them. "
                         "Download the new version from the Mirevo website.")
        self.assertIsNone(self.find("#update-action"))
        # Asked all the same, it downloads and verifies the release, then refuses to install it.
        answer = self.invoke("install_update", {"version": self.VERSION})
        self.assertEqual(answer, {"err": "Could not install the verified update."})
        self.assertIn("was not installed: this install cannot install updates", self.driver_output())
        self.assertEqual(len(self.server.requests(self.download)), 1)
        # The verified download is gone with the refused install.
        folder = os.path.join(self.profile.cache, "app.mirevo.desktop", "updates")
        self.assertEqual(os.listdir(folder) if os.path.isdir(folder) else [], [])


class FlyoutUpdateTest(UpdateServerCase):
    """The flyout's "Update" opens the settings window on About when that window's page was
    never built: the section waits for the page that is still loading."""

    def program_environment(self):
        environment = super().program_environment()
        # The driver gets the flyout; the settings window stays unbuilt until the click.
        environment["MIREVO_TEST_DRIVEN_WINDOW"] = "flyout"
        return environment

    def test_update_in_the_flyout_opens_about_in_an_unbuilt_settings_window(self):
        capabilities = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": base.ARGS.program, "args": ["--hidden"]}}}}
        self.session = self.request("POST", "/session", capabilities)["sessionId"]
        self.assertEqual(self.request("GET", "/session/%s/url" % self.session), "mirevo://localhost/flyout.html")
        flyout = self.request("GET", "/session/%s/window" % self.session)
        self.assertEqual(self.request("GET", "/session/%s/window/handles" % self.session), [flyout])
        # The check at start finds the release, and the flyout offers it.
        offered = base.wait_for(lambda: self.find(".fly-update .btn.accent"), 60)
        self.assertTrue(offered, "%s\n%s" % (self.invoke("update_status", {}), self.driver_output()[-3000:]))
        # Clicked from the page: the click hides the flyout, which a driver's click would wait on.
        self.script("document.querySelector('.fly-update .btn.accent').click();")
        handles = base.wait_for(lambda: [h for h in self.request("GET", "/session/%s/window/handles" % self.session)
                                         if h != flyout], 20)
        self.assertTrue(handles, self.driver_output())
        self.request("POST", "/session/%s/window" % self.session, {"handle": handles[0]})
        self.assertEqual(self.request("GET", "/session/%s/url" % self.session), "mirevo://localhost/index.html")

        def section():
            state = self.app("done(app.state());")
            return state.get("section") if isinstance(state, dict) else None
        self.assertTrue(base.wait_for(lambda: section() == "about", 20), "%s\n%s" % (section(), self.driver_output()))
        # And it stays there: no later draw takes it back to Phones.
        time.sleep(1)
        self.assertEqual(section(), "about")
        self.assertIn(self.VERSION, self.text_of(".update-row .row-title"))


def add_arguments(parser):
    parser.add_argument("--server", required=True)


if __name__ == "__main__":
    base.main(add_arguments)
