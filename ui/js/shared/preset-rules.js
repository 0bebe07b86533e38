// The preset editor's rules that need no page: geometry on the phone's grid, the one
// awaited edit and its time limit, request numbers, the coalescing of live interactions,
// which phone pictures may be shown, the picture upload's limits, the choosers' fitting
// and the key chooser's choices. Everything the phone sends is read with a type check
// first: an odd shape gives "absent" or "not editable", never an exception.
//
// Runs in the settings window and under node (the tests); timers are injectable.
// ---- Values from the phone.

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const isString = (v) => typeof v === "string";
// A whole number the page can hold exactly (JSON numbers above 2^53 arrive rounded).
const isSafeCount = (v) => Number.isSafeInteger(v) && v >= 0;
const isPositiveCount = (v) => Number.isSafeInteger(v) && v > 0;
const isRgb = (v) => Number.isInteger(v) && v >= 0 && v <= 0xffffff;
const list = (v) => (Array.isArray(v) ? v : []);
const text = (v) => (isString(v) ? v : "");

// ---- Accepted images.

const IMAGE_FORM = /^data:image\/(png|webp|jpeg);base64,[A-Za-z0-9+/]+={0,2}$/;
const FRAME_MAX = 1400000;
const ICON_MAX = 24000;
const PICTURE_MAX = 48000;

// The exact form data:image/<type>;base64,<base64> with a type among `types` and at
// most `max` characters. Nothing else reaches CSS or an image element.
function acceptedImage(value, types, max) {
  if (!isString(value) || value.length > max) return false;
  const m = IMAGE_FORM.exec(value);
  return m !== null && types.includes(m[1]);
}
// The canvas frame: WebP, or PNG once the phone paints artwork (version above 0).
function acceptedFrame(value, artworkVersion) {
  const types = isSafeCount(artworkVersion) && artworkVersion > 0 ? ["webp", "png"] : ["webp"];
  return acceptedImage(value, types, FRAME_MAX);
}
// A frame of the accepted form that is only too long to be shown.
function frameTooLarge(value, artworkVersion) {
  return isString(value) && value.length > FRAME_MAX && acceptedFrame(value.slice(0, FRAME_MAX), artworkVersion);
}
// An icon or picture from the phone.
const acceptedIcon = (value) => acceptedImage(value, ["png"], ICON_MAX);
// A key picture made in the window, before it is sent.
const acceptedUpload = (value) => acceptedImage(value, ["webp", "png", "jpeg"], PICTURE_MAX);
// A CSS url() of an accepted image, quoted; "none" otherwise.
const cssImage = (value, accepted) => (accepted ? `url("${value}")` : "none");

// ---- Key pictures the user uploads.

const UPLOAD_TYPES = ["image/png", "image/jpeg", "image/webp"];
const UPLOAD_MAX_BYTES = 12 * 1024 * 1024;
const PICTURE_SIDE_MAX = 16384;
const PICTURE_PIXELS_MAX = 40000000;

const uploadFileAllowed = (type, bytes) =>
  UPLOAD_TYPES.includes(type) && Number.isSafeInteger(bytes) && bytes >= 0 && bytes <= UPLOAD_MAX_BYTES;
// A small file can still decode to a huge bitmap: refuse it by its pixel count.
const pictureSizeAllowed = (width, height) =>
  isPositiveCount(width) && isPositiveCount(height) && width <= PICTURE_SIDE_MAX &&
  height <= PICTURE_SIDE_MAX && width * height <= PICTURE_PIXELS_MAX;
