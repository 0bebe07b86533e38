// The preset editor's state: the window it draws in, the phone and preset chosen, the
// snapshot shown, the watch of the phone's mirror, and the status word.
import * as R from '../../../shared/preset-rules.js';
import * as M from '../../../shared/model.js';
import { h, icon } from '../../../shared/ui.js';

// ---- Small helpers.

// The window the editor draws in, set by the entry module.
var host = null;
function setHost(value) { host = value; }

function t(key, params) { return host && host.t ? host.t(key, params) : key; }
function invoke(cmd, args) {
  try {
    return Promise.resolve(host.invoke(cmd, args));
  } catch (e) {
    return Promise.reject(e);
  }
}
function view() { return (host && host.view && host.view()) || {}; }
function prefersDark() {
  return !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
}
function rtl(node) {
  return getComputedStyle(node || document.documentElement).direction === 'rtl';
}
// An icon from the phone as a mask in the text colour, or a picture as an image.
function iconBox(url, cls) {
  var box = h('span', { class: 'preset-icon ' + (cls || ''), 'aria-hidden': 'true' });
  if (R.acceptedIcon(url)) box.style.setProperty('--preset-icon', R.cssImage(url, true));
  else box.classList.add('preset-icon-none');
  return box;
}
// The action's own icon from the phone when it sent one, else our outline drawing of it.
function actionIcon(icons, name) {
  if (R.isObject(icons) && R.acceptedIcon(icons[name])) return iconBox(icons[name]);
  var svg = icon(name, 18);
  svg.classList.add('preset-outline');
  return svg;
}
function pictureBox(url, cls) {
  if (!R.acceptedIcon(url)) return null;
  var img = h('img', { class: 'preset-picture ' + (cls || ''), alt: '' });
  img.src = url;
  return img;
}

// ---- The way back up.

// The entry module registers the editor's draw, and whatever changed the state asks for it.
var redraws = [];
function onChange(fn) { redraws.push(fn); }
function changed() { redraws.forEach(function (fn) { fn(); }); }
// An edit that waited behind another's answer is sent by the edit path, which the entry
// module registers here.
var sendFollowUp = null;
function onFollowUp(fn) { sendFollowUp = fn; }

// ---- Editor state.

var S = freshState();
var counter = R.createRequestCounter();
var slot = R.createEditSlot();
var held = R.createCoalescer(function (item) {
  invoke('edit_preset', { phoneId: item.phone, operation: item.op }).catch(function () {});
});

function freshState() {
  return {
    phone: null, preset: null, snapshot: null, editing: false, preview: null, status: '',
    widget: null, menu: false, phoneMenu: false, query: '', openActive: true,
    subscription: null, sync: Promise.resolve(), fetching: 0, shown: 0,
    doc: null, details: null, picker: null, dialog: null, catalog: null,
    resubscribed: false, notice: null, noticeTimer: null,
    drag: null, paletteDrag: null, drop: null, workspace: null, surface: null,
    regions: {}, container: null, problem: null, tooLarge: false, beforeEdit: null,
  };
}

// The placement notice: why a control could not go where it was put, for a while.
function showPlacementNotice(word, item) {
  if (!editableDoc()) return;
  hidePlacementNotice();
  var sized = R.isObject(item) && R.isPositiveCount(item.cols) && R.isPositiveCount(item.rows);
  S.notice = sized
    ? t('presets.' + word + '_size', { label: R.text(item.label), cols: item.cols, rows: item.rows })
    : t('presets.' + word);
  S.noticeTimer = setTimeout(function () { S.notice = null; S.noticeTimer = null; changed(); }, 6500);
}
function hidePlacementNotice() {
  if (S.noticeTimer) clearTimeout(S.noticeTimer);
  S.noticeTimer = null;
  S.notice = null;
}

// Closes the chooser that the inspector shows.
function closePicker() { S.picker = null; }

