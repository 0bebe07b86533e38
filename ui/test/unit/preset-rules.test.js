import test from "node:test";
import assert from "node:assert/strict";

import * as R from "../../js/shared/preset-rules.js";

const b64 = (n) => "A".repeat(n);
const png = (n) => `data:image/png;base64,${b64(n)}`;
const webp = (n) => `data:image/webp;base64,${b64(n)}`;

test("accepted images: the exact form, the type per use, the length limit", () => {
  const cases = [
    // [what, value, icon, frame (artwork 0), frame (artwork 1), upload]
    ["png icon", png(100), true, false, true, true],
    ["webp", webp(100), false, true, true, true],
    ["jpeg", "data:image/jpeg;base64,QUJD", false, false, false, true],
    ["padding", "data:image/png;base64,QUI=", true, false, true, true],
    ["three pads", "data:image/png;base64,QU===", false, false, false, false],
    ["svg", "data:image/svg+xml;base64,PHN2Zz4=", false, false, false, false],
    ["gif", "data:image/gif;base64,R0lG", false, false, false, false],
    ["no base64 marker", "data:image/png,QUJD", false, false, false, false],
    ["empty payload", "data:image/png;base64,", false, false, false, false],
    ["upper-case type", "data:image/PNG;base64,QUJD", false, false, false, false],
    ["quote break-out", 'data:image/png;base64,QUJD"),url("https://x/y', false, false, false, false],
    ["paren break-out", "data:image/png;base64,QUJD);background:red", false, false, false, false],
    ["newline", "data:image/png;base64,QUJD\nQUJD", false, false, false, false],
    ["trailing newline", "data:image/png;base64,QUJD\n", false, false, false, false],
    ["space", "data:image/png;base64,QU JD", false, false, false, false],
    ["url-safe alphabet", "data:image/png;base64,QU-_", false, false, false, false],
    ["javascript", "javascript:alert(1)", false, false, false, false],
    ["leading blank", " data:image/png;base64,QUJD", false, false, false, false],
    ["null", null, false, false, false, false],
    ["number", 7, false, false, false, false],
    ["object", { toString: () => png(4) }, false, false, false, false],
    ["icon at limit", png(24000 - 22), true, false, true, true],
    ["icon over limit", png(24000 - 21), false, false, true, true],
  ];
  for (const [what, v, icon, frame0, frame1, upload] of cases) {
    assert.equal(R.acceptedIcon(v), icon, `${what}: icon`);
    assert.equal(R.acceptedFrame(v, 0), frame0, `${what}: frame`);
    assert.equal(R.acceptedFrame(v, 1), frame1, `${what}: artwork frame`);
    assert.equal(R.acceptedUpload(v), upload && v.length <= 48000, `${what}: upload`);
  }
  assert.equal(R.acceptedFrame(webp(1400000 - 23), 0), true);
  assert.equal(R.acceptedFrame(webp(1400000 - 22), 0), false);
  // Only a frame of the right form that is too long is "too large"; anything else is no frame.
  const large = [
    ["at the limit", webp(1400000 - 23), 0, false],
    ["one over", webp(1400000 - 22), 0, true],
    ["png over, no artwork", png(1400000), 0, false],
    ["png over, artwork", png(1400000), 1, true],
    ["broken form over", "data:image/webp;base64," + "*".repeat(1400000), 0, false],
    ["svg over", "data:image/svg+xml;base64," + b64(1400000), 0, false],
    ["not text", null, 0, false],
  ];
  for (const [what, v, artwork, tooLarge] of large) assert.equal(R.frameTooLarge(v, artwork), tooLarge, what);
  assert.equal(R.acceptedFrame(png(100), null), false, "a null artwork version is 0");
  assert.equal(R.acceptedFrame(png(100), 2 ** 53 + 2), false, "an unsafe artwork version is not trusted");
  assert.equal(R.cssImage(png(4), R.acceptedIcon(png(4))), `url("${png(4)}")`);
  assert.equal(R.cssImage("x", false), "none");
});

