#!/usr/bin/python3
"""End-to-end test of the preset editor, run under `xvfb-run -a dbus-run-session`: a paired test
phone mirrors its presets to the real program, and the settings window's presets section is
driven through WebKitWebDriver with pointer drags, as a user would.

    presets_e2e.py --program build/.../app/mirevo-desktop --phone build/.../e2e_phone
"""
import json
import os
import queue
import secrets
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_e2e as base  # noqa: E402

PRESET = "p-desk"


class MirroringPhone:
    """The e2e phone's "presets" mode: its lines come in on a thread, its orders go to stdin."""

    def __init__(self, profile, phone_id, token):
        self.process = subprocess.Popen([base.ARGS.phone, "presets", profile.app_data, profile.seal_key,
                                         str(profile.tcp), phone_id, token],
                                        env=profile.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def drain(self):
        """Takes in what the phone said that no one waited for, for a failure's message."""
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                return
            if line is not None:
                self.seen.append(line)

    def order(self, word):
        self.process.stdin.write(word + "\n")
        self.process.stdin.flush()

    def expect(self, predicate, timeout=15, what="a line"):
        """The next line (past others) that predicate accepts; its word and JSON or text."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            try:
                line = self.lines.get(timeout=max(0.01, left)) if left > 0 else None
            except queue.Empty:
                line = None
            if line is None:
                raise AssertionError("no %s from the phone; it said: %s\n%s" % (
                    what, self.seen[-30:], self.process.stderr.read() if self.process.poll() is not None else ""))
            self.seen.append(line)
            word, _, rest = line.partition(" ")
            value = json.loads(rest) if word in ("watch", "operation") else rest
            if predicate(word, value):
                return value

    def watch(self, watching=True, preset_id=None, timeout=15):
        def fits(word, value):
            return (word == "watch" and value.get("watching") is watching
                    and (preset_id is None or value.get("preset_id") == preset_id))
        return self.expect(fits, timeout, "watch (watching %s, preset %s)" % (watching, preset_id))

    def operation(self, kind, timeout=15):
        return self.expect(lambda w, v: w == "operation" and v.get("kind") == kind, timeout, kind)

    def close(self):
        if self.process.poll() is None:
            try:
                self.order("quit")
                self.process.wait(5)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait(10)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                stream.close()
            except OSError:
                pass


class PresetEditorInProgram(base.WebDriverCase):
    phone = None

    def page_state(self):
        # The editor's scripts load when Presets first opens; before that there is no state.
        return self.app("var editor = app.api.editor();"
                        "done({state: editor ? editor.state() : null, section: app.state().section,"
                        " page: (document.getElementById('content') || document.body).textContent.slice(0, 300)});")

    def editor(self):
        return self.app("done(app.api.editor().state());")

    def until(self, predicate, what, timeout=15):
        if base.wait_for(predicate, timeout):
            return
        if self.phone:
            self.phone.drain()
        program = [line for line in self.driver_output().splitlines() if "session" in line or "phone" in line]
        self.fail("%s: %s\nthe phone said: %s\nthe program said: %s" % (
            what, self.page_state(), self.phone.seen[-20:] if self.phone else None, program[-15:]))

    def tile(self, widget):
        return self.script("var t = document.querySelector('.preset-tile[data-widget=\"' + arguments[0] + '\"]');"
                           " if (!t) return null; var r = t.getBoundingClientRect();"
                           " return {x: r.left, y: r.top, w: r.width, h: r.height};", widget)

    def drag(self, widget, cells_right, cells_down):
        """A mouse drag from the middle of the widget's label by whole cells, in small steps."""
        self.wait_element('.preset-tile[data-widget="%s"] .preset-tile-label' % widget)
        at = self.script("var t = document.querySelector('.preset-tile[data-widget=\"' + arguments[0] + '\"]');"
                         " var r = t.getBoundingClientRect(), c = t.parentNode.getBoundingClientRect();"
                         " return {x: r.left + r.width / 2, y: r.top + r.height / 2, cell: c.width / 4};", widget)
        x, y, cell = at["x"], at["y"], at["cell"]
        steps = [{"type": "pointerMove", "duration": 0, "origin": "viewport", "x": round(x), "y": round(y)},
                 {"type": "pointerDown", "button": 0}]
        for i in range(1, 9):
            steps.append({"type": "pointerMove", "duration": 20, "origin": "viewport",
                          "x": round(x + cell * cells_right * i / 8), "y": round(y + cell * cells_down * i / 8)})
        steps.append({"type": "pause", "duration": 60})
        steps.append({"type": "pointerUp", "button": 0})
        self.request("POST", "/session/%s/actions" % self.session, {"actions": [
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": steps}]})
        self.request("DELETE", "/session/%s/actions" % self.session)

    def test_editing_a_phone_preset_through_the_real_program(self):
        os.makedirs(self.profile.app_data, mode=0o700)
        phone_id, token = secrets.token_hex(16), secrets.token_hex(32)
        made = self.profile.run_phone("register", self.profile.app_data, self.profile.seal_key, phone_id, token)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.start_session()  # the settings window is shown
        phone = self.phone = MirroringPhone(self.profile, phone_id, token)
        try:
            self.flow(phone, phone_id)
        finally:
            phone.close()

    def flow(self, phone, phone_id):
        phone.expect(lambda w, v: w == "session", what="the session")
        # The window lists the phone as one whose presets can be edited.
        self.until(lambda: phone_id in self.ok("get_view", {}).get("preset_phones", []), "the phone's mirror")
        self.click('[data-section="presets"]')
        self.until(lambda: self.script("return document.querySelectorAll('.preset-tile').length;") == 7,
                   "one tile per widget")
        self.assertEqual(self.app("done(app.state().section);"), "presets")
        # The page shows the phone's own picture of the preset.
        self.until(lambda: self.editor()["frame"], "the phone's frame")
        self.assertEqual(self.editor()["status"], "")

        self.click("#preset-tool-edit")
        watch = phone.watch(True, PRESET)
        self.until(lambda: self.editor()["editing"] and self.editor()["revision"] == 12, "editing")

        # A drag of the Copy key two cells down reaches the phone as a transform.
        self.drag("w-copy", 0, 2)
        op = phone.operation("transform")
        self.assertEqual((op["widget_id"], op["col"], op["row"], op["cols"], op["rows"]), ("w-copy", 0, 6, 1, 1), op)
        self.assertEqual(op["revision"], 12)
        self.assertEqual(op["generation"], watch["generation"])
        self.assertGreater(op["request"], 0)
        # The phone's answer repaints: the new revision, the key in its new row, no status.
        self.until(lambda: self.editor()["revision"] == 13 and self.editor()["pending"] is None, "the answer")
        before = self.tile("w-paste")
        self.until(lambda: abs(self.tile("w-copy")["y"] - before["y"] - 2 * before["h"] * 1.0) < before["h"],
                   "the key in its new row")
        self.assertEqual(self.editor()["status"], "")
        first_request = op["request"]

        # The phone's own user changes the layout while the page still shows revision 13: the
        # page's thread is kept busy meanwhile (from a hover it sends, which the phone sees),
        # then the arrow key acts on the revision the page shows.
        busy = {}

        def keep_busy():
            busy["revision"] = self.app(
                "var s = app.api.editor().state();"
                "MVShell.invoke('edit_preset', {phoneId: s.phone, operation: {kind: 'hover', request: 0,"
                " revision: s.revision, widget_id: null}});"
                "var until = performance.now() + 4000; while (performance.now() < until) {}"
                "var label = document.querySelector('.preset-tile[data-widget=\"w-copy\"] .preset-tile-label');"
                "label.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowRight', bubbles: true, cancelable: true}));"
                "done(s.revision);")
        worker = threading.Thread(target=keep_busy)
        worker.start()
        phone.operation("hover")
        phone.order("revise")
        phone.expect(lambda w, v: w == "sent" and v.startswith("14 "), what="the phone's own revision")
        worker.join(30)
        self.assertEqual(busy.get("revision"), 13)
        self.until(lambda: self.editor()["status"] == "stale", "stale")
        # It recovers: the page fetched revision 14, and the next drag goes through.
        self.until(lambda: self.editor()["revision"] == 14, "the phone's revision")
        self.drag("w-copy", 1, 0)
        op = phone.operation("transform")
        self.assertEqual((op["widget_id"], op["col"], op["row"], op["revision"]), ("w-copy", 1, 6, 14), op)
        self.assertGreater(op["request"], first_request)
        self.until(lambda: self.editor()["revision"] == 15 and self.editor()["status"] == "", "the recovery")

        # The phone drops mid-edit: the page goes offline, with no error and nothing pending.
        phone.order("hold")
        self.drag("w-copy", 1, 0)
        phone.operation("transform")
        phone.order("drop")
        self.until(lambda: self.editor()["status"] == "offline", "offline")
        self.assertIsNone(self.editor()["pending"])
        self.assertEqual(self.script("return [].filter.call(document.querySelectorAll('[role=alert]'),"
                                     " function (e) { return !e.closest('[hidden]') && e.textContent; }).length;"),
                         0, self.page_state())
        self.assertEqual(self.app("done(app.state().error);"), "")

        # A return after a gap is watched again at once, on the preset being edited.
        phone.order("connect")
        phone.expect(lambda w, v: w == "session" and v == "2", what="the second session")
        gap_watch = phone.watch(True, PRESET)
        self.assertNotEqual(gap_watch["generation"], watch["generation"])
        self.until(lambda: self.editor()["status"] == "" and self.editor()["revision"] == 15, "editing again")

        # So is a take-over by a new connection of the same phone.
        phone.order("takeover")
        phone.expect(lambda w, v: w == "session" and v == "3", what="the third session")
        phone.watch(True, PRESET)
        self.until(lambda: self.editor()["status"] == "" and self.script(
            "return document.querySelectorAll('.preset-tile').length;") == 7, "the taken-over session")

        # Closing the window tells the phone that it is no longer watched.
        self.assertEqual(self.request("POST", "/session/%s/execute/async" % self.session, {
            "script": "var done = arguments[arguments.length - 1];"
                      "MVShell.window.hide().then(function () { done('hidden'); }, function (e) { done(String(e)); });",
            "args": []}), "hidden")
        phone.watch(False)


if __name__ == "__main__":
    base.main()