// Before the phone sends its palette; the names are looked up as drawn, in the window's language.
var OFFLINE_PALETTE = [
  ['KEY', 'presets.key'], ['TEXT_FIELD', 'presets.text'], ['TRACKPAD', 'presets.trackpad'],
  ['STICK', 'presets.stick'], ['SCROLL_H', 'presets.scroll'], ['NAV_PAD', 'presets.dpad'],
  ['SLIDER_V', 'presets.system_volume'], ['SLIDER_H', 'presets.seek'],
];
function offlinePalette() {
  return OFFLINE_PALETTE.map(function (p) { return { type: p[0], label: t(p[1]), icon: null, cols: null, rows: null, action: null, offline: true }; })
    .concat(['preset', 'description', 'macro'].map(function (a) {
      return { type: 'KEY', label: '', icon: null, cols: null, rows: null, action: a, offline: true };
    }));
}

function paletteItems() {
  var s = snap();
  if (!Array.isArray(s.palette)) return offlinePalette();
  return R.list(s.palette).concat(R.list(s.action_palette)).filter(function (p) { return R.isObject(p) && R.isString(p.type); });
}
function actionName(kind) {
  if (kind === 'preset') return t('presets.tile_preset');
  if (kind === 'description') return t('presets.tile_description');
  if (kind === 'macro') return t('presets.macro');
  return t('presets.shortcut');
}

function phonesListed() { return R.list(view().phones); }
function editablePhones() {
  var live = R.list(view().preset_phones);
  return phonesListed().filter(function (p) { return R.isObject(p) && live.indexOf(p.id) >= 0; });
}
function online() {
  return S.phone !== null && editablePhones().some(function (p) { return p.id === S.phone; });
}
function phoneRow(id) {
  return phonesListed().filter(function (p) { return R.isObject(p) && p.id === id; })[0] || null;
}
// The window's phone rows: each phone once, its Wi-Fi pairing and its Bluetooth device merged.
function phoneRows() {
  return M.allPhones(view(), Date.now()).filter(R.isObject);
}
// The row of a phone paired over Wi-Fi, by its id.
function wifiRow(id) {
  return phoneRows().filter(function (r) { return r.kind === 'wifi' && r.id === id; })[0] || null;
}
function pageOn() {
  var v = view();
  return !!(host && host.section && host.section() === 'presets' && v.preset_mirror && v.window_visible &&
    document.visibilityState !== 'hidden');
}
function shownDoc() { return S.doc || S.preview; }
function snap() { return R.isObject(S.snapshot) ? S.snapshot : {}; }
function library() { return R.list(snap().library).filter(R.isObject); }
function editableDoc() {
  return S.editing && S.doc && !S.problem ? S.doc : null;
}
// No edits: offline, nothing edited, or an edit pending (a show-label change excepted).
function editorDisabled() { return !online() || !editableDoc() || slot.waiting(); }

// ---- Subscription.

function syncPresetSubscription() {
  var v = view();
  var on = pageOn();
  if (S.phone !== null && !phonesListed().some(function (p) { return R.isObject(p) && p.id === S.phone; })) {
    resetEditor();
  }
  if (on && S.phone === null) {
    var first = editablePhones()[0];
    S.phone = first ? first.id : null;
  }
  var phoneId = on && online() ? S.phone : null;
  var presetId = phoneId !== null ? S.preset : null;
  var dark = phoneId !== null ? prefersDark() : null;
  var previewOnly = presetId !== null && !S.editing;
  var key = JSON.stringify([phoneId, presetId, dark, previewOnly]);
  if (key === S.subscription) return;
  S.subscription = key;
  var args = { phoneId: phoneId, presetId: presetId, dark: dark };
  if (previewOnly) args.previewOnly = true;
  S.sync = S.sync.then(function () {
    if (S.subscription !== key) return null;
    return invoke('watch_presets', args).then(function () {
      if (phoneId !== null && S.subscription === key) return refreshPresets();
      return null;
    });
  }).catch(function () {});
  void v;
}

function resetEditor() {
  dropHeld();
  slot.clear();
  slot.dropFollowUp();
  var keep = { sync: S.sync, subscription: S.subscription, fetching: S.fetching, shown: S.shown,
    container: S.container };
  S = Object.assign(freshState(), keep);
}

