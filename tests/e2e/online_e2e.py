#!/usr/bin/python3
"""End-to-end test of the program's online services, run under `xvfb-run -a dbus-run-session`.

The program runs as in desktop_e2e.py (whose helpers this reuses). The tests' HTTPS server
(e2e_https_server: TLS with a test CA of its own, on 127.0.0.1) stands for the telemetry and
report services; the test build takes their addresses and the CA file from its environment.
The settings window is driven as a user would: clicks and keys on the page's elements.

    online_e2e.py --program build/.../app/mirevo-desktop --phone build/.../e2e_phone
                  --server build/.../e2e_https_server [case ...]
"""
import json
import os
import subprocess
import sys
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
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.process.stdout:
            with self.lock:
                self.received.append(json.loads(line))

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
        try:
            super().setUp()
        except BaseException:
            self.server.close()
            raise

    def tearDown(self):
        try:
            super().tearDown()
        finally:
            self.server.close()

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


def add_arguments(parser):
    parser.add_argument("--server", required=True)


if __name__ == "__main__":
    base.main(add_arguments)