test("uploaded pictures: file type and bytes, pixel count and sides", () => {
  const files = [
    ["image/png", 1, true], ["image/jpeg", 12 * 1024 * 1024, true], ["image/webp", 0, true],
    ["image/png", 12 * 1024 * 1024 + 1, false], ["image/gif", 10, false], ["image/svg+xml", 10, false],
    ["", 10, false], ["image/png", -1, false], ["image/png", NaN, false],
  ];
  for (const [type, bytes, ok] of files) assert.equal(R.uploadFileAllowed(type, bytes), ok, `${type} ${bytes}`);
  const sizes = [
    [3000, 2000, true], [16384, 2441, true], [16385, 10, false], [10, 16385, false],
    [8000, 5000, true], [8000, 5001, false], [0, 10, false], [10.5, 10, false], [NaN, 1, false],
  ];
  for (const [w, h, ok] of sizes) assert.equal(R.pictureSizeAllowed(w, h), ok, `${w} x ${h}`);
});

test("the picture side ladder: 256 never enlarged, three quarters down to at least 48", () => {
  const cases = [
    [3000, 2000, [256, 192, 144, 108, 81, 60]],
    [2000, 3000, [256, 192, 144, 108, 81, 60]],
    [100, 40, [100, 75, 56]],
    [64, 64, [64, 48]],
    [30, 20, [30]],
    [0, 0, []],
  ];
  for (const [w, h, sides] of cases) assert.deepEqual(R.pictureSides(w, h), sides, `${w} x ${h}`);
  assert.deepEqual(R.scaledSize(3000, 2000, 256), { width: 256, height: 171 });
  assert.deepEqual(R.scaledSize(1, 4000, 60), { width: 1, height: 60 });
});

const doc = {
  id: "p1", revision: 4, columns: 6, rows: 4,
  widgets: [
    { id: "a", col: 0, row: 0, cols: 2, rows: 2, min_cols: 2, min_rows: 1 },
    { id: "b", col: 3, row: 0, cols: 1, rows: 1 },
  ],
  blocked: [{ col: 5, row: 3, cols: 1, rows: 1 }],
};

test("fit: inside the grid, clear of other widgets and blocked zones", () => {
  const cases = [
    ["free cell", { col: 2, row: 0, cols: 1, rows: 1 }, null, true],
    ["touches a on its right edge", { col: 2, row: 0, cols: 1, rows: 2 }, null, true],
    ["touches b below", { col: 3, row: 1, cols: 1, rows: 1 }, null, true],
    ["overlaps a", { col: 1, row: 1, cols: 1, rows: 1 }, null, false],
    ["overlaps a, moving a", { col: 1, row: 1, cols: 2, rows: 2 }, "a", true],
    ["overlaps b, moving a", { col: 2, row: 0, cols: 2, rows: 1 }, "a", false],
    ["blocked zone", { col: 4, row: 2, cols: 2, rows: 2 }, null, false],
    ["beside the blocked zone", { col: 4, row: 3, cols: 1, rows: 1 }, null, true],
    ["past the right edge", { col: 5, row: 0, cols: 2, rows: 1 }, null, false],
    ["past the bottom", { col: 0, row: 3, cols: 1, rows: 2 }, null, false],
    ["negative column", { col: -1, row: 2, cols: 1, rows: 1 }, null, false],
    ["zero width", { col: 2, row: 2, cols: 0, rows: 1 }, null, false],
    ["fractional", { col: 2.5, row: 2, cols: 1, rows: 1 }, null, false],
    ["not an object", "2,2", null, false],
  ];
  for (const [what, rect, moving, ok] of cases) assert.equal(R.fitsPresetPosition(doc, rect, moving), ok, what);
  assert.equal(R.fitsPresetPosition({ ...doc, columns: 0 }, { col: 0, row: 0, cols: 1, rows: 1 }), false);
  assert.equal(R.fitsPresetPosition({ ...doc, widgets: "x", blocked: null }, { col: 0, row: 0, cols: 1, rows: 1 }), true);
});