function dropHeld() { held.drop(); }

// ---- Snapshots.

function refreshPresets() {
  if (!host || host.section() !== 'presets' || document.visibilityState === 'hidden' || S.phone === null) {
    return Promise.resolve();
  }
  var phone = S.phone;
  var preset = S.preset;
  var sub = S.subscription;
  var number = ++S.fetching;
  var current = function () {
    return number > S.shown && phone === S.phone && preset === S.preset && sub === S.subscription &&
      host.section() === 'presets';
  };
  return invoke('preset_snapshot', { phoneId: phone }).catch(function () { return null; }).then(function (reply) {
    if (!current()) return null;
    if (!R.isObject(reply)) {
      // A listed phone whose mirror answers nothing may be a new session: ask again once.
      if (online() && !S.resubscribed) {
        S.resubscribed = true;
        S.subscription = null;
        syncPresetSubscription();
      }
      return null;
    }
    S.resubscribed = false;
    var doc = reply.document;
    // A document of another preset is dropped, unless the phone says that it holds an unsaved
    // draft of that one: then the draft is followed (see applySnapshot), its document once chosen.
    if (doc !== null && doc !== undefined && (!R.isObject(doc) || (preset !== null && doc.id !== preset))) {
      if (!R.isObject(doc) || draftElsewhere(reply, preset)) reply = Object.assign({}, reply, { document: null });
      else return null;
    }
    return prepareFrame(reply, current).then(function (prepared) {
      if (!prepared || !current()) return null;
      applySnapshot(number, reply, prepared);
      return null;
    });
  });
}

// Whether the reply says that the phone holds an unsaved draft of a preset other than the chosen one.
function draftElsewhere(reply, preset) {
  return preset !== null && reply.result === 'unsaved' && R.isString(reply.editing_id) && reply.editing_id !== preset;
}

// The document as shown: the reply's, with the frame decoded or carried over.
function prepareFrame(reply, current) {
  var incoming = reply.document;
  if (!R.isObject(incoming)) return Promise.resolve({ doc: null });
  var doc = Object.assign({}, incoming);
  var prev = shownDoc();
  var dark = prefersDark();
  var sameCanvas = !!(prev && prev.canvasImage && doc.id === prev.id && doc.columns === prev.columns &&
    doc.rows === prev.rows);
  var samePainted = sameCanvas && prev.canvasRevision === prev.revision && R.samePaintedControls(prev, doc);
  var artwork = R.isSafeCount(doc.canvas_artwork_version) ? doc.canvas_artwork_version : 0;
  // The same text as the frame shown was checked when it came (a 1 MiB check costs).
  // Two texts of a 1 MiB frame are compared once: they are not the same string object.
  var sameFrame = !!prev && prev.canvasFrame === doc.canvas_preview;
  var accepted = (sameFrame && (prev.canvasArtwork > 0) === (artwork > 0)) ||
    R.acceptedFrame(doc.canvas_preview, artwork);
  var tooLarge = !accepted && R.frameTooLarge(doc.canvas_preview, artwork);
  var otherLook = typeof doc.canvas_dark === 'boolean' && doc.canvas_dark !== dark;
  var newerArt = sameCanvas && doc.revision === prev.revision && artwork > prev.canvasArtwork;
  var newArtFrame = sameCanvas && artwork > 0 && !sameFrame;
  var discard = (samePainted && prev.canvasDark === dark && !newerArt && !newArtFrame) || otherLook || !accepted;
  function carry() {
    if (sameCanvas) {
      doc.canvasImage = prev.canvasImage;
      doc.canvasFrame = prev.canvasFrame;
      doc.canvasDark = prev.canvasDark;
      doc.canvasArtwork = prev.canvasArtwork;
      doc.canvasBackground = prev.canvasBackground;
      doc.canvasRevision = samePainted ? doc.revision : prev.canvasRevision;
      doc.paintedWidgets = samePainted ? doc.widgets : prev.paintedWidgets;
    }
    return { doc: doc, tooLarge: tooLarge };
  }
  function keep(image) {
    doc.canvasImage = image;
    doc.canvasFrame = doc.canvas_preview;
    doc.canvasDark = dark;
    doc.canvasArtwork = artwork;
    doc.canvasBackground = R.isRgb(doc.canvas_background) ? doc.canvas_background : null;
    doc.canvasRevision = doc.revision;
    doc.paintedWidgets = doc.widgets;
    return { doc: doc };
  }
  if (discard) return Promise.resolve(carry());
  if (sameFrame && prev.canvasImage) return Promise.resolve(keep(prev.canvasImage));
  var image = new Image();
  image.decoding = 'async';
  image.src = doc.canvas_preview;
  return image.decode().then(function () {
    return current() ? keep(image) : null;
  }, function () {
    return current() ? carry() : null;
  });
}