// The longest sides tried in turn: 256 (never enlarged), then three quarters of the
// last while that is at least 48.
function pictureSides(width, height) {
  const longest = Math.max(width, height);
  if (!(longest > 0)) return [];
  const sides = [Math.min(256, longest)];
  for (let side = Math.floor(sides[0] * 0.75); side >= 48; side = Math.floor(side * 0.75)) sides.push(side);
  return sides;
}
// The drawn size for a longest side, at least 1 pixel each way.
function scaledSize(width, height, side) {
  const scale = side / Math.max(width, height);
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

// ---- The grid.

// Columns and rows of a document that can be drawn (a grid of 0 has no canvas).
function gridOf(doc) {
  if (!isObject(doc) || !isPositiveCount(doc.columns) || !isPositiveCount(doc.rows)) return null;
  return { columns: doc.columns, rows: doc.rows };
}
function rectOf(v) {
  if (!isObject(v)) return null;
  const { col, row, cols, rows } = v;
  if (!isSafeCount(col) || !isSafeCount(row) || !isPositiveCount(cols) || !isPositiveCount(rows)) return null;
  return { col, row, cols, rows };
}
// Sharing at least one cell; touching edges do not overlap.
const overlaps = (a, b) =>
  a.col < b.col + b.cols && b.col < a.col + a.cols && a.row < b.row + b.rows && b.row < a.row + a.rows;

// Inside the grid and clear of every other widget and blocked zone.
function fitsPresetPosition(doc, rect, movingId) {
  const grid = gridOf(doc);
  const r = rectOf(rect);
  if (!grid || !r) return false;
  if (r.col + r.cols > grid.columns || r.row + r.rows > grid.rows) return false;
  for (const w of list(doc.widgets)) {
    if (!isObject(w) || (movingId != null && w.id === movingId)) continue;
    const other = rectOf(w);
    if (other && overlaps(r, other)) return false;
  }
  for (const b of list(doc.blocked)) {
    const zone = rectOf(b);
    if (zone && overlaps(r, zone)) return false;
  }
  return true;
}

// The target of moving (or resizing) a widget by n columns and m rows.
function presetTransform(widget, n, m, resize) {
  const start = rectOf(widget);
  if (!start) return null;
  if (!resize) {
    return { col: Math.max(0, start.col + n), row: Math.max(0, start.row + m), cols: start.cols, rows: start.rows };
  }
  const minCols = isPositiveCount(widget.min_cols) ? widget.min_cols : 1;
  const minRows = isPositiveCount(widget.min_rows) ? widget.min_rows : 1;
  return { col: start.col, row: start.row, cols: Math.max(minCols, start.cols + n), rows: Math.max(minRows, start.rows + m) };
}
// The widget that the focus goes to from `fromId` with an arrow key (n columns, m rows, one
// of them ±1): of the widgets wholly beyond the first one's edge that way, the nearest; a tie
// goes to the one closest across, then to the first in the list. Null at the edge.
function neighbourWidget(widgets, fromId, n, m) {
  const all = list(widgets).filter((w) => isObject(w) && isString(w.id) && rectOf(w));
  const from = all.find((w) => w.id === fromId);
  if (!from || (n === 0 && m === 0)) return null;
  const a = rectOf(from);
  let best = null;
  let bestScore = null;
  for (const w of all) {
    if (w === from) continue;
    const b = rectOf(w);
    // Edges in half cells, so that centres are whole numbers.
    const gap = n > 0 ? b.col - (a.col + a.cols) : n < 0 ? a.col - (b.col + b.cols)
      : m > 0 ? b.row - (a.row + a.rows) : a.row - (b.row + b.rows);
    if (gap < 0) continue;
    const across = n !== 0 ? Math.abs((2 * b.row + b.rows) - (2 * a.row + a.rows))
      : Math.abs((2 * b.col + b.cols) - (2 * a.col + a.cols));
    const score = [gap, across];
    if (!bestScore || score[0] < bestScore[0] || (score[0] === bestScore[0] && score[1] < bestScore[1])) {
      best = w;
      bestScore = score;
    }
  }
  return best ? best.id : null;
}
// The same for a pointer offset in pixels over cells of `cell` pixels.
function dragTransform(widget, dx, dy, cell, resize) {
  const usable = Number.isFinite(cell) && cell > 0;
  const n = usable ? Math.round(dx / cell) : 0;
  const m = usable ? Math.round(dy / cell) : 0;
  return presetTransform(widget, n === 0 ? 0 : n, m === 0 ? 0 : m, resize);
}
const sameRect = (a, b) => !!a && !!b && a.col === b.col && a.row === b.row && a.cols === b.cols && a.rows === b.rows;

// Where a palette item of cols × rows lands under the pointer at (x, y) over a canvas of
// width × height: centred under the pointer, clamped into the grid; null outside.
function palettePosition(x, y, width, height, grid, cols, rows) {
  if (!grid || !(width > 0) || !(height > 0)) return null;
  if (!(x >= 0 && y >= 0 && x <= width && y <= height)) return null;
  const clamp = (v, hi) => Math.max(0, Math.min(v, hi));
  const col = clamp(Math.round((x * grid.columns) / width - cols / 2), grid.columns - cols);
  const row = clamp(Math.round((y * grid.rows) / height - rows / 2), grid.rows - rows);
  return { col, row, cols, rows };
}

// ---- Document shape.

// The reason a snapshot's document cannot be edited, or null. "unsafe_number" when a
// revision is beyond what the page holds exactly; "malformed" for any other odd shape.
function documentProblem(doc) {
  if (!isObject(doc)) return "malformed";
  if (typeof doc.revision === "number" && !isSafeCount(doc.revision)) return "unsafe_number";
  if (!isSafeCount(doc.revision) || !isString(doc.id)) return "malformed";
  if (!isSafeCount(doc.columns) || !isSafeCount(doc.rows) || !Array.isArray(doc.widgets)) return "malformed";
  for (const w of doc.widgets) {
    if (!isObject(w) || !isString(w.id) || !rectOf(w)) return "malformed";
    if (w.key !== null && w.key !== undefined && !isObject(w.key)) return "malformed";
  }
  if (doc.preset_settings !== null && doc.preset_settings !== undefined && !isObject(doc.preset_settings)) {
    return "malformed";
  }
  if (doc.feedback !== null && doc.feedback !== undefined && !isObject(doc.feedback)) return "malformed";
  if (doc.blocked !== null && doc.blocked !== undefined && !Array.isArray(doc.blocked)) return "malformed";
  return null;
}

// The widget fields that shape the painted frame, the key's choices among them.
const PAINTED = ["id", "type", "col", "row", "cols", "rows", "caption", "label", "icon", "picture", "glyphs",
  "fill_rgb", "ink_rgb", "mouse_buttons"];
const PAINTED_KEY = ["show_label", "fill", "icon"];
function paintedOf(w) {
  if (!isObject(w)) return null;
  const out = PAINTED.map((k) => w[k]);
  const key = isObject(w.key) ? w.key : null;
  out.push(key ? PAINTED_KEY.map((k) => key[k]) : null);
  return out;
}
function samePaintedControls(a, b) {
  const wa = list(a && a.widgets);
  const wb = list(b && b.widgets);
  if (wa.length !== wb.length) return false;
  for (let i = 0; i < wa.length; i += 1) {
    if (JSON.stringify(paintedOf(wa[i])) !== JSON.stringify(paintedOf(wb[i]))) return false;
  }
  return true;
}

// The preset's details as the document holds them; null texts count as empty.
function documentDetails(settings) {
  const s = isObject(settings) ? settings : {};
  return { name: text(s.name).trim(), description: text(s.description).trim(), glyph: text(s.glyph) };
}
// The edited details, or null when they equal the document's (trimmed).
function changedDetails(edited, settings) {
  if (!isObject(edited)) return null;
  const base = documentDetails(settings);
  const next = { name: text(edited.name), description: text(edited.description), glyph: text(edited.glyph) };
  const same = next.name.trim() === base.name && next.description.trim() === base.description && next.glyph === base.glyph;
  return same ? null : next;
}
// Unsaved work in the draft: the phone's dirty flag or changed details.
const draftDirty = (doc, details) =>
  (isObject(doc) && doc.dirty === true) || changedDetails(details, isObject(doc) ? doc.preset_settings : null) !== null;

// ---- Request numbers and the edit slot.

// Awaited edits are numbered above both the last one sent and the highest response the
// phone has reported: the phone's response survives a reload of the page.
function createRequestCounter() {
  let last = 0;
  return {
    seen(response) {
      if (isSafeCount(response) && response > last) last = response;
    },
    next() {
      if (last >= Number.MAX_SAFE_INTEGER) return null;
      last += 1;
      return last;
    },
    get last() { return last; },
  };
}

const EDIT_LIMIT_MS = 3500;

// The one awaited edit. begin() takes the slot; the answer (a snapshot whose response is
// the request) ends it. A request that timed out is remembered: its late answer still
// counts as the answer. A response already handled is never handled again.
// What a snapshot's response means for the slot (answerOf):
//   "answer"  the pending (or timed-out) request was answered: act on the result once;
//   "repeat"  a response already handled (or older): ignore its result;
//   "new"     a response not awaited by this page (another page, or before a reload).
function createEditSlot(options) {
  const opts = options || {};
  const setT = opts.setTimeout || ((f, ms) => setTimeout(f, ms));
  const clearT = opts.clearTimeout || ((t) => clearTimeout(t));
  const limit = opts.limitMs || EDIT_LIMIT_MS;
  let pending = null; // {request, showLabel, item}
  let timedOut = null; // request number whose answer is still welcome
  let timer = null;
  let handled = 0; // highest response handled
  let followUp = null;

  function stopTimer() {
    if (timer !== null) clearT(timer);
    timer = null;
  }
  return {
    get pending() { return pending; },
    get timedOut() { return timedOut; },
    get handled() { return handled; },
    get followUp() { return followUp; },
    waiting() { return pending !== null && !pending.showLabel; },
    begin(request, details) {
      stopTimer();
      pending = Object.assign({ request }, details || {});
      timedOut = null;
    },
    // The reply of edit_preset was true: start the time limit. onTimeout runs only when
    // this request is still pending then.
    armed(request, onTimeout) {
      if (!pending || pending.request !== request) return;
      stopTimer();
      timer = setT(() => {
        timer = null;
        if (!pending || pending.request !== request) return;
        pending = null;
        timedOut = request;
        if (onTimeout) onTimeout(request);
      }, limit);
    },
    isPending(request) { return pending !== null && pending.request === request; },
    // The edit was refused or cleared: no answer is awaited any more.
    clear() {
      stopTimer();
      pending = null;
      timedOut = null;
    },
    // Mark responses up to `response` as handled without acting (a first snapshot).
    note(response) {
      if (isSafeCount(response) && response > handled) handled = response;
    },
    answerOf(response) {
      if (!isSafeCount(response) || response === 0) return "none";
      const awaited = (pending && pending.request === response) || timedOut === response;
      if (awaited && response > handled) {
        const was = pending && pending.request === response ? pending : { request: response, late: true };
        stopTimer();
        pending = null;
        timedOut = null;
        handled = response;
        return { kind: "answer", edit: was };
      }
      if (response <= handled) return "repeat";
      handled = response;
      return "new";
    },
    // One edit that waits for the pending show-label change; a newer one replaces it.
    defer(edit) { followUp = edit; },
    takeFollowUp() {
      const f = followUp;
      followUp = null;
      return f;
    },
    dropFollowUp() { followUp = null; },
  };
}

// ---- Live interactions, held for 50 ms.

const COALESCE_MS = 50;

// hold(kind, op): replaces the held interaction of its kind; the first hold starts one
// timer at whose end every held one goes out, in the order the kinds were first held.
// now(kind, op): sends at once and drops a held one of the same kind.
function createCoalescer(send, options) {
  const opts = options || {};
  const setT = opts.setTimeout || ((f, ms) => setTimeout(f, ms));
  const clearT = opts.clearTimeout || ((t) => clearTimeout(t));
  const delay = opts.delayMs || COALESCE_MS;
  let held = new Map();
  let timer = null;
  function flush() {
    timer = null;
    const out = held;
    held = new Map();
    for (const op of out.values()) send(op);
  }
  return {
    hold(kind, op) {
      held.set(kind, op); // Map keeps the first insertion's place
      if (timer === null) timer = setT(flush, delay);
    },
    now(kind, op) {
      held.delete(kind);
      if (held.size === 0 && timer !== null) {
        clearT(timer);
        timer = null;
      }
      send(op);
    },
    drop(kind) {
      if (kind === undefined) held.clear();
      else held.delete(kind);
      if (held.size === 0 && timer !== null) {
        clearT(timer);
        timer = null;
      }
    },
    get size() { return held.size; },
  };
}

// ---- The choosers.

// Columns of the choice grid and the columns each label spans.
// `extras` (optional, per choice): the width of what sits beside the label in its choice
// (its icon and the gap to it), which the label's room must leave out.
function fitPresetChoices(gridWidth, gap, textWidths, extras) {
  const columns = Math.min(6, Math.max(1, Math.floor((gridWidth + gap) / (82 + gap))));
  const cell = (gridWidth - (columns - 1) * gap) / columns;
  const spans = textWidths.map((w, i) => {
    const extra = extras && Number.isFinite(extras[i]) && extras[i] > 0 ? extras[i] : 0;
    return Math.min(columns, Math.max(1, Math.ceil((w + extra + 14 + gap) / (cell + gap))));
  });
  return { columns, cell, spans };
}

// The key chooser's choice: keyboard usages in the order chosen, or one media key.
function toggleKeyboardKey(choice, usage, maxKeys) {
  const usages = choice.usages.slice();
  const at = usages.indexOf(usage);
  if (at >= 0) usages.splice(at, 1);
  else if (!keyboardKeyDisabled(choice, usage, maxKeys)) usages.push(usage);
  else return choice;
  return { usages, consumerUsage: null };
}
function toggleMediaKey(choice, usage) {
  if (choice.consumerUsage === usage) return { usages: [], consumerUsage: null };
  return { usages: [], consumerUsage: usage };
}
// A keyboard key not chosen is disabled while max_keys keys are chosen.
function keyboardKeyDisabled(choice, usage, maxKeys) {
  if (choice.usages.includes(usage)) return false;
  return isPositiveCount(maxKeys) && choice.usages.length >= maxKeys;
}
// The value of "shortcut_usages" and "update_volume".
function shortcutValue(choice) {
  if (isSafeCount(choice.consumerUsage)) return `consumer:${choice.consumerUsage}`;
  return choice.usages.join(",");
}
// Apply is enabled when the choice changed, and is empty only for a key that sends
// keyboard keys and is not a default mapping.
function keyApplyAllowed(original, choice, keyboard, isDefault) {
  if (shortcutValue(original) === shortcutValue(choice)) return false;
  if (choice.usages.length === 0 && choice.consumerUsage === null) return keyboard === true && isDefault !== true;
  return true;
}

// An action the editor may send: a description with a title or text, or a target that
// exists (a preset other than the shown one).
function actionValid(action, targets, shownPreset) {
  if (!isObject(action)) return false;
  if (action.kind === "description") return text(action.title).trim() !== "" || text(action.text).trim() !== "";
  if (action.kind !== "preset" && action.kind !== "macro") return false;
  if (!isString(action.target) || action.target === "") return false;
  if (action.kind === "preset" && action.target === shownPreset) return false;
  return list(targets).some((t) => isObject(t) && t.id === action.target);
}
function sameAction(a, b) {
  if (!isObject(a) || !isObject(b)) return !isObject(a) && !isObject(b);
  if (a.kind !== b.kind) return false;
  if (a.kind === "description") return text(a.title) === text(b.title) && text(a.text) === text(b.text);
  return a.target === b.target;
}

// An id shown as words: "arrow-up" → "Arrow Up"; null for the empty id (the default).
function presetChoiceName(id) {
  if (!isString(id) || id === "") return null;
  return id.split("-").map((p) => (p ? p[0].toLocaleUpperCase() + p.slice(1) : p)).join(" ");
}

// ---- The editor look and the inspector width.

const rgbText = (v) => `${(v >> 16) & 255},${(v >> 8) & 255},${v & 255}`;
const unit = (v) => typeof v === "number" && v >= 0 && v <= 1;
const dp = (v) => typeof v === "number" && v > 0 && v <= 32;

// The stage's style variables from the phone's feedback, each checked, else its default.
function feedbackLook(feedback) {
  const f = isObject(feedback) ? feedback : {};
  const colour = (v, d) => (isRgb(v) ? rgbText(v) : d);
  const alpha = (c, v, d) => `rgba(${c},${unit(v) ? v : d})`;
  const sel = colour(f.selection_stroke, "232,255,61");
  const selFill = colour(f.selection_fill, "232,255,61");
  const ink = colour(f.ink, "245,246,247");
  const bad = colour(f.invalid, "255,77,79");
  const look = {
    "--editor-radius": `${dp(f.radius_dp) ? f.radius_dp : 14}px`,
    "--editor-selection-width": `${dp(f.selection_border_dp) ? f.selection_border_dp : 2}px`,
    "--editor-ghost-width": `${dp(f.ghost_border_dp) ? f.ghost_border_dp : 1.5}px`,
    "--editor-selection": `rgb(${sel})`,
    "--editor-selection-fill": alpha(selFill, f.selection_opacity, 0.12),
    "--editor-hover-stroke": alpha(ink, f.ghost_border_opacity, 0.5),
    "--editor-hover-fill": alpha(ink, f.ghost_opacity, 0.07),
    "--editor-invalid-stroke": `rgb(${bad})`,
    "--editor-invalid-fill": alpha(bad, f.invalid_ghost_opacity, 0.1),
  };
  const resize = acceptedIcon(f.resize_icon) ? f.resize_icon : null;
  return { look, resize };
}

const INSPECTOR_MIN = 228;
// The inspector's width within its bounds, whole pixels; the default without a setting.
function inspectorWidth(value, editorWidth) {
  const max = Math.max(INSPECTOR_MIN, Math.floor(editorWidth) - 181);
  const want = typeof value === "number" && Number.isFinite(value) && value > 0
    ? value : Math.min(editorWidth * 0.32, 244);
  return { width: Math.round(Math.max(INSPECTOR_MIN, Math.min(want, max))), max };
}
// Dragging the divider: the inspector sits at the end side, so moving towards the start
// widens it (left in a left-to-right page, right in a right-to-left one).
function dividerDrag(startWidth, startX, x, rtl) {
  return rtl ? startWidth + (x - startX) : startWidth + (startX - x);
}
// Arrow keys: towards the start widens by 16 px.
function dividerKey(width, key, rtl) {
  const widen = rtl ? "ArrowRight" : "ArrowLeft";
  const narrow = rtl ? "ArrowLeft" : "ArrowRight";
  if (key === widen) return width + 16;
  if (key === narrow) return width - 16;
  return null;
}

export {
  isObject, isString, isSafeCount, isPositiveCount, isRgb, list, text,
  FRAME_MAX, ICON_MAX, PICTURE_MAX, UPLOAD_MAX_BYTES, PICTURE_SIDE_MAX, PICTURE_PIXELS_MAX,
  acceptedImage, acceptedFrame, frameTooLarge, acceptedIcon, acceptedUpload, cssImage,
  uploadFileAllowed, pictureSizeAllowed, pictureSides, scaledSize,
  gridOf, rectOf, overlaps, fitsPresetPosition, presetTransform, neighbourWidget, dragTransform, sameRect, palettePosition,
  documentProblem, samePaintedControls, documentDetails, changedDetails, draftDirty,
  createRequestCounter, EDIT_LIMIT_MS, createEditSlot, COALESCE_MS, createCoalescer,
  fitPresetChoices, toggleKeyboardKey, toggleMediaKey, keyboardKeyDisabled, shortcutValue, keyApplyAllowed,
  actionValid, sameAction, presetChoiceName,
  feedbackLook, INSPECTOR_MIN, inspectorWidth, dividerDrag, dividerKey,
};