test("transform: moving and resizing by whole cells", () => {
  const a = doc.widgets[0];
  const b = { id: "b", col: 3, row: 2, cols: 1, rows: 1 };
  const cases = [
    // [widget, dx, dy, cell, resize, expected]
    [b, 0, 0, 40, false, { col: 3, row: 2, cols: 1, rows: 1 }],
    [b, 19, -19, 40, false, { col: 3, row: 2, cols: 1, rows: 1 }],
    [b, 21, -21, 40, false, { col: 4, row: 1, cols: 1, rows: 1 }],
    [b, -200, -200, 40, false, { col: 0, row: 0, cols: 1, rows: 1 }],
    [b, 80, 40, 40, true, { col: 3, row: 2, cols: 3, rows: 2 }],
    [b, -80, -80, 40, true, { col: 3, row: 2, cols: 1, rows: 1 }],
    [a, -40, -40, 40, true, { col: 0, row: 0, cols: 2, rows: 1 }],
    [a, -40, 0, 40, false, { col: 0, row: 0, cols: 2, rows: 2 }],
    [b, 100, 100, 0, false, { col: 3, row: 2, cols: 1, rows: 1 }],
    [b, 100, 100, NaN, true, { col: 3, row: 2, cols: 1, rows: 1 }],
  ];
  for (const [w, dx, dy, cell, resize, want] of cases) {
    assert.deepEqual(R.dragTransform(w, dx, dy, cell, resize), want, `${w.id} ${dx},${dy} ${resize}`);
  }
  // Arrow keys are one cell; Left at column 0 keeps column 0.
  assert.deepEqual(R.presetTransform(a, -1, 0, false), { col: 0, row: 0, cols: 2, rows: 2 });
  assert.deepEqual(R.presetTransform({ ...a, min_cols: null }, -1, 0, true), { col: 0, row: 0, cols: 1, rows: 2 });
  assert.equal(R.presetTransform({ id: "x", col: "1", row: 0, cols: 1, rows: 1 }, 1, 0, false), null);
  assert.equal(Object.is(R.dragTransform(b, -1, 0, 40, false).col, 3), true);
});

test("arrow keys between tiles: the nearest wholly beyond the edge, closest across first", () => {
  // The editing fixture's layout: a 4 x 3 trackpad, two mouse buttons under it, keys below.
  const widgets = [
    { id: "pad", col: 0, row: 0, cols: 4, rows: 3 },
    { id: "left", col: 0, row: 3, cols: 2, rows: 1 },
    { id: "right", col: 2, row: 3, cols: 2, rows: 1 },
    { id: "copy", col: 0, row: 4, cols: 1, rows: 1 },
    { id: "paste", col: 1, row: 4, cols: 1, rows: 1 },
    { id: "switch", col: 2, row: 4, cols: 2, rows: 1 },
    { id: "scroll", col: 0, row: 5, cols: 3, rows: 1 },
    { id: "bad", col: -1, row: 9, cols: 1, rows: 1 },
    "not a widget",
  ];
  const cases = [
    // [from, columns, rows, expected]
    ["copy", 1, 0, "paste"],
    ["paste", 1, 0, "switch"],
    ["switch", 1, 0, null],
    ["copy", -1, 0, null],
    ["switch", -1, 0, "paste"],
    ["pad", 0, 1, "left"],
    ["left", 0, -1, "pad"],
    ["right", 0, 1, "switch"],
    ["paste", 0, 1, "scroll"],
    ["scroll", 0, -1, "paste"],
    ["switch", 0, 1, "scroll"],
    ["scroll", 0, 1, null],
    ["pad", 1, 0, null],
    ["gone", 1, 0, null],
    ["copy", 0, 0, null],
  ];
  for (const [from, n, m, want] of cases) {
    assert.equal(R.neighbourWidget(widgets, from, n, m), want, `${from} ${n},${m}`);
  }
  // A tie at the same distance and offset goes to the first listed.
  const tie = [{ id: "a", col: 1, row: 1, cols: 1, rows: 1 }, { id: "b", col: 2, row: 0, cols: 1, rows: 1 }, { id: "c", col: 2, row: 2, cols: 1, rows: 1 }];
  assert.equal(R.neighbourWidget(tie, "a", 1, 0), "b");
  assert.equal(R.neighbourWidget(null, "a", 1, 0), null);
});