function applySnapshot(number, reply, prepared) {
  var previous = S.snapshot;
  var previousDoc = shownDoc();
  S.shown = number;
  S.snapshot = reply;
  var doc = prepared.doc;
  S.problem = doc ? R.documentProblem(doc) : null;
  // A frame over the limit: the last good one and its layout stay, and the status says why.
  S.tooLarge = !!prepared.tooLarge;
  if (!S.problem && reply.response !== null && reply.response !== undefined && !R.isSafeCount(reply.response)) {
    S.problem = 'unsafe_number';
  }
  if (doc) {
    S.doc = doc;
    S.preview = null;
  } else {
    S.doc = null;
  }

  // Selection from the phone's own interaction only.
  var inter = reply.interaction;
  if (R.isObject(inter) && inter.from_mac === false && !S.drag && (inter.selected === null || R.isString(inter.selected)) &&
      inter.selected !== S.widget) {
    S.widget = inter.selected;
    closePicker();
  }

  counter.seen(reply.response);
  var answer = slot.answerOf(reply.response);
  var result = R.isString(reply.result) ? reply.result : null;
  if (answer && answer.kind === 'answer') {
    var edit = answer.edit;
    var before = previousDoc ? R.list(previousDoc.widgets).map(function (w) { return w && w.id; }) : [];
    if (doc) {
      var added = R.list(doc.widgets).filter(function (w) { return R.isObject(w) && before.indexOf(w.id) < 0; })[0];
      if (added && before.length > 0) S.widget = added.id;
    }
    if (result === 'no_room' || result === 'invalid_position') {
      S.status = '';
      showPlacementNotice(result, edit.item || null);
    } else {
      S.status = result === 'applied' || result === null ? '' : result;
    }
    if (result === 'copied' && R.isString(reply.copied_id)) {
      choosePreset(reply.copied_id, '', false, true, null);
      return;
    }
    if (result === 'activated' && R.isString(reply.active_id)) {
      choosePreset(reply.active_id, '', false, false, null);
      return;
    }
  }
  if (draftElsewhere(reply, S.preset)) {
    choosePreset(reply.editing_id, 'unsaved', false, true, null);
    return;
  }
  if (answer && answer.kind === 'answer') {
    if (S.preset !== null && S.editing &&
        ['saved', 'cancelled', 'phone_busy', 'missing'].indexOf(result) >= 0) {
      // Saved: the draft is what the phone holds now. Cancelled or refused: what it held
      // before the editor opened. Missing: nothing, until the phone says what it has.
      var holds = result === 'saved' ? previousDoc : result === 'missing' ? null : S.beforeEdit;
      choosePreset(S.preset, result, false, false, holds);
      return;
    }
    var follow = slot.takeFollowUp();
    if (follow) {
      changed();
      if (sendFollowUp) sendFollowUp(follow.kind, follow.fields);
      return;
    }
  }
  var lib = library();
  if (S.openActive && S.preset === null && lib.length > 0) {
    var active = lib.filter(function (p) { return p.id === reply.active_id; })[0] || lib[0];
    choosePreset(active.id, S.status, false, false, null);
    return;
  }
  if (!S.editing && !slot.pending && reply.browse_supported === true && R.isString(reply.active_id) &&
      previous && R.isString(previous.active_id) && reply.active_id !== previous.active_id &&
      reply.active_id !== S.preset) {
    choosePreset(reply.active_id, '', false, false, null);
    return;
  }
  if (S.widget !== null && !(doc && R.list(doc.widgets).some(function (w) { return w && w.id === S.widget; }))) {
    S.widget = null;
  }
  if (!S.drag && !S.paletteDrag) changed();
}