test("palette position: centred under the pointer, clamped into the grid", () => {
  const grid = { columns: 6, rows: 4 };
  const cases = [
    // [x, y, cols, rows, expected]
    [300, 200, 2, 2, { col: 2, row: 1, cols: 2, rows: 2 }],
    [0, 0, 2, 2, { col: 0, row: 0, cols: 2, rows: 2 }],
    [599, 399, 2, 2, { col: 4, row: 2, cols: 2, rows: 2 }],
    [600, 400, 1, 1, { col: 5, row: 3, cols: 1, rows: 1 }],
    [300, 200, 8, 1, { col: 0, row: 2, cols: 8, rows: 1 }],
    [-1, 200, 1, 1, null],
    [300, 401, 1, 1, null],
  ];
  for (const [x, y, cols, rows, want] of cases) {
    assert.deepEqual(R.palettePosition(x, y, 600, 400, grid, cols, rows), want, `${x},${y} ${cols}x${rows}`);
  }
  assert.equal(R.palettePosition(10, 10, 0, 0, grid, 1, 1), null);
  assert.equal(R.palettePosition(10, 10, 600, 400, null, 1, 1), null);
});

test("documents: odd shapes and unsafe numbers are not editable, a grid of 0 has no canvas", () => {
  const cases = [
    ["good", doc, null],
    ["revision 2^53 + 1", { ...doc, revision: 2 ** 53 + 2 }, "unsafe_number"],
    ["negative revision", { ...doc, revision: -1 }, "unsafe_number"],
    ["revision as text", { ...doc, revision: "4" }, "malformed"],
    ["null", null, "malformed"],
    ["array", [], "malformed"],
    ["widgets as text", { ...doc, widgets: "[]" }, "malformed"],
    ["widget without id", { ...doc, widgets: [{ col: 0, row: 0, cols: 1, rows: 1 }] }, "malformed"],
    ["key as text", { ...doc, widgets: [{ ...doc.widgets[1], key: "k" }] }, "malformed"],
    ["settings as text", { ...doc, preset_settings: "{}" }, "malformed"],
    ["feedback as list", { ...doc, feedback: [] }, "malformed"],
    ["null settings and feedback", { ...doc, preset_settings: null, feedback: null }, null],
  ];
  for (const [what, d, want] of cases) assert.equal(R.documentProblem(d), want, what);
  assert.equal(R.gridOf({ columns: 0, rows: 4 }), null);
  assert.equal(R.gridOf({ columns: 4, rows: 0 }), null);
  assert.deepEqual(R.gridOf(doc), { columns: 6, rows: 4 });
});

test("painted controls: every painted field counts, the key's choices among them", () => {
  const w = { id: "k", type: "KEY", col: 0, row: 0, cols: 1, rows: 1, caption: "", label: "A", icon: null,
    picture: null, glyphs: [], fill_rgb: 1, ink_rgb: 2, mouse_buttons: null,
    key: { show_label: true, fill: "", icon: "", label: "A" }, can_delete: true };
  const base = { widgets: [w] };
  const changes = [
    ["show_label", { key: { ...w.key, show_label: false } }, false],
    ["fill", { key: { ...w.key, fill: "red" } }, false],
    ["key icon", { key: { ...w.key, icon: "none" } }, false],
    ["caption", { caption: "x" }, false],
    ["glyphs", { glyphs: [{ icon: null, text: "x" }] }, false],
    ["col", { col: 1 }, false],
    ["can_delete only", { can_delete: false }, true],
    ["key label only (painted as the widget label)", { key: { ...w.key, label: "B" } }, true],
  ];
  for (const [what, change, same] of changes) {
    assert.equal(R.samePaintedControls(base, { widgets: [{ ...w, ...change }] }), same, what);
  }
  assert.equal(R.samePaintedControls(base, { widgets: [] }), false);
});

test("preset details: null texts are empty, trimmed before comparing", () => {
  assert.deepEqual(R.documentDetails({ name: null, description: null, glyph: null }),
    { name: "", description: "", glyph: "" });
  assert.deepEqual(R.documentDetails("odd"), { name: "", description: "", glyph: "" });
  const settings = { name: "Deck", description: null, glyph: "star" };
  const cases = [
    [{ name: " Deck ", description: "", glyph: "star" }, false],
    [{ name: "Deck", description: " ", glyph: "star" }, false],
    [{ name: "Deck 2", description: "", glyph: "star" }, true],
    [{ name: "Deck", description: "", glyph: "" }, true],
    [null, false],
  ];
  for (const [edited, changed] of cases) {
    assert.equal(R.changedDetails(edited, settings) !== null, changed, JSON.stringify(edited));
  }
  assert.equal(R.draftDirty({ dirty: true, preset_settings: settings }, null), true);
  assert.equal(R.draftDirty({ dirty: false, preset_settings: settings }, { name: "X", description: "", glyph: "star" }), true);
  assert.equal(R.draftDirty({ dirty: false, preset_settings: settings }, null), false);
});

test("request numbers go past the last sent and the highest response seen", () => {
  const cases = [
    // [responses seen before, expected next requests]
    [[], [1, 2]],
    [[7], [8, 9]],
    [[7, 3], [8, 9]],
    [[null, "9", -4, 2.5], [1, 2]],
    [[2 ** 53 + 2], [1, 2]],
  ];
  for (const [seen, want] of cases) {
    const c = R.createRequestCounter();
    for (const s of seen) c.seen(s);
    assert.deepEqual([c.next(), c.next()], want, JSON.stringify(seen));
  }
  const c = R.createRequestCounter();
  c.next();
  c.seen(1);
  assert.equal(c.next(), 2, "a response equal to the last sent does not repeat it");
  const top = R.createRequestCounter();
  top.seen(Number.MAX_SAFE_INTEGER);
  assert.equal(top.next(), null, "no request beyond the safe integers");
});

function fakeTimers() {
  let now = 0;
  let id = 0;
  const due = new Map();
  return {
    setTimeout(f, ms) { id += 1; due.set(id, { at: now + ms, f }); return id; },
    clearTimeout(t) { due.delete(t); },
    advance(ms) {
      now += ms;
      for (;;) {
        const next = [...due.entries()].filter(([, d]) => d.at <= now).sort((x, y) => x[1].at - y[1].at)[0];
        if (!next) break;
        due.delete(next[0]);
        next[1].f();
      }
    },
    get count() { return due.size; },
  };
}

test("edit slot: one pending edit, its time limit and a late answer", () => {
  const t = fakeTimers();
  const slot = R.createEditSlot(t);
  const timeouts = [];
  slot.begin(5, { showLabel: false });
  assert.equal(slot.waiting(), true);
  slot.armed(5, (r) => timeouts.push(r));
  t.advance(3499);
  assert.equal(slot.isPending(5), true);
  t.advance(1);
  assert.deepEqual(timeouts, [5]);
  assert.equal(slot.pending, null);
  assert.equal(slot.timedOut, 5);
  const late = slot.answerOf(5);
  assert.equal(late.kind, "answer", "a late answer is still the answer");
  assert.equal(late.edit.late, true);
  assert.equal(slot.answerOf(5), "repeat", "and acts once");

  // Answered in time: no timeout fires; a repeat of the same response is ignored.
  slot.begin(6, { showLabel: false });
  slot.armed(6, () => timeouts.push(6));
  assert.equal(slot.answerOf(6).kind, "answer");
  t.advance(5000);
  assert.deepEqual(timeouts, [5]);
  assert.equal(slot.answerOf(6), "repeat");
  assert.equal(slot.answerOf(4), "repeat");
  assert.equal(slot.answerOf(9), "new", "a response nobody here awaited");
  assert.equal(slot.answerOf(null), "none");
  assert.equal(slot.answerOf(2 ** 53 + 2), "none");

  // A show-label change does not count as waiting; the follow-up waits for it.
  slot.begin(10, { showLabel: true });
  assert.equal(slot.waiting(), false);
  slot.defer({ kind: "save" });
  slot.defer({ kind: "update_key", field: "label" });
  assert.equal(slot.answerOf(10).kind, "answer");
  assert.deepEqual(slot.takeFollowUp(), { kind: "update_key", field: "label" });
  assert.equal(slot.takeFollowUp(), null);

  // A refusal clears the slot; its timer does nothing later.
  slot.begin(11, {});
  slot.armed(11, () => timeouts.push(11));
  slot.clear();
  t.advance(4000);
  assert.deepEqual(timeouts, [5]);
  assert.equal(t.count, 0);
  assert.equal(slot.answerOf(11), "new");
});