function choosePreset(id, status, openOnLoad, editing, retained) {
  dropHeld();
  S.preview = retained && retained.id === id ? retained : null;
  // The document as it was before editing, shown again when the draft is discarded.
  S.beforeEdit = editing ? S.preview : null;
  S.preset = id;
  S.editing = !!editing;
  S.details = null;
  S.widget = null;
  S.menu = false;
  S.phoneMenu = false;
  S.picker = null;
  S.openActive = !!openOnLoad;
  slot.clear();
  slot.dropFollowUp();
  S.paletteDrag = null;
  hidePlacementNotice();
  S.status = status || '';
  S.doc = null;
  S.problem = null;
  S.tooLarge = false;
  if (S.snapshot) S.snapshot = Object.assign({}, S.snapshot, { document: null, interaction: null, result: null });
  changed();
  syncPresetSubscription();
}

function openPresetEditor() {
  var doc = shownDoc();
  if (!doc || S.editing || slot.pending || !online()) return;
  choosePreset(S.preset, '', false, true, doc);
}

// ---- Status.

function statusWord() {
  if (!online()) return offlineCause().word;
  var s = snap();
  if (R.isString(s.error) && s.error) return s.error;
  if (S.problem) return S.problem;
  if (S.status) return S.status;
  if (S.tooLarge) return 'snapshot_too_large';
  if (!Array.isArray(s.library)) return 'loading';
  if (s.library.length === 0) return 'empty';
  if (S.preset === null) return '';
  if (S.editing && !S.doc) return 'opening';
  var doc = shownDoc();
  if (doc && doc.canvasImage) return '';
  return S.editing || s.browse_supported === true ? 'preview_loading' : 'preview_update_phone';
}

// Why nothing can be edited, with the phone it is about. A chosen phone: waiting for its presets
// while it is connected over Wi-Fi, needing Wi-Fi while it is connected only otherwise, else
// offline. No phone chosen (none could be edited yet): a phone connected over Wi-Fi whose app
// does not share its presets, else one connected only over Bluetooth, else just offline. iPhones
// have no preset editor and are no cause.
function offlineCause() {
  if (S.phone !== null) {
    var row = wifiRow(S.phone);
    var name = row ? R.text(row.name) : '';
    if (row && row.wifiConnected) return { word: 'editor_link_waiting', name: name };
    if (row && row.connected) return { word: 'editor_needs_wifi', name: name };
    return { word: 'offline', name: name };
  }
  var rows = phoneRows().filter(function (r) { return !r.ios; });
  var shared = rows.filter(function (r) { return r.wifiConnected; })[0];
  if (shared) return { word: 'not_shared', name: R.text(shared.name) };
  var other = rows.filter(function (r) { return r.connected; })[0];
  if (other) return { word: 'editor_needs_wifi', name: R.text(other.name) };
  return { word: 'offline', name: '' };
}

// The text of a status word; the offline causes name their phone.
function statusText(word) {
  if (!word) return '';
  return t('presets.' + word, online() ? undefined : { name: offlineCause().name });
}

export { onChange, changed, onFollowUp, showPlacementNotice, hidePlacementNotice, closePicker, paletteItems, actionName, host, setHost, t, invoke, view, rtl, iconBox, actionIcon, pictureBox, S, counter, slot, held, phonesListed, editablePhones, online, phoneRow, phoneRows, wifiRow, shownDoc, snap, library, editableDoc, editorDisabled, syncPresetSubscription, dropHeld, refreshPresets, choosePreset, openPresetEditor, statusWord, statusText };