test("coalescer: one send per kind per 50 ms, in the order the kinds were first held", () => {
  const t = fakeTimers();
  const sent = [];
  const c = R.createCoalescer((op) => sent.push(op), t);
  for (const id of ["a", "b", null, "c", "d"]) c.hold("hover", { kind: "hover", widget_id: id });
  c.hold("preview", { kind: "preview", widget_id: "x", col: 1 });
  c.hold("hover", { kind: "hover", widget_id: "e" });
  t.advance(49);
  assert.deepEqual(sent, []);
  t.advance(1);
  assert.deepEqual(sent, [{ kind: "hover", widget_id: "e" }, { kind: "preview", widget_id: "x", col: 1 }]);
  assert.equal(t.count, 0);

  sent.length = 0;
  c.hold("preview", { kind: "preview", widget_id: "x", col: 2 });
  c.now("preview", { kind: "preview", widget_id: "x" });
  t.advance(100);
  assert.deepEqual(sent, [{ kind: "preview", widget_id: "x" }], "sending at once drops the held one");

  sent.length = 0;
  c.hold("hover", { kind: "hover", widget_id: "q" });
  c.drop();
  t.advance(100);
  assert.deepEqual(sent, [], "dropped unsent");
  assert.equal(c.size, 0);
});

test("choice grid fitting", () => {
  const cases = [
    // [grid width, gap, text widths, columns, spans, widths beside the labels]
    [276, 6, [20, 60, 80, 300], 3, [1, 1, 2, 3]],
    [60, 6, [10, 200], 1, [1, 1]],
    [1000, 6, [10], 6, [1]],
    [176, 6, [71, 72], 2, [1, 2]],
    // "Play/Pause" (62 px) fits a cell of 85 px on its own, not beside an 18 px icon and its 6 px gap.
    [176, 6, [62, 62], 2, [1, 2], [0, 24]],
    // Nonsense widths beside a label count as none.
    [176, 6, [62, 62], 2, [1, 1], [NaN, -5]],
  ];
  for (const [w, gap, widths, columns, spans, extras] of cases) {
    const fit = R.fitPresetChoices(w, gap, widths, extras);
    assert.equal(fit.columns, columns, `columns of ${w}`);
    assert.deepEqual(fit.spans, spans, `spans of ${w}`);
  }
});

test("key chooser: limits, media keys and Apply", () => {
  let choice = { usages: [], consumerUsage: null };
  for (const u of [4, 5, 6]) choice = R.toggleKeyboardKey(choice, u, 3);
  assert.deepEqual(choice.usages, [4, 5, 6]);
  assert.equal(R.keyboardKeyDisabled(choice, 7, 3), true, "a fourth key is disabled");
  assert.equal(R.keyboardKeyDisabled(choice, 5, 3), false, "a chosen key can be removed");
  assert.deepEqual(R.toggleKeyboardKey(choice, 7, 3), choice);
  assert.deepEqual(R.toggleKeyboardKey(choice, 5, 3).usages, [4, 6]);
  const media = R.toggleMediaKey(choice, 233);
  assert.deepEqual(media, { usages: [], consumerUsage: 233 }, "a media key replaces the keys");
  assert.equal(R.shortcutValue(media), "consumer:233");
  assert.equal(R.shortcutValue(choice), "4,5,6");
  assert.deepEqual(R.toggleKeyboardKey(media, 4, 3), { usages: [4], consumerUsage: null });
  assert.deepEqual(R.toggleMediaKey(media, 233), { usages: [], consumerUsage: null });

  const none = { usages: [], consumerUsage: null };
  const cases = [
    // [original, choice, keyboard, default, allowed]
    [choice, choice, true, false, false],
    [choice, media, true, false, true],
    [choice, none, true, false, true],
    [choice, none, false, false, false],
    [media, none, true, true, false],
    [none, none, true, false, false],
  ];
  for (const [o, c, k, d, ok] of cases) {
    assert.equal(R.keyApplyAllowed(o, c, k, d), ok, `${R.shortcutValue(o)} → ${R.shortcutValue(c)} ${k} ${d}`);
  }
});

test("actions: validity and sameness", () => {
  const library = [{ id: "p1", name: "One" }, { id: "p2", name: "Two" }];
  const cases = [
    [{ kind: "description", title: " ", text: "" }, false],
    [{ kind: "description", title: "", text: "x" }, true],
    [{ kind: "description", title: null, text: null }, false],
    [{ kind: "preset", target: "p2" }, true],
    [{ kind: "preset", target: "p1" }, false],
    [{ kind: "preset", target: "p9" }, false],
    [{ kind: "preset", target: "" }, false],
    [{ kind: "shell", target: "p2" }, false],
    ["preset", false],
  ];
  for (const [action, ok] of cases) assert.equal(R.actionValid(action, library, "p1"), ok, JSON.stringify(action));
  assert.equal(R.sameAction({ kind: "macro", target: "m" }, { kind: "macro", target: "m" }), true);
  assert.equal(R.sameAction({ kind: "macro", target: "m" }, { kind: "preset", target: "m" }), false);
  assert.equal(R.sameAction(null, undefined), true);
  assert.equal(R.sameAction(null, { kind: "macro", target: "m" }), false);
});

test("display names of ids", () => {
  const cases = [["arrow-up", "Arrow Up"], ["star", "Star"], ["a--b", "A  B"], ["", null], [null, null]];
  for (const [id, want] of cases) assert.equal(R.presetChoiceName(id), want, String(id));
});

test("feedback look: each value checked, else its default", () => {
  const d = R.feedbackLook(null);
  assert.equal(d.look["--editor-radius"], "14px");
  assert.equal(d.look["--editor-selection"], "rgb(232,255,61)");
  assert.equal(d.look["--editor-selection-fill"], "rgba(232,255,61,0.12)");
  assert.equal(d.resize, null);
  const f = R.feedbackLook({ radius_dp: 8, selection_stroke: 0x102030, selection_opacity: 0.5, ink: "red",
    invalid: 0x1000000, ghost_border_dp: 33, resize_icon: "url(x)" });
  assert.equal(f.look["--editor-radius"], "8px");
  assert.equal(f.look["--editor-selection"], "rgb(16,32,48)");
  assert.equal(f.look["--editor-selection-fill"], "rgba(232,255,61,0.5)");
  assert.equal(f.look["--editor-hover-stroke"], "rgba(245,246,247,0.5)");
  assert.equal(f.look["--editor-invalid-stroke"], "rgb(255,77,79)");
  assert.equal(f.look["--editor-ghost-width"], "1.5px");
  assert.equal(f.resize, null);
});

test("inspector width: bounds, default, and the divider's direction", () => {
  const cases = [
    // [stored, editor width, width, max]
    [undefined, 1000, 244, 819],
    [undefined, 500, 228, 319],
    [100, 1000, 228, 819],
    [5000, 1000, 819, 819],
    [300.4, 1000, 300, 819],
    [300, 300, 228, 228],
    [NaN, 1000, 244, 819],
  ];
  for (const [v, e, width, max] of cases) assert.deepEqual(R.inspectorWidth(v, e), { width, max }, `${v} in ${e}`);
  assert.equal(R.dividerDrag(300, 500, 450, false), 350, "left widens in a left-to-right page");
  assert.equal(R.dividerDrag(300, 500, 450, true), 250, "left narrows in a right-to-left page");
  assert.equal(R.dividerKey(300, "ArrowLeft", false), 316);
  assert.equal(R.dividerKey(300, "ArrowLeft", true), 284);
  assert.equal(R.dividerKey(300, "Home", false), null);
});
