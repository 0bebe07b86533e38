// The presets section of the settings window. The phone owns its presets and its
// editor; this page shows the frame the phone painted, lays hit boxes over it on the phone's
// grid and turns clicks, drags and keys into edit operations. Nothing is edited here: every
// change shows once the phone has answered with a new snapshot.
//
// The settings window imports this module when Presets first opens and drives it through its
// hooks: render(container, window) while the section is shown, leave() when it is left, and
// the window's events passed on. The rules without a page (geometry, the edit slot, images,
// choosers) are in preset-rules.js.
import * as R from './preset-rules.js';
import { h } from './ui.js';

var host = null;

// ---- Small helpers.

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
function pictureBox(url, cls) {
  if (!R.acceptedIcon(url)) return null;
  var img = h('img', { class: 'preset-picture ' + (cls || ''), alt: '' });
  img.src = url;
  return img;
}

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
      draw();
      editPreset(follow.kind, follow.fields);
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
  if (!S.drag && !S.paletteDrag) draw();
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
  draw();
  syncPresetSubscription();
}

function openPresetEditor() {
  var doc = shownDoc();
  if (!doc || S.editing || slot.pending || !online()) return;
  choosePreset(S.preset, '', false, true, doc);
}

// ---- The edit path.

var LIVE_FOLLOW_UPS = ['save', 'update_key', 'update_volume'];

function editPreset(kind, fields, revision) {
  var doc = S.doc;
  var rev = revision !== undefined ? revision : doc && doc.revision;
  var allowed = kind === 'activate' ? (!S.editing && snap().browse_supported === true) : S.editing;
  if (!allowed || !online()) return false;
  if (S.problem) return false;
  if (slot.pending) {
    // One edit waits behind a pending show-label change, and a save behind a typed field's
    // change (the field commits as Save is clicked); each is sent after that answer.
    if ((slot.pending.showLabel && LIVE_FOLLOW_UPS.indexOf(kind) >= 0) || (slot.pending.typed && kind === 'save')) {
      slot.defer({ kind: kind, fields: fields });
    }
    return false;
  }
  if (!R.isSafeCount(rev)) return false;
  var request = counter.next();
  if (request === null) {
    S.problem = 'unsafe_number';
    draw();
    return false;
  }
  var f = fields || {};
  var item = null;
  if (kind === 'add') {
    var actionKind = R.isObject(f.action) ? f.action.kind : null;
    item = paletteItems().filter(function (p) {
      return p.type === f.widget_type && (p.action || null) === (actionKind || null);
    })[0] || null;
  }
  var showLabel = kind === 'update_key' && f.field === 'show_label';
  var typed = kind === 'update_key' && f.field === 'label';
  slot.begin(request, { showLabel: showLabel, typed: typed, item: item });
  S.status = '';
  hidePlacementNotice();
  var phone = S.phone;
  var operation = Object.assign({ kind: kind, request: request, revision: rev }, f);
  invoke('edit_preset', { phoneId: phone, operation: operation }).then(function (ok) {
    return ok === true ? 'queued' : 'refused';
  }, function (error) {
    console.error('edit_preset failed: ' + String(error));
    return 'rejected';
  }).then(function (outcome) {
    if (!slot.isPending(request)) return;
    if (outcome === 'queued') {
      slot.armed(request, function () {
        S.status = 'send_failed';
        if (host.section() === 'presets') draw();
      });
      return;
    }
    slot.clear();
    S.status = outcome === 'rejected' ? 'edit_rejected' : 'stale';
    refreshPresets();
    draw();
  });
  if (!showLabel) draw();
  return true;
}

function sendPresetInteraction(kind, fields, coalesce) {
  var doc = editableDoc();
  if (!doc || !online() || !R.isSafeCount(doc.revision)) return;
  var op = Object.assign({ kind: kind, request: 0, revision: doc.revision }, fields || {});
  var item = { phone: S.phone, op: op };
  if (coalesce) held.hold(kind, item);
  else held.now(kind, item);
}

// ---- Placement notice.

function showPlacementNotice(word, item) {
  if (!editableDoc()) return;
  hidePlacementNotice();
  var sized = R.isObject(item) && R.isPositiveCount(item.cols) && R.isPositiveCount(item.rows);
  S.notice = sized
    ? t('presets.' + word + '_size', { label: R.text(item.label), cols: item.cols, rows: item.rows })
    : t('presets.' + word);
  S.noticeTimer = setTimeout(function () { S.notice = null; S.noticeTimer = null; draw(); }, 6500);
}
function hidePlacementNotice() {
  if (S.noticeTimer) clearTimeout(S.noticeTimer);
  S.noticeTimer = null;
  S.notice = null;
}

// ---- Status.

function statusWord() {
  if (!online()) {
    var row = phoneRow(S.phone);
    if (row && row.connected) return 'editor_link_waiting';
    return 'offline';
  }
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

// ---- Palette.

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

// ---- Drawing.

function draw() {
  if (!S.container || !host || host.section() !== 'presets') return;
  var doc = shownDoc();
  if ((S.drag || S.paletteDrag) && doc && online()) return;
  presetsPage(S.container);
  renderDialog();
}

function presetsPage(container) {
  if (!S.workspace || !container.contains(S.workspace.page)) buildWorkspace(container);
  var w = S.workspace;
  var mode = !online() ? 'offline' : S.editing ? 'editing' : 'preview';
  w.header.dataset.mode = mode;
  w.editor.dataset.mode = mode;
  if (!online()) {
    // The phone menu stays open: swapping the phone that went away is the way out.
    S.menu = false;
    S.picker = null;
    S.dialog = null;
    // The phone went away: nothing it could answer is waited for, without a status.
    if (slot.pending || slot.timedOut !== null) {
      slot.clear();
      slot.dropFollowUp();
      if (S.status === 'send_failed') S.status = '';
    }
    dropHeld();
    S.paletteDrag = null;
  }
  var doc = shownDoc();
  var hasFrame = !!(doc && doc.canvasImage && R.gridOf(doc));
  w.header.hidden = editablePhones().length === 0 && !doc;
  region('pickers', [S.phone, S.preset, library(), S.menu, S.phoneMenu, view().phones, view().preset_phones,
    slot.waiting(), S.editing, snap().browse_supported, !!doc], function () { drawPickers(w.pickers); });
  region('toolbar', [S.editing, editorDisabled(), online(), slot.waiting(), S.preset, !!doc, snap().action_icons,
    doc && doc.can_undo, doc && doc.can_redo, doc && doc.can_reset], function () { drawToolbar(w.toolbar); });
  var word = statusWord();
  w.notice.hidden = word !== 'phone_busy';
  w.notice.textContent = word === 'phone_busy' ? t('presets.phone_busy') : '';
  var shownWord = word === 'phone_busy' ? '' : word;
  if (hasFrame) {
    var stage = presetCanvas(doc);
    // Re-inserting the same stage would take the focus from a tile.
    if (w.stageSlot.firstChild !== stage || w.stageSlot.childNodes.length !== 1) w.stageSlot.replaceChildren(stage);
    w.status.textContent = shownWord ? t('presets.' + shownWord) : '';
    w.status.hidden = !shownWord;
    w.inspector.hidden = false;
    w.divider.hidden = false;
    w.editor.classList.remove('preset-empty-editor');
  } else {
    S.surface = null;
    w.stageSlot.replaceChildren(emptyStage(shownWord));
    w.status.hidden = true;
    w.inspector.hidden = !doc;
    w.divider.hidden = !doc;
    w.editor.classList.toggle('preset-empty-editor', !doc);
  }
  drawInspector(w.tools);
  var v = view();
  var error = v.listening === false ? t('check.listening.retry') : '';
  w.error.hidden = !error;
  w.error.textContent = error || '';
}

// Refills a region only when its inputs change, so focus and open menus survive.
function region(name, inputs, fill) {
  var key = JSON.stringify(inputs);
  if (S.regions[name] === key) return;
  S.regions[name] = key;
  fill();
}

function buildWorkspace(container) {
  var pickers = h('div', { class: 'preset-pickers' });
  var toolbar = h('div', { class: 'preset-toolbar', role: 'toolbar', 'aria-label': t('nav.presets') });
  var header = h('div', { class: 'preset-header', 'data-mv-drag-region': '' }, [pickers, toolbar]);
  var notice = h('p', { class: 'preset-edit-notice', role: 'status', hidden: true });
  var stageSlot = h('div', { class: 'preset-stage-slot' });
  var status = h('p', { class: 'preset-status', id: 'preset-status', role: 'status' });
  var tools = h('div', { class: 'preset-tools' });
  var inspector = h('aside', { class: 'preset-inspector', 'aria-label': t('presets.settings') }, [status, tools]);
  var divider = h('div', { class: 'preset-divider', role: 'separator', tabindex: '0',
    'aria-orientation': 'vertical', 'aria-label': t('presets.inspector_width'), 'aria-valuemin': String(R.INSPECTOR_MIN) });
  var editor = h('div', { class: 'preset-editor' }, [stageSlot, divider, inspector]);
  var error = h('p', { class: 'preset-error', role: 'alert', hidden: true });
  var page = h('section', { class: 'preset-page', data: { page: 'presets' } }, [header, notice, editor, error]);
  container.replaceChildren(page);
  S.workspace = { page: page, header: header, pickers: pickers, toolbar: toolbar, notice: notice, editor: editor,
    stageSlot: stageSlot, status: status, tools: tools, inspector: inspector, divider: divider, error: error };
  S.regions = {};
  setupDivider(editor, divider);
}

function emptyStage(word) {
  var status = h('p', { class: 'preset-status', role: 'status', text: word ? t('presets.' + word) : '', hidden: !word });
  var children = [status];
  if (editablePhones().length === 0) {
    children.push(h('div', { class: 'preset-connect' }, [
      h('span', { class: 'preset-connect-icon', 'aria-hidden': 'true' }),
      h('h2', { class: 'preset-connect-title', text: t('presets.connect_title') }),
      h('p', { class: 'muted', text: t('presets.connect') }),
      h('button', { class: 'btn accent', type: 'button', text: t('presets.open_phones'),
        on: { click: function () { if (host.go) host.go('phones'); } } }),
    ]));
  }
  return h('div', { class: 'preset-stage preset-empty-stage' }, children);
}

// ---- Pickers.

function drawPickers(box) {
  var searchFocused = document.activeElement && document.activeElement.id === 'preset-search';
  var chosen = phoneRow(S.phone);
  var phones = editablePhones();
  var phoneName = chosen ? R.text(chosen.name) : t('presets.choose_phone');
  var phoneButton = h('button', { class: 'preset-picker preset-phone-picker', type: 'button', id: 'preset-phone-button',
    'aria-haspopup': 'menu', 'aria-expanded': S.phoneMenu ? 'true' : 'false',
    'aria-label': t('presets.editing_phone') + ' — ' + phoneName,
    disabled: phones.length === 0 && !chosen,
    on: { click: function () { S.phoneMenu = !S.phoneMenu; S.menu = false; S.regions.pickers = null; draw(); focusMenu('preset-phone-options'); } } },
  [h('span', { class: 'preset-phone-glyph', 'aria-hidden': 'true' }), h('span', { class: 'preset-picker-name', text: phoneName }),
    h('span', { class: 'preset-chevron', 'aria-hidden': 'true' })]);
  var parts = [h('div', { class: 'preset-picker-wrap' }, [phoneButton, S.phoneMenu ? phoneMenu(phones) : null])];

  var lib = library();
  var entry = lib.filter(function (p) { return p.id === S.preset; })[0] || null;
  var usable = online() && lib.length > 0 && !slot.waiting() && (S.editing || (snap().browse_supported === true && !!shownDoc()));
  var art = entry ? (pictureBox(entry.picture, 'preset-picker-art') || (R.acceptedIcon(entry.icon) ? iconBox(entry.icon, 'preset-picker-art') : null)) : null;
  var presetButton = h('button', { class: 'preset-picker preset-preset-picker', type: 'button', id: 'preset-button',
    'aria-haspopup': 'menu', 'aria-expanded': S.menu ? 'true' : 'false', disabled: !usable,
    on: { click: function () { S.menu = !S.menu; S.phoneMenu = false; S.query = ''; S.regions.pickers = null; draw(); var f = document.getElementById('preset-search'); if (f) f.focus(); } } },
  [art || h('span', { class: 'preset-icon preset-grid-glyph preset-picker-art', 'aria-hidden': 'true' }),
    h('span', { class: 'preset-picker-name', text: entry ? R.text(entry.name) : t('nav.presets') }),
    h('span', { class: 'preset-chevron', 'aria-hidden': 'true' })]);
  parts.push(h('div', { class: 'preset-picker-wrap' }, [presetButton, S.menu && usable ? presetMenu(lib) : null]));
  box.replaceChildren.apply(box, parts);
  if (searchFocused && S.menu) {
    var f = document.getElementById('preset-search');
    if (f) f.focus();
  }
}

function focusId(id) {
  var node = id ? document.getElementById(id) : null;
  if (!node || node.disabled) return false;
  node.focus();
  return true;
}
function focusTile(id) {
  var tile = id !== null ? document.querySelector('.preset-tile[data-widget="' + CSS.escape(String(id)) + '"] .preset-tile-label') : null;
  if (tile) tile.focus();
  return !!tile;
}

// Closes both pickers' menus; when the focus was in one, it goes back to that menu's button.
function closeMenus() {
  var at = document.activeElement;
  var back = at && at.closest ? (at.closest('#preset-phone-options') ? 'preset-phone-button'
    : at.closest('#preset-options') ? 'preset-button' : null) : null;
  S.menu = false;
  S.phoneMenu = false;
  S.regions.pickers = null;
  draw();
  focusId(back);
}

function focusMenu(id) {
  var menu = document.getElementById(id);
  if (!menu) return;
  var current = menu.querySelector('[aria-current="true"]:not([disabled])') || menu.querySelector('button:not([disabled])');
  if (current) current.focus();
}

function phoneMenu(phones) {
  var items = phones.map(function (p) {
    return h('button', { class: 'menu-item', type: 'button', role: 'menuitem', text: R.text(p.name),
      'aria-current': p.id === S.phone ? 'true' : null, disabled: !!slot.pending,
      on: { click: function () { choosePhone(p.id); } } });
  });
  phonesListed().forEach(function (p) {
    if (!R.isObject(p) || phones.indexOf(p) >= 0) return;
    var key = p.connected ? 'presets.phone_unavailable' : 'presets.phone_needs_wifi';
    items.push(h('button', { class: 'menu-item', type: 'button', role: 'menuitem', disabled: true,
      text: t(key, { name: R.text(p.name) }) }));
  });
  return h('div', { class: 'menu preset-menu', id: 'preset-phone-options', role: 'menu' }, items);
}

function choosePhone(id) {
  S.phoneMenu = false;
  if (id !== S.phone) {
    S.phone = id;
    S.snapshot = null;
    S.catalog = null;
    choosePreset(null, '', true, false, null);
  } else {
    draw();
  }
  focusId('preset-phone-button');
}

function presetMenu(lib) {
  var list = h('div', { class: 'preset-menu-list' });
  function fill() {
    var q = S.query.trim().toLocaleLowerCase();
    list.replaceChildren.apply(list, lib.filter(function (p) {
      return R.text(p.name).toLocaleLowerCase().indexOf(q) >= 0;
    }).map(function (p) {
      var art = pictureBox(p.picture, 'preset-menu-art') || iconBox(p.icon, 'preset-menu-art');
      return h('button', { class: 'menu-item preset-menu-item', type: 'button', role: 'menuitem',
        'aria-current': p.id === S.preset ? 'true' : null, disabled: !!slot.pending,
        on: { click: function () { pickPreset(p.id); } } },
      [art, h('span', { text: R.text(p.name) }), p.id === S.preset ? h('span', { class: 'preset-check', 'aria-hidden': 'true', text: '✓' }) : null]);
    }));
    list.scrollTop = 0;
  }
  var search = h('input', { class: 'field', id: 'preset-search', type: 'search', placeholder: t('presets.search'),
    'aria-label': t('presets.search'), autocomplete: 'off', value: S.query,
    on: { input: function (e) { S.query = e.target.value; fill(); } } });
  fill();
  return h('div', { class: 'menu preset-menu', id: 'preset-options', role: 'menu' }, [search, list]);
}

function pickPreset(id) {
  if (id === S.preset) {
    S.menu = false;
    draw();
  } else if (S.editing && R.draftDirty(S.doc, S.details)) {
    S.menu = false;
    S.status = 'unsaved';
    draw();
  } else if (S.editing) {
    choosePreset(id, '', false, true, null);
  } else {
    S.menu = false;
    draw();
    editPreset('activate', { value: id });
  }
  // Back to the picker, or (disabled while the phone answers) to the phone's.
  if (!focusId('preset-button')) focusId('preset-phone-button');
}

// ---- Toolbar.

function toolbarIcon(name, fallback) {
  var icons = R.isObject(snap().action_icons) ? snap().action_icons : {};
  return R.acceptedIcon(icons[name]) ? iconBox(icons[name]) : h('span', { class: 'preset-icon preset-outline-' + fallback, 'aria-hidden': 'true' });
}

function toolButton(name, opts) {
  var disabled = opts.disabled || opts.unavailable;
  var tip = opts.tip;
  var button = h('button', { class: 'preset-tool ' + (opts.cls || ''), type: 'button', id: 'preset-tool-' + name,
    disabled: disabled, 'aria-label': t('presets.' + name), on: { click: opts.click, mousedown: opts.press } },
  [toolbarIcon(name, opts.icon || name), h('span', { class: 'preset-tool-label', text: t('presets.' + name) })]);
  var tipNode = h('span', { class: 'preset-tip', role: 'tooltip', text: t(tip) });
  // A disabled button is wrapped in a focusable element that still tells why.
  return h('span', { class: 'preset-tip-wrap', tabindex: disabled ? '0' : null,
    'aria-label': disabled ? t('presets.' + name) + ' — ' + t(tip) : null }, [button, tipNode]);
}

function tipFor(name, unavailable) {
  if (!online()) return 'presets.tip_reconnect';
  if (slot.waiting()) return 'presets.tip_wait';
  if (!editableDoc() && name !== 'edit') return 'presets.tip_choose_preset';
  if (unavailable) return 'presets.tip_' + name + '_unavailable';
  return 'presets.tip_' + name;
}

function drawToolbar(box) {
  var doc = shownDoc();
  if (!S.editing) {
    box.replaceChildren(toolButton('edit', { cls: 'preset-edit', icon: 'edit',
      disabled: !online() || slot.waiting() || !doc, tip: !online() ? 'presets.tip_reconnect' : slot.waiting() ? 'presets.tip_wait' : 'presets.edit',
      click: openPresetEditor }));
    return;
  }
  var off = editorDisabled();
  var d = S.doc || {};
  box.replaceChildren(
    toolButton('undo', { disabled: off, unavailable: d.can_undo !== true, tip: tipFor('undo', d.can_undo !== true), click: function () { editPreset('undo'); } }),
    toolButton('redo', { disabled: off, unavailable: d.can_redo !== true, tip: tipFor('redo', d.can_redo !== true), click: function () { editPreset('redo'); } }),
    toolButton('copy', { disabled: off, tip: tipFor('copy'), click: function () { showPresetDialog('copy'); } }),
    toolButton('reset', { disabled: off, unavailable: d.can_reset !== true, tip: tipFor('reset', d.can_reset !== true), click: function () { showPresetDialog('reset'); } }),
    toolButton('cancel', { disabled: off, tip: tipFor('cancel'), click: function () {
      if (R.draftDirty(S.doc, S.details)) showPresetDialog('cancel');
      else editPreset('cancel');
    } }),
    toolButton('save', { cls: 'preset-save', disabled: off, tip: tipFor('save'), click: savePresetDraft,
      // Pressing Save leaves the focus in a field being typed in, so that the field's change
      // is not drawn (and this button replaced) before the click.
      press: function (e) { e.preventDefault(); } }));
}

// ---- Canvas.

function presetCanvas(doc) {
  var grid = R.gridOf(doc);
  var key = JSON.stringify([S.phone, doc.id, grid.columns, grid.rows]);
  if (!S.surface || S.surface.key !== key) S.surface = buildSurface(doc, key);
  var s = S.surface;
  var editable = online() && S.editing && !S.problem;
  s.doc = doc;
  s.editable = editable;
  s.stage.dataset.orientation = grid.columns > grid.rows ? 'landscape' : 'portrait';
  s.stage.dataset.preview = editable ? 'false' : 'true';
  var fb = JSON.stringify(doc.feedback === undefined ? null : doc.feedback);
  if (s.feedback !== fb) {
    s.feedback = fb;
    var look = R.feedbackLook(doc.feedback);
    Object.keys(look.look).forEach(function (k) { s.stage.style.setProperty(k, look.look[k]); });
    if (look.resize) {
      s.stage.dataset.nativeHandle = 'true';
      s.stage.style.setProperty('--editor-resize', R.cssImage(look.resize, true));
    } else {
      delete s.stage.dataset.nativeHandle;
      s.stage.style.removeProperty('--editor-resize');
    }
  }
  if (s.frame !== doc.canvasImage) {
    s.frame = doc.canvasImage;
    s.image.src = doc.canvasImage.src;
  }
  if (doc.canvasBackground !== null && doc.canvasBackground !== undefined) {
    s.stage.style.setProperty('--preset-background', '#' + (0x1000000 + doc.canvasBackground).toString(16).slice(1));
  } else {
    s.stage.style.removeProperty('--preset-background');
  }
  // Blocked zones, editing only; new elements in the grid would lay out every tile again.
  var zones = S.editing ? R.list(doc.blocked).map(R.rectOf).filter(Boolean) : [];
  var zonesKey = JSON.stringify([zones, String(view().lang)]);
  if (s.zones !== zonesKey) {
    s.zones = zonesKey;
    s.blocked.replaceChildren.apply(s.blocked, zones.map(function (r) {
      return h('div', { class: 'preset-blocked', role: 'img', 'aria-label': t('presets.phone_toolbar'),
        style: { 'grid-column': (r.col + 1) + ' / span ' + r.cols, 'grid-row': (r.row + 1) + ' / span ' + r.rows } });
    }));
  }
  // The overlay that opens the editor while browsing.
  s.overlay.hidden = !(online() && !S.editing && !S.menu && !slot.pending);
  // Tiles follow the painted geometry until the matching frame arrives.
  var painted = doc.canvasRevision === doc.revision ? doc.widgets : (doc.paintedWidgets || doc.widgets);
  var geometry = {};
  R.list(painted).forEach(function (w) { if (R.isObject(w) && R.isString(w.id)) geometry[w.id] = R.rectOf(w); });
  var seen = {};
  var lang = String(view().lang);
  R.list(doc.widgets).forEach(function (w) {
    if (!R.isObject(w) || !R.isString(w.id) || seen[w.id]) return;
    seen[w.id] = true;
    var tile = s.tiles.get(w.id);
    if (!tile) {
      tile = createPresetTile(s, w.id);
      s.tiles.set(w.id, tile);
      s.canvas.insertBefore(tile.node, s.ghost);
    }
    tile.widget = w;
    var r = geometry[w.id] || R.rectOf(w);
    var selected = S.editing && w.id === S.widget;
    var type = R.isString(w.type) ? w.type : '';
    var name = R.text(w.label);
    // A tile whose drawn state is unchanged is left alone: with hundreds of widgets, the
    // writes alone (and the style work they start) cost more than the rest of a draw.
    var look = [r ? r.col + ',' + r.row + ',' + r.cols + ',' + r.rows : '', type, name, selected, editable,
      S.editing, lang].join('\u0000');
    if (tile.look === look) return;
    tile.look = look;
    if (r) {
      tile.node.style.setProperty('grid-column', (r.col + 1) + ' / span ' + r.cols);
      tile.node.style.setProperty('grid-row', (r.row + 1) + ' / span ' + r.rows);
    }
    tile.node.hidden = !r;
    tile.node.dataset.type = type;
    if (selected) tile.node.dataset.selected = 'true';
    else delete tile.node.dataset.selected;
    tile.label.setAttribute('aria-label', name);
    tile.label.setAttribute('aria-pressed', selected ? 'true' : 'false');
    tile.label.disabled = !editable;
    tile.handle.disabled = !editable;
    tile.handle.hidden = !S.editing;
    tile.handle.setAttribute('aria-label', t('presets.resize', { name: name }));
  });
  s.tiles.forEach(function (tile, id) {
    if (!seen[id]) {
      tile.node.remove();
      s.tiles.delete(id);
    }
  });
  // A remembered drop ends once the phone has answered and painted the new layout.
  if (s.drop && (!editable || (!slot.pending && doc.canvasRevision === doc.revision))) endDrop(s);
  s.notice.hidden = !S.notice;
  s.notice.textContent = S.notice || '';
  drawVolumeButtons(s);
  paintPresetInteraction();
  return s.stage;
}

function buildSurface(doc, key) {
  var grid = R.gridOf(doc);
  var image = h('img', { class: 'preset-frame', alt: '', draggable: 'false' });
  var blocked = h('div', { class: 'preset-blocked-zones' });
  var ghostText = h('span', { class: 'preset-ghost-size' });
  var ghost = h('div', { class: 'preset-ghost', hidden: true }, [ghostText]);
  var overlay = h('button', { class: 'preset-preview-edit', id: 'preset-preview-edit', type: 'button',
    'aria-label': t('presets.edit'), on: { click: openPresetEditor } },
  [h('span', { class: 'preset-preview-caption' }, [h('span', { class: 'preset-icon preset-outline-edit', 'aria-hidden': 'true' }), t('presets.edit')])]);
  var canvas = h('div', { class: 'preset-canvas', id: 'preset-canvas',
    style: { '--columns': String(grid.columns), '--rows': String(grid.rows) } }, [image, blocked, ghost, overlay]);
  var volume = h('div', { class: 'preset-volume', role: 'group', 'aria-label': t('presets.volume_buttons') });
  var notice = h('p', { class: 'preset-placement-notice', role: 'status', hidden: true });
  var stage = h('div', { class: 'preset-stage', id: 'preset-stage' }, [canvas, volume, notice]);
  var surface = { key: key, stage: stage, canvas: canvas, image: image, blocked: blocked, ghost: ghost,
    ghostText: ghostText, overlay: overlay, volume: volume, notice: notice, tiles: new Map(), doc: doc,
    editable: false, frame: null, feedback: null, drop: null };
  stage.addEventListener('click', function (e) {
    if (!surface.editable) return;
    if (e.target === stage || e.target === canvas || e.target === image) selectPresetWidget(null);
  });
  if (window.ResizeObserver) {
    new ResizeObserver(function () { fitCell(surface); }).observe(stage);
  }
  requestAnimationFrame(function () { fitCell(surface); });
  return surface;
}

function fitCell(s) {
  var grid = R.gridOf(s.doc);
  if (!grid) return;
  var cs = getComputedStyle(s.stage);
  var w = s.stage.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
  var height = s.stage.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom);
  var cell = Math.max(0, Math.min(w / grid.columns, height / grid.rows));
  s.stage.style.setProperty('--cell', cell + 'px');
}

function selectPresetWidget(id) {
  if (id === S.widget) {
    if (id === null && S.picker) { closePicker(); draw(); }
    return;
  }
  closePicker();
  S.widget = id;
  sendPresetInteraction('select', { widget_id: id });
  draw();
}

function createPresetTile(s, id) {
  var label = h('button', { class: 'preset-tile-label', type: 'button' });
  var handle = h('button', { class: 'preset-tile-handle', type: 'button' });
  var node = h('div', { class: 'preset-tile', data: { widget: id } }, [label, handle]);
  var tile = { id: id, node: node, label: label, handle: handle, widget: null };
  label.addEventListener('click', function (e) {
    e.stopPropagation();
    if (tile.dragged) { tile.dragged = false; return; }
    if (s.editable) selectPresetWidget(id);
  });
  node.addEventListener('pointerenter', function (e) {
    if (e.pointerType === 'touch' || S.drag || s.drop || !s.editable) return;
    sendPresetInteraction('hover', { widget_id: id }, true);
  });
  node.addEventListener('pointerleave', function (e) {
    if (e.pointerType === 'touch' || S.drag || s.drop || !s.editable) return;
    sendPresetInteraction('hover', { widget_id: null }, true);
  });
  [label, handle].forEach(function (part) {
    part.addEventListener('keydown', function (e) {
      var moves = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
      var m = moves[e.key];
      if (!m || !s.editable) return;
      e.preventDefault();
      e.stopPropagation();
      var target = R.presetTransform(tile.widget, m[0], m[1], part === handle);
      if (target) editPreset('transform', { widget_id: id, col: target.col, row: target.row, cols: target.cols, rows: target.rows });
    });
  });
  node.addEventListener('pointerdown', function (e) { startTileDrag(s, tile, e, e.target === handle); });
  return tile;
}

function startTileDrag(s, tile, e, resize) {
  var doc = s.doc;
  if (e.button !== 0 || !s.editable || S.drag || s.drop || slot.pending) return;
  if (doc.canvasImage && doc.canvasRevision !== doc.revision) return;
  var start = R.rectOf(tile.widget);
  if (!start) return;
  e.preventDefault();
  // The press is kept from the page, so the pressed part takes the focus itself (arrow keys).
  (resize ? tile.handle : tile.label).focus({ preventScroll: true });
  if (S.widget !== tile.id) {
    closePicker();
    S.widget = tile.id;
    sendPresetInteraction('select', { widget_id: tile.id });
    draw();
  }
  // The drag keeps the document and revision of its press.
  var drag = { tile: tile, resize: resize, x: e.clientX, y: e.clientY, moved: false, start: start,
    target: start, sent: null, docId: doc.id, revision: doc.revision, pointer: e.pointerId,
    cell: s.canvas.getBoundingClientRect().width / doc.columns,
    width: tile.node.getBoundingClientRect().width, height: tile.node.getBoundingClientRect().height };
  S.drag = drag;
  try { tile.node.setPointerCapture(e.pointerId); } catch (err) { /* not capturable */ }
  function move(ev) {
    if (ev.pointerId !== drag.pointer) return;
    var dx = ev.clientX - drag.x;
    var dy = ev.clientY - drag.y;
    if (!drag.moved && Math.hypot(dx, dy) < 3) return;
    if (!drag.moved) {
      drag.moved = true;
      liftPresetTile(s, tile);
    }
    if (rtl(s.canvas)) dx = -dx;
    var target = R.dragTransform(drag.tile.widget, dx, dy, drag.cell, drag.resize);
    var valid = R.fitsPresetPosition(s.doc, target, tile.id);
    drag.target = target;
    drag.valid = valid;
    setPresetGhost(s, target, valid, false);
    tile.node.dataset.valid = valid ? 'true' : 'false';
    if (drag.resize) {
      tile.node.style.setProperty('--drag-w', Math.max(24, drag.width + dx) + 'px');
      tile.node.style.setProperty('--drag-h', Math.max(24, drag.height + dy) + 'px');
      tile.node.dataset.resizing = 'true';
    } else {
      tile.node.style.setProperty('--drag-x', (rtl(s.canvas) ? -dx : dx) + 'px');
      tile.node.style.setProperty('--drag-y', dy + 'px');
      tile.node.dataset.moving = 'true';
    }
    if (!R.sameRect(target, drag.sent)) {
      drag.sent = target;
      sendPresetInteraction('preview', { widget_id: tile.id, col: target.col, row: target.row, cols: target.cols, rows: target.rows }, true);
    }
  }
  function end(ev, cancelled) {
    if (ev.pointerId !== drag.pointer || S.drag !== drag) return;
    tile.node.removeEventListener('pointermove', move);
    tile.node.removeEventListener('pointerup', up);
    tile.node.removeEventListener('pointercancel', cancel);
    tile.node.removeEventListener('lostpointercapture', cancel);
    S.drag = null;
    if (drag.moved) {
      tile.dragged = true;
      setTimeout(function () { tile.dragged = false; }, 0);
      sendPresetInteraction('preview', { widget_id: tile.id });
    }
    // Another document or revision applied meanwhile: the drop would pair this widget
    // with a layout it was not pressed on.
    var cur = S.doc;
    var sameDoc = cur && cur.id === drag.docId && cur.revision === drag.revision && S.surface === s;
    var target = drag.target;
    if (!cancelled && drag.moved && s.editable && sameDoc && drag.valid && !R.sameRect(target, drag.start)) {
      s.drop = { tile: tile };
      tile.node.style.setProperty('--drag-x', ((target.col - drag.start.col) * drag.cell * (rtl(s.canvas) ? -1 : 1)) + 'px');
      tile.node.style.setProperty('--drag-y', ((target.row - drag.start.row) * drag.cell) + 'px');
      setPresetGhost(s, null);
      editPreset('transform', { widget_id: tile.id, col: target.col, row: target.row, cols: target.cols, rows: target.rows }, drag.revision);
      if (!slot.pending) endDrop(s);
    } else {
      resetTile(tile);
      setPresetGhost(s, null);
    }
    draw();
  }
  function up(ev) { end(ev, false); }
  function cancel(ev) { end(ev, true); }
  tile.node.addEventListener('pointermove', move);
  tile.node.addEventListener('pointerup', up);
  tile.node.addEventListener('pointercancel', cancel);
  tile.node.addEventListener('lostpointercapture', cancel);
}

// The widget's face moves with the pointer: the frame's picture of it is attached to the
// tile and its old place shows empty.
function liftPresetTile(s, tile) {
  if (!s.doc.canvasImage) return;
  tile.node.dataset.lifted = 'true';
  var face = h('span', { class: 'preset-face', 'aria-hidden': 'true' });
  var r = R.rectOf(tile.widget);
  var grid = R.gridOf(s.doc);
  face.style.setProperty('background-image', 'url("' + s.doc.canvasImage.src + '")');
  face.style.setProperty('--face-cols', String(grid.columns));
  face.style.setProperty('--face-rows', String(grid.rows));
  face.style.setProperty('--face-col', String(r.col));
  face.style.setProperty('--face-row', String(r.row));
  face.style.setProperty('--face-span-cols', String(r.cols));
  face.style.setProperty('--face-span-rows', String(r.rows));
  tile.node.appendChild(face);
  var hole = h('span', { class: 'preset-hole', 'aria-hidden': 'true',
    style: { 'grid-column': (r.col + 1) + ' / span ' + r.cols, 'grid-row': (r.row + 1) + ' / span ' + r.rows } });
  tile.hole = hole;
  s.canvas.insertBefore(hole, s.blocked);
}

function resetTile(tile) {
  ['--drag-x', '--drag-y', '--drag-w', '--drag-h'].forEach(function (p) { tile.node.style.removeProperty(p); });
  delete tile.node.dataset.lifted;
  delete tile.node.dataset.moving;
  delete tile.node.dataset.resizing;
  delete tile.node.dataset.valid;
  var face = tile.node.querySelector('.preset-face');
  if (face) face.remove();
  if (tile.hole) tile.hole.remove();
  tile.hole = null;
}

function endDrop(s) {
  if (!s.drop) return;
  resetTile(s.drop.tile);
  s.drop = null;
}

function setPresetGhost(s, rect, valid, palette, label) {
  if (!rect) {
    s.ghost.hidden = true;
    return;
  }
  s.ghost.hidden = false;
  s.ghost.style.setProperty('--ghost-col', String(rect.col + 1));
  s.ghost.style.setProperty('--ghost-row', String(rect.row + 1));
  s.ghost.style.setProperty('--ghost-cols', String(rect.cols));
  s.ghost.style.setProperty('--ghost-rows', String(rect.rows));
  s.ghost.dataset.valid = valid === false ? 'false' : 'true';
  if (palette) s.ghost.dataset.palette = 'true';
  else delete s.ghost.dataset.palette;
  s.ghostText.textContent = palette ? t('presets.cell_span', { cols: rect.cols, rows: rect.rows }) : '';
  void label;
}

function paintPresetInteraction() {
  var s = S.surface;
  if (!s || S.drag || S.paletteDrag || s.drop) return;
  var inter = snap().interaction;
  var ok = R.isObject(inter) && s.doc && inter.revision === s.doc.revision;
  var ghost = ok && inter.from_mac === false ? R.rectOf(inter.ghost) : null;
  setPresetGhost(s, ghost, ok ? inter.valid !== false : true, false);
  s.tiles.forEach(function (tile, id) {
    if (ok && inter.hovered === id) tile.node.dataset.hovered = 'true';
    else delete tile.node.dataset.hovered;
  });
}

function refreshPresetInteraction() {
  var doc = editableDoc();
  if (!doc || !host || host.section() !== 'presets' || document.visibilityState === 'hidden') return;
  var phone = S.phone;
  var shown = S.shown;
  invoke('preset_interaction', { phoneId: phone }).catch(function () { return null; }).then(function (inter) {
    if (!R.isObject(inter) || phone !== S.phone || host.section() !== 'presets' || shown !== S.shown) return;
    if (!S.doc || inter.revision !== S.doc.revision) return;
    S.snapshot = Object.assign({}, S.snapshot, { interaction: inter });
    if (S.drag) return;
    if (inter.from_mac === false && (inter.selected === null || R.isString(inter.selected)) && inter.selected !== S.widget) {
      S.widget = inter.selected;
      closePicker();
      draw();
    } else {
      paintPresetInteraction();
    }
  });
}

function drawVolumeButtons(s) {
  var doc = S.doc;
  var settings = doc && R.isObject(doc.preset_settings) ? doc.preset_settings : null;
  var volume = settings && R.isObject(settings.volume) ? settings.volume : null;
  var key = JSON.stringify([S.editing && volume, online(), slot.waiting(), S.picker && S.picker.kind === 'volume_settings' ? S.picker.volume : null,
    String(view().lang)]);
  if (s.volumeKey === key) return;
  s.volumeKey = key;
  if (!S.editing || !volume) {
    s.volume.replaceChildren();
    s.volume.hidden = true;
    return;
  }
  s.volume.hidden = false;
  s.volume.replaceChildren.apply(s.volume, ['up', 'down'].map(function (dir) {
    var m = R.isObject(volume[dir]) ? volume[dir] : {};
    var name = t('presets.volume_' + dir);
    var label = R.text(m.label);
    return h('button', { class: 'preset-volume-button', type: 'button', id: 'preset-volume-' + dir,
      title: name + ' · ' + (label || t('presets.system_volume')), disabled: !online() || !!slot.waiting(),
      'aria-pressed': S.picker && S.picker.kind === 'volume_settings' && S.picker.volume === dir ? 'true' : 'false',
      on: { click: function () { toggleVolume(dir); } } },
    [iconBox(m.icon), h('span', { class: 'preset-volume-name', text: name }),
      label && m.is_default !== true ? h('span', { class: 'preset-volume-label', text: label }) : null]);
  }));
}

// ---- Inspector.

function closePicker() { S.picker = null; }

// The control that opens the chooser: the focus goes back to it when the chooser closes.
function chooserOpener(picker) {
  if (!picker) return null;
  if (picker.presetIcon) return 'preset-settings-icon';
  if (picker.volume) return 'preset-volume-' + picker.volume;
  if (picker.kind === 'action') return 'preset-field-shortcut';
  if (picker.widgetId !== null && picker.widgetId !== undefined) return 'preset-field-' + picker.kind;
  return 'preset-add-heading';
}
function closeChooser() {
  var back = chooserOpener(S.picker);
  closePicker();
  draw();
  if (!focusId(back)) focusId('preset-add-heading');
}
// Into a chooser just drawn: its first control.
function focusChooser(id) {
  var box = document.getElementById(id);
  if (!box) return;
  var first = box.querySelector('button:not([disabled]), input:not([disabled]):not([hidden]), select, textarea');
  // Still loading: the chooser itself holds the focus until its choices come.
  if (!first && box.matches('.preset-chooser')) box.tabIndex = -1;
  (first || box).focus();
}

function drawInspector(box) {
  var focused = document.activeElement;
  // The inputs: the selected widget only (a snapshot of 300 widgets stays cheap), and
  // whether the preset already has its one trackpad.
  var selected = S.doc && S.widget !== null
    ? R.list(S.doc.widgets).filter(function (w) { return R.isObject(w) && w.id === S.widget; })[0] || null : null;
  var hasPad = !!(S.doc && R.list(S.doc.widgets).some(function (w) { return w && w.type === 'TRACKPAD'; }));
  var inputs = JSON.stringify([S.editing, editorDisabled(), S.widget, selected, hasPad, S.details, S.picker, paletteItems(),
    S.doc && S.doc.preset_settings, snap().can_save, library(), snap().macros,
    snap().action_icons, slot.pending && slot.pending.showLabel, S.status]);
  // A field being typed in is never rebuilt, unless what it belongs to is gone.
  var shows = selected ? selected.id : null;
  if (focused && box.contains(focused) && /^(INPUT|TEXTAREA|SELECT)$/.test(focused.tagName) && !slot.waiting() &&
      S.regions.toolsFor === shows) {
    S.regions.tools = null;
    return;
  }
  if (S.regions.tools === inputs) return;
  S.regions.tools = inputs;
  S.regions.toolsFor = shows;
  // The focus survives the rebuild: on the element of the same id, else in the same chooser.
  var kept = focused && box.contains(focused) ? focused.id || (focused.closest('[id]') || {}).id || null : null;
  fillInspector(box);
  if (kept && !box.contains(document.activeElement)) {
    var again = document.getElementById(kept);
    if (again && box.contains(again)) {
      if (again.matches('.preset-chooser') || !again.matches('button, input, select, textarea, [tabindex]')) focusChooser(kept);
      else again.focus();
    }
  }
}

function fillInspector(box) {
  var doc = S.doc;
  var widget = S.editing && doc && S.widget !== null
    ? R.list(doc.widgets).filter(function (w) { return R.isObject(w) && w.id === S.widget; })[0] : null;
  if (widget && S.picker && S.picker.kind === 'action' && S.picker.widgetId === widget.id && R.isObject(widget.key)) {
    box.replaceChildren(actionEditor(widget));
    return;
  }
  if (widget && S.picker && S.picker.kind === 'shortcut' && S.picker.widgetId === widget.id && R.isObject(widget.key)) {
    box.replaceChildren(keyChooser(widget)); // it fits its own grid
    slideInspector(box, true);
    return;
  }
  slideInspector(box, !!(S.picker && !editorDisabled() && (S.picker.kind === 'add_action' ||
    (S.picker.kind === 'shortcut' && S.picker.widgetId === null && S.picker.volume))) && !widget);
  if (widget) {
    box.replaceChildren.apply(box, widgetTools(widget));
    fitChoices(box);
    return;
  }
  if (S.picker && S.picker.kind === 'add_action' && !editorDisabled()) {
    box.replaceChildren(actionEditor(null));
    return;
  }
  if (S.picker && S.picker.kind === 'volume_settings' && !editorDisabled()) {
    box.replaceChildren(volumeEditor(S.picker.volume));
    return;
  }
  if (S.picker && S.picker.kind === 'shortcut' && S.picker.widgetId === null && S.picker.volume && !editorDisabled()) {
    box.replaceChildren(keyChooser(null));
    return;
  }
  if (S.picker && S.picker.presetIcon && !editorDisabled()) {
    box.replaceChildren(presetIconChooser());
    fitChoices(box);
    return;
  }
  box.replaceChildren(
    h('h2', { class: 'preset-heading', id: 'preset-add-heading', tabindex: '-1', text: t('presets.add') }),
    paletteGrid(),
    presetSettings());
}

// Between the properties and a full-height chooser (the key chooser, the add-action
// editor) the inspector slides in from 20 px to the side with a fade, and starts at its top.
var reducedMotion = window.matchMedia ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;
function slideInspector(box, full) {
  var was = box.dataset.full === 'true';
  box.dataset.full = full ? 'true' : 'false';
  if (was === full) return;
  if (S.workspace && S.workspace.inspector) S.workspace.inspector.scrollTop = 0;
  if ((reducedMotion && reducedMotion.matches) || typeof box.animate !== 'function') return;
  var from = (rtl(box) ? -20 : 20) + 'px';
  box.animate([{ opacity: 0, transform: 'translateX(' + from + ')' }, { opacity: 1, transform: 'none' }],
    { duration: 160, easing: 'ease-out' });
}

function paletteGrid() {
  var enabled = !editorDisabled();
  var s = snap();
  var doc = S.doc;
  var hasPad = doc && R.list(doc.widgets).some(function (w) { return w && w.type === 'TRACKPAD'; });
  var items = paletteItems().map(function (item) {
    var name = item.action || String(item.type).toLowerCase();
    var trackpadTaken = item.type === 'TRACKPAD' && hasPad;
    var available = enabled && Array.isArray(s.palette) && !trackpadTaken && !item.offline;
    var label = item.action ? actionName(item.action) : R.text(item.label);
    var tipKey = trackpadTaken ? 'presets.tip_add_trackpad_exists' : 'presets.tip_add_' + name;
    var button = h('button', { class: 'preset-palette-button', type: 'button', id: 'preset-palette-' + name,
      disabled: !available, 'aria-label': label, on: { click: function () { if (!button.dataset.dragged) addPresetControl(item, {}, null); } } },
    [iconBox(item.icon), h('span', { class: 'preset-palette-label', text: label })]);
    if (available && R.isPositiveCount(item.cols) && R.isPositiveCount(item.rows)) {
      button.addEventListener('pointerdown', function (e) { startPaletteDrag(item, button, e); });
    }
    return h('span', { class: 'preset-tip-wrap', tabindex: available ? null : '0',
      'aria-label': available ? null : label + ' — ' + t(tipKey) }, [button, h('span', { class: 'preset-tip', role: 'tooltip', text: t(tipKey) })]);
  });
  return h('div', { class: 'preset-palette' }, items);
}

function addPresetControl(item, position, revision) {
  if (item.action) {
    var fresh = item.action === 'description' ? { kind: 'description', title: '', text: '' } : { kind: item.action, target: '' };
    S.widget = null;
    S.picker = { kind: 'add_action', widgetId: null, item: item, position: position || {},
      revision: revision === null || revision === undefined ? (S.doc && S.doc.revision) : revision, action: fresh };
    S.regions.tools = null;
    draw();
    var first = document.getElementById('preset-action-input');
    if (first) first.focus();
    return;
  }
  var fields = Object.assign({ widget_type: item.type }, position || {});
  editPreset('add', fields, revision === null ? undefined : revision);
}

function startPaletteDrag(item, button, e) {
  var s = S.surface;
  if (e.button !== 0 || !s || !s.editable || slot.pending || S.drag || S.paletteDrag) return;
  var revision = s.doc.revision;
  var docId = s.doc.id;
  var x0 = e.clientX;
  var y0 = e.clientY;
  var started = false;
  try { button.setPointerCapture(e.pointerId); } catch (err) { /* not capturable */ }
  var pos = null;
  function where(ev) {
    var box = s.canvas.getBoundingClientRect();
    var x = ev.clientX - box.left;
    if (rtl(s.canvas)) x = box.width - x;
    return R.palettePosition(x, ev.clientY - box.top, box.width, box.height, R.gridOf(s.doc), item.cols, item.rows);
  }
  function move(ev) {
    if (!started && Math.hypot(ev.clientX - x0, ev.clientY - y0) < 4) return;
    if (!started) {
      started = true;
      S.paletteDrag = { item: item };
      hidePlacementNotice();
      s.notice.hidden = true;
    }
    pos = where(ev);
    setPresetGhost(s, pos, pos ? R.fitsPresetPosition(s.doc, pos, null) : true, true);
  }
  function finish(ev, cancelled) {
    button.removeEventListener('pointermove', move);
    button.removeEventListener('pointerup', up);
    button.removeEventListener('pointercancel', cancel);
    button.removeEventListener('lostpointercapture', cancel);
    if (!started) return;
    button.dataset.dragged = 'true';
    setTimeout(function () { delete button.dataset.dragged; }, 0);
    S.paletteDrag = null;
    setPresetGhost(s, null);
    var at = cancelled ? null : where(ev);
    var still = S.surface === s && s.editable && s.doc.id === docId;
    if (at && still) {
      if (R.fitsPresetPosition(s.doc, at, null)) {
        addPresetControl(item, { col: at.col, row: at.row }, revision);
      } else {
        showPlacementNotice('invalid_position', item);
      }
    }
    draw();
  }
  function up(ev) { finish(ev, false); }
  function cancel(ev) { finish(ev, true); }
  button.addEventListener('pointermove', move);
  button.addEventListener('pointerup', up);
  button.addEventListener('pointercancel', cancel);
  button.addEventListener('lostpointercapture', cancel);
}

function presetSettings() {
  var doc = S.doc;
  var settings = doc && R.isObject(doc.preset_settings) ? doc.preset_settings : null;
  var editable = !editorDisabled() && !!settings && snap().can_save === true;
  var entry = library().filter(function (p) { return p.id === S.preset; })[0] || {};
  var base = settings ? R.documentDetails(settings) : { name: R.text(entry.name), description: '', glyph: '' };
  var shown = S.details || base;
  // Required, but refused in our own words (the status line) rather than the browser's.
  var refused = S.status === 'preset_name_required';
  var name = h('input', { class: 'field', id: 'preset-settings-name', maxlength: '80', 'aria-required': 'true', value: shown.name,
    'aria-invalid': refused ? 'true' : null, 'aria-describedby': refused ? 'preset-status' : null,
    disabled: !editable, 'data-preset-field': '' });
  var description = h('textarea', { class: 'field', id: 'preset-settings-description', rows: '2', maxlength: '320',
    disabled: !editable, 'data-preset-field': '' });
  description.value = shown.description;
  description.defaultValue = shown.description;
  function changed() {
    var next = { name: name.value, description: description.value, glyph: (S.details || base).glyph };
    S.details = R.changedDetails(next, settings);
    if (name.value.trim() && S.status === 'preset_name_required') {
      S.status = '';
      S.workspace.status.textContent = '';
      S.workspace.status.hidden = true;
      name.removeAttribute('aria-invalid');
      name.removeAttribute('aria-describedby');
    }
  }
  name.addEventListener('input', changed);
  description.addEventListener('input', changed);
  var glyphChanged = !!(S.details && settings && S.details.glyph !== R.text(settings.glyph));
  var chosenIcon = glyphChanged && S.details.glyph
    ? (catalogList('preset_icons').filter(function (i) { return i.id === S.details.glyph; })[0] || {}).image : null;
  var art = settings && !glyphChanged ? (pictureBox(settings.picture, 'preset-settings-art') || iconBox(settings.icon))
    : iconBox(glyphChanged && S.details.glyph ? chosenIcon : settings && settings.default_icon);
  var form = h('form', { class: 'preset-settings', novalidate: true, on: { submit: function (e) { e.preventDefault(); savePresetDraft(); } } }, [
    h('h2', { class: 'preset-heading', text: t('presets.settings') }),
    h('label', { class: 'preset-field-label', for: 'preset-settings-name', text: t('presets.preset_name') }), name,
    h('label', { class: 'preset-field-label', for: 'preset-settings-description', text: t('presets.description') }), description,
    h('button', { class: 'preset-row', type: 'button', id: 'preset-settings-icon', 'aria-label': t('presets.choose_preset_icon'),
      disabled: !editable, on: { click: function () { openPresetIconChooser(); } } }, [
      h('span', { class: 'preset-row-title', text: t('presets.icon') }), art,
      h('span', { class: 'preset-row-value', text: shown.glyph ? R.presetChoiceName(shown.glyph) : '' })]),
    h('button', { type: 'submit', hidden: true, tabindex: '-1' }),
  ]);
  return form;
}

function savePresetDraft() {
  if (snap().can_save !== true) return;
  // A field still being typed in commits first; the save then waits for its answer.
  var typing = document.activeElement;
  if (typing && typing.matches && typing.matches('input[data-preset-field]')) typing.blur();
  var settings = S.doc && S.doc.preset_settings;
  var details = R.changedDetails(S.details, settings);
  if (!details) {
    editPreset('save');
    return;
  }
  var name = details.name.trim();
  if (!name) {
    S.status = 'preset_name_required';
    S.regions.tools = null;
    draw();
    var f = document.getElementById('preset-settings-name');
    if (f) f.focus();
    return;
  }
  editPreset('save', { details: { name: name, description: details.description.trim(), glyph: details.glyph } });
}

function widgetTools(w) {
  var off = editorDisabled();
  var reason = !online() ? 'presets.tip_reconnect' : 'presets.tip_wait';
  var icons = R.isObject(snap().action_icons) ? snap().action_icons : {};
  function tool(id, labelKey, iconName, tip, disabled, click, cls) {
    var dis = off || disabled;
    var button = h('button', { class: 'preset-tool ' + (cls || ''), type: 'button', id: id, disabled: dis,
      'aria-label': t(labelKey), on: { click: click } },
    [R.acceptedIcon(icons[iconName]) ? iconBox(icons[iconName]) : h('span', { class: 'preset-icon preset-outline-' + iconName, 'aria-hidden': 'true' }),
      h('span', { class: 'preset-tool-label', text: t(labelKey) })]);
    var tipText = t(off ? reason : tip);
    return h('span', { class: 'preset-tip-wrap', tabindex: dis ? '0' : null, 'aria-label': dis ? t(labelKey) + ' — ' + tipText : null },
      [button, h('span', { class: 'preset-tip', role: 'tooltip', text: tipText })]);
  }
  var row = [tool('preset-control-back', 'presets.back', 'back', 'presets.tip_back', false, function () {
    selectPresetWidget(null);
    focusId('preset-add-heading');
  })];
  var mouse = ['TRACKPAD', 'MOUSE_LEFT', 'MOUSE_RIGHT'].indexOf(w.type) >= 0;
  if (typeof w.can_duplicate === 'boolean' && !mouse) {
    row.push(tool('preset-control-duplicate', 'presets.duplicate', 'copy',
      w.can_duplicate === true ? 'presets.tip_duplicate' : 'presets.tip_duplicate_no_room', w.can_duplicate !== true,
      function () { editPreset('duplicate_widget', { widget_id: w.id }); }));
  }
  var attached = (w.type === 'MOUSE_LEFT' || w.type === 'MOUSE_RIGHT') && w.can_delete === false;
  row.push(tool('preset-control-delete', 'presets.delete', 'delete', attached ? 'presets.tip_delete_attached' : 'presets.tip_delete',
    w.can_delete === false, function () { editPreset('delete', { widget_id: w.id }); }, 'danger'));
  var out = [h('div', { class: 'preset-tool-row' }, row)];
  var tools = R.list(w.tools).filter(R.isObject);
  if (w.can_rotate === true || tools.length > 0) {
    var second = [];
    if (w.can_rotate === true) {
      var vertical = R.isString(w.type) && /_H$/.test(w.type);
      var turn = vertical ? 'presets.vertical' : 'presets.horizontal';
      second.push(tool('preset-control-rotate', turn, 'rotate', turn, false,
        function () { editPreset('rotate_widget', { widget_id: w.id }); }));
    }
    tools.forEach(function (wt) {
      var dis = off || wt.enabled !== true;
      var b = h('button', { class: 'preset-tool' + (wt.active === true ? ' active' : ''), type: 'button', disabled: dis,
        'aria-label': R.text(wt.label), 'aria-pressed': wt.active === true ? 'true' : 'false',
        on: { click: function () { editPreset('trackpad_tool', { widget_id: w.id, field: R.text(wt.id) }); } } },
      [iconBox(wt.icon), h('span', { class: 'preset-tool-label', text: R.text(wt.label) }),
        wt.locked === true ? h('span', { class: 'preset-lock', 'aria-hidden': 'true' }) : null]);
      var tip = off ? t(reason) : R.text(wt.label);
      second.push(h('span', { class: 'preset-tip-wrap', tabindex: dis ? '0' : null, 'aria-label': dis ? R.text(wt.label) + ' — ' + tip : null },
        [b, h('span', { class: 'preset-tip', role: 'tooltip', text: tip })]));
    });
    out.push(h('div', { class: 'preset-tool-row' }, second));
  }
  if (w.type === 'KEY' && R.isObject(w.key)) out.push(keyProperties(w, w.key));
  else out.push(h('h2', { class: 'preset-heading', text: R.text(w.label) }));
  return out;
}

function presetActionValue(key) {
  var a = key.action;
  if (!R.isObject(a)) return R.text(key.shortcut) || t('presets.no_key');
  if (a.kind === 'description') return R.text(a.title) || R.text(a.text);
  var targets = a.kind === 'preset' ? library() : R.list(snap().macros).filter(R.isObject);
  var found = targets.filter(function (x) { return x.id === a.target; })[0];
  return found ? R.text(found.name) : t('presets.target_unavailable');
}

function keyProperties(w, key) {
  var off = editorDisabled();
  var pendingShow = slot.pending && slot.pending.showLabel;
  var title = R.isObject(key.action) ? actionName(key.action.kind) : t('presets.shortcut');
  var label = h('input', { class: 'field', id: 'preset-key-label', maxlength: '80', placeholder: t('presets.label_placeholder'),
    value: R.text(key.label), disabled: off, 'data-preset-field': '' });
  label.addEventListener('keydown', function (e) { if (e.key === 'Enter') { e.preventDefault(); label.blur(); } });
  label.addEventListener('change', function () { editPreset('update_key', { widget_id: w.id, field: 'label', value: label.value }); });
  var show = h('input', { type: 'checkbox', id: 'preset-show-label', disabled: off || pendingShow,
    checked: pendingShow ? S.showLabelWanted : key.show_label === true });
  show.addEventListener('change', function () {
    S.showLabelWanted = show.checked;
    editPreset('update_key', { widget_id: w.id, field: 'show_label', value: show.checked ? 'true' : 'false' });
    show.disabled = true;
  });
  var fills = R.list(snap().fills);
  var fillName = key.fill ? R.presetChoiceName(key.fill) : t('presets.default');
  var swatch = h('span', { class: 'preset-swatch', 'aria-hidden': 'true' });
  var listed = key.fill ? catalogList('fills').filter(function (f) { return R.isObject(f) && f.id === key.fill; })[0] : null;
  var rgb = listed && R.isRgb(listed.rgb) ? listed.rgb : w.fill_rgb;
  if (R.isRgb(rgb)) swatch.style.setProperty('background', '#' + (0x1000000 + rgb).toString(16).slice(1));
  void fills;
  var iconText = key.icon === 'none' ? t('presets.none') : R.acceptedIcon(w.picture) ? t('presets.picture')
    : key.icon ? R.presetChoiceName(key.icon) : t('presets.default');
  var firstGlyph = R.list(w.glyphs).filter(function (g) { return R.isObject(g) && R.acceptedIcon(g.icon); })[0];
  var art = key.icon === 'none' ? null : pictureBox(w.picture) || (R.acceptedIcon(w.icon) ? iconBox(w.icon) : firstGlyph ? iconBox(firstGlyph.icon) : null);
  return h('div', { class: 'preset-properties' }, [
    h('button', { class: 'preset-row', type: 'button', id: 'preset-field-shortcut', 'aria-label': t('presets.choose_shortcut'),
      disabled: off, on: { click: function () { if (R.isObject(key.action)) openActionEditor(w); else openPicker('shortcut', w); } } }, [
      h('span', { class: 'preset-row-title', text: title }), h('span', { class: 'preset-row-value', text: presetActionValue(key) })]),
    h('label', { class: 'preset-row' }, [h('span', { class: 'preset-row-title', text: t('presets.label') }), label]),
    h('label', { class: 'preset-row', for: 'preset-show-label' }, [h('span', { class: 'preset-row-title', text: t('presets.show_label') }), show]),
    h('button', { class: 'preset-row', type: 'button', id: 'preset-field-fill', 'aria-label': t('presets.choose_fill'),
      disabled: off, 'aria-expanded': S.picker && S.picker.kind === 'fill' ? 'true' : 'false',
      on: { click: function () { openPicker('fill', w); } } }, [
      h('span', { class: 'preset-row-title', text: t('presets.fill') }), swatch, h('span', { class: 'preset-row-value', text: fillName })]),
    h('button', { class: 'preset-row', type: 'button', id: 'preset-field-icon', 'aria-label': t('presets.choose_icon'),
      disabled: off, 'aria-expanded': S.picker && S.picker.kind === 'icon' ? 'true' : 'false',
      on: { click: function () { openPicker('icon', w); } } }, [
      h('span', { class: 'preset-row-title', text: t('presets.icon') }), art, h('span', { class: 'preset-row-value', text: iconText })]),
    S.picker && (S.picker.kind === 'fill' || S.picker.kind === 'icon') && S.picker.widgetId === w.id ? choiceChooser(w, key) : null,
  ]);
}

// ---- The choosers.

function openPicker(kind, w) {
  if (S.picker && S.picker.kind === kind && S.picker.widgetId === w.id) {
    closePicker();
    draw();
    var row = document.getElementById('preset-field-' + kind);
    if (row) row.focus();
    return;
  }
  var key = R.isObject(w.key) ? w.key : {};
  S.picker = { kind: kind, widgetId: w.id, usages: R.list(key.usages).filter(Number.isSafeInteger),
    consumerUsage: R.isSafeCount(key.consumer_usage) ? key.consumer_usage : null, query: '', unavailable: false };
  S.picker.chosen = { usages: S.picker.usages.slice(), consumerUsage: S.picker.consumerUsage };
  fetchCatalog(S.picker);
  S.regions.tools = null;
  draw();
  if (kind === 'shortcut') focusId('preset-chooser-back');
  else focusChooser('preset-chooser-' + kind);
}

// The editor catalogue, fetched once per phone; a null reply is asked again next time.
function fetchCatalog(picker) {
  if (S.catalog) return;
  var phone = S.phone;
  invoke('preset_editor_catalog', { phoneId: phone }).catch(function () { return null; }).then(function (reply) {
    if (S.picker !== picker || S.phone !== phone) return;
    if (R.isObject(reply)) S.catalog = reply;
    else picker.unavailable = true;
    S.regions.tools = null;
    draw();
    var search = document.getElementById('preset-key-search');
    if (search && picker.kind === 'shortcut') search.focus();
  });
}

function catalogList(name) {
  return R.isObject(S.catalog) ? R.list(S.catalog[name]).filter(R.isObject) : [];
}

function choiceButton(label, pressed, art, click, disabled) {
  var b = h('button', { class: 'preset-choice', type: 'button', title: label, 'aria-label': label,
    'aria-pressed': pressed ? 'true' : 'false', disabled: !!disabled, on: { click: click } },
  [art, h('span', { class: 'preset-choice-label', text: label })]);
  return b;
}

// Choices grouped under a heading per non-empty group, groups in order of appearance.
function groupedGrid(entries, make) {
  var groups = [];
  var byName = {};
  entries.forEach(function (e) {
    var g = R.text(e.group);
    if (!byName[g]) { byName[g] = []; groups.push(g); }
    byName[g].push(e);
  });
  var out = [];
  groups.forEach(function (g) {
    if (g) out.push(h('h3', { class: 'preset-choice-group', text: g }));
    out.push(h('div', { class: 'preset-choices' }, byName[g].map(make)));
  });
  return out;
}

function loadingLine(picker) {
  if (S.catalog) return null;
  return h('p', { class: 'preset-status', text: t(picker.unavailable ? 'presets.choices_unavailable' : 'presets.choices_loading') });
}

function choiceChooser(w, key) {
  var picker = S.picker;
  var wait = loadingLine(picker);
  if (wait) return h('div', { class: 'preset-chooser', id: 'preset-chooser-' + picker.kind }, [wait]);
  var send = function (field, value) {
    return function () { closePicker(); editPreset('update_key', { widget_id: w.id, field: field, value: value }); };
  };
  var children;
  if (picker.kind === 'fill') {
    var fills = [{ id: '', rgb: null }].concat(catalogList('fills'));
    children = [h('div', { class: 'preset-choices' }, fills.map(function (f) {
      var sw = h('span', { class: 'preset-swatch', 'aria-hidden': 'true' });
      if (R.isRgb(f.rgb)) sw.style.setProperty('background', '#' + (0x1000000 + f.rgb).toString(16).slice(1));
      var id = R.text(f.id);
      return choiceButton(id ? R.presetChoiceName(id) : t('presets.default'), R.text(key.fill) === id, sw, send('fill', id));
    }))];
  } else {
    children = [];
    if (R.isObject(S.catalog) && S.catalog.key_picture_upload === true && snap().can_save === true) {
      var file = h('input', { type: 'file', accept: 'image/png,image/jpeg,image/webp', hidden: true, id: 'preset-picture-file' });
      var upload = h('button', { class: 'btn', type: 'button', id: 'preset-upload-picture', text: t('presets.upload_picture'),
        disabled: !!picker.reading, on: { click: function () { file.click(); } } });
      file.addEventListener('change', function () {
        var chosen = file.files && file.files[0];
        if (!chosen) return;
        picker.reading = true;
        upload.disabled = true;
        var revision = S.doc && S.doc.revision;
        readKeyPicture(chosen).then(function (url) {
          file.value = '';
          picker.reading = false;
          upload.disabled = false;
          if (S.picker !== picker) return;
          if (!url) { S.status = 'invalid_picture'; S.regions.tools = null; draw(); return; }
          if (!S.doc || S.doc.revision !== revision) { S.status = 'stale'; S.regions.tools = null; draw(); return; }
          closePicker();
          editPreset('update_key', { widget_id: w.id, field: 'picture', picture: url });
        });
      });
      children.push(upload, file);
    }
    children = children.concat([h('div', { class: 'preset-choices' }, [
      choiceButton(t('presets.default'), !key.icon, iconBox(null), send('icon', '')),
      choiceButton(t('presets.none'), key.icon === 'none', iconBox(null), send('icon', 'none')),
    ])].concat(groupedGrid(catalogList('icons'), function (i) {
      return choiceButton(R.presetChoiceName(R.text(i.id)) || '', key.icon === i.id, iconBox(i.image), send('icon', R.text(i.id)));
    })));
  }
  return h('div', { class: 'preset-chooser', id: 'preset-chooser-' + picker.kind }, children);
}

// The mapping of a volume button as the key chooser reads a key.
function volumeMapping(dir) {
  var settings = S.doc && R.isObject(S.doc.preset_settings) ? S.doc.preset_settings : {};
  var volume = R.isObject(settings.volume) ? settings.volume : {};
  return R.isObject(volume[dir]) ? volume[dir] : {};
}

function keyChooser(w) {
  var picker = S.picker;
  var mapping = w ? null : volumeMapping(picker.volume);
  var key = w ? w.key : { keyboard: true, usages: R.list(mapping.usages), consumer_usage: mapping.consumer_usage,
    shortcut: '', action: null };
  var isDefault = !!mapping && mapping.is_default === true;
  var max = R.isObject(S.catalog) ? S.catalog.max_keys : null;
  var keys = catalogList('keys');
  var media = catalogList('consumer_keys');
  var labelOf = function (usage, list) {
    var found = list.filter(function (k) { return k.usage === usage; })[0];
    return found ? R.text(found.label) : String(usage);
  };
  var apply = h('button', { class: 'btn accent', type: 'button', id: 'preset-key-apply', text: t('presets.apply_key') });
  var summary = h('div', { class: 'preset-key-summary', 'aria-label': t('presets.shortcut_keys') });
  var grid = h('div', { class: 'preset-key-grid' });
  function refreshChoice() {
    var c = picker.chosen;
    apply.disabled = !R.keyApplyAllowed({ usages: picker.usages, consumerUsage: picker.consumerUsage }, c, key.keyboard === true, isDefault);
    var chips = c.consumerUsage !== null ? [c.consumerUsage].map(function (u) { return ['media', u, labelOf(u, media)]; })
      : c.usages.map(function (u) { return ['key', u, labelOf(u, keys)]; });
    if (chips.length === 0 && mapping) {
      summary.replaceChildren(h('span', { class: 'muted', text: t('presets.volume_' + picker.volume) }));
    } else if (chips.length === 0) {
      var plain = !R.isObject(key.action) && key.keyboard !== true && R.text(key.shortcut) && !R.isSafeCount(key.consumer_usage);
      summary.replaceChildren(h('span', { class: 'muted', text: plain ? R.text(key.shortcut) : t('presets.no_key') }));
    } else {
      summary.replaceChildren.apply(summary, chips.map(function (chip, i) {
        return h('button', { class: 'preset-chip', type: 'button', 'aria-label': t('presets.remove_key', { name: chip[2] }),
          on: { click: function () {
            picker.chosen = chip[0] === 'media' ? R.toggleMediaKey(picker.chosen, chip[1]) : R.toggleKeyboardKey(picker.chosen, chip[1], max);
            refreshChoice();
            var left = summary.querySelectorAll('.preset-chip');
            var next = left[i] || left[i - 1] || document.getElementById('preset-key-search');
            if (next) next.focus();
          } } }, [h('span', { text: chip[2] }), h('span', { class: 'preset-chip-x', 'aria-hidden': 'true', text: '×' })]);
      }));
    }
    var q = picker.query.trim().toLocaleLowerCase();
    var match = function (k) { return R.text(k.label).toLocaleLowerCase().indexOf(q) >= 0; };
    var cells = groupedGrid(keys.filter(match), function (k) {
      return choiceButton(R.text(k.label), c.usages.indexOf(k.usage) >= 0, R.acceptedIcon(k.image) ? iconBox(k.image) : null, function () {
        picker.chosen = R.toggleKeyboardKey(picker.chosen, k.usage, max);
        refreshChoice();
      }, R.keyboardKeyDisabled(c, k.usage, max));
    }).concat(groupedGrid(media.filter(match), function (k) {
      return choiceButton(R.text(k.label), c.consumerUsage === k.usage, iconBox(k.image), function () {
        picker.chosen = R.toggleMediaKey(picker.chosen, k.usage);
        refreshChoice();
      });
    }));
    grid.replaceChildren.apply(grid, cells);
    fitChoices(grid);
  }
  apply.addEventListener('click', function () {
    var value = R.shortcutValue(picker.chosen);
    if (!w) {
      S.picker = { kind: 'volume_settings', volume: picker.volume };
      editPreset('update_volume', { field: picker.volume, value: value });
      return;
    }
    closePicker();
    editPreset('update_key', { widget_id: w.id, field: 'shortcut_usages', value: value });
    var row = document.getElementById('preset-field-shortcut');
    if (row) row.focus();
  });
  var back = h('button', { class: 'preset-tool', type: 'button', id: 'preset-chooser-back', 'aria-label': t('presets.back_to_properties'),
    on: { click: function () {
      if (!w) S.picker = { kind: 'volume_settings', volume: picker.volume };
      else closePicker();
      draw();
      var row = document.getElementById('preset-field-shortcut');
      if (row) row.focus();
    } } },
  [h('span', { class: 'preset-icon preset-outline-back', 'aria-hidden': 'true' }), h('span', { class: 'preset-tool-label', text: t('presets.back') })]);
  var head = h('div', { class: 'preset-chooser-head' }, [back, h('h2', { class: 'preset-heading', text: t('presets.shortcut') }), apply]);
  var wait = loadingLine(picker);
  if (wait) {
    apply.disabled = true;
    return h('div', { class: 'preset-chooser', id: 'preset-key-chooser' }, [head, wait]);
  }
  var search = h('input', { class: 'field', type: 'search', id: 'preset-key-search', placeholder: t('presets.find_key'),
    'aria-label': t('presets.find_key'), value: picker.query, autocomplete: 'off', 'data-preset-field': '',
    on: { input: function (e) { picker.query = e.target.value; refreshChoice(); } } });
  refreshChoice();
  return h('div', { class: 'preset-chooser', id: 'preset-key-chooser' }, [head, summary, search, grid]);
}

// A key picture from the user's file: PNG, JPEG or WebP of at most 12 MiB, refused by its
// pixel count before it is drawn, then drawn at a longest side of 256 px (never enlarged)
// and encoded as WebP, smaller by a quarter until it fits 48,000 characters. Resolves the
// data URL, or null for a refused file.
function readKeyPicture(file) {
  if (!R.uploadFileAllowed(file.type, file.size)) return Promise.resolve(null);
  return new Promise(function (resolve) {
    var reader = new FileReader();
    reader.onerror = function () { resolve(null); };
    reader.onload = function () { resolve(String(reader.result)); };
    reader.readAsDataURL(file);
  }).then(function (source) {
    if (!source) return null;
    return new Promise(function (resolve) {
      var img = new Image();
      img.onerror = function () { resolve(null); };
      img.onload = function () { resolve(img); };
      img.src = source;
    });
  }).then(function (img) {
    if (!img || !R.pictureSizeAllowed(img.naturalWidth, img.naturalHeight)) return null;
    var sides = R.pictureSides(img.naturalWidth, img.naturalHeight);
    var canvas = document.createElement('canvas');
    for (var i = 0; i < sides.length; i += 1) {
      var size = R.scaledSize(img.naturalWidth, img.naturalHeight, sides[i]);
      canvas.width = size.width;
      canvas.height = size.height;
      var g = canvas.getContext('2d');
      g.clearRect(0, 0, size.width, size.height);
      g.drawImage(img, 0, 0, size.width, size.height);
      var url = canvas.toDataURL('image/webp', 0.9);
      if (R.acceptedUpload(url)) return url;
    }
    return null;
  }, function () { return null; });
}

function toggleVolume(dir) {
  if (S.picker && S.picker.kind === 'volume_settings' && S.picker.volume === dir) {
    closePicker();
    draw();
    return;
  }
  S.widget = null;
  S.picker = { kind: 'volume_settings', volume: dir };
  S.regions.tools = null;
  draw();
  var row = document.getElementById('preset-field-shortcut');
  if (row) row.focus();
}

function volumeEditor(dir) {
  var m = volumeMapping(dir);
  var back = function () {
    closePicker();
    draw();
    var b = document.getElementById('preset-volume-' + dir);
    if (b) b.focus();
  };
  var open = function () {
    var usages = R.list(m.usages).filter(Number.isSafeInteger);
    var consumer = R.isSafeCount(m.consumer_usage) ? m.consumer_usage : null;
    S.picker = { kind: 'shortcut', widgetId: null, volume: dir, usages: usages, consumerUsage: consumer, query: '',
      unavailable: false, chosen: { usages: usages.slice(), consumerUsage: consumer } };
    fetchCatalog(S.picker);
    S.regions.tools = null;
    draw();
    var b = document.getElementById('preset-chooser-back');
    if (b) b.focus();
  };
  return h('div', { class: 'preset-chooser', id: 'preset-volume-editor' }, [
    chooserHead(t('presets.volume_' + dir), 'presets.back', back),
    h('div', { class: 'preset-properties' }, [
      h('button', { class: 'preset-row', type: 'button', id: 'preset-field-shortcut', 'aria-label': t('presets.choose_shortcut'),
        on: { click: open } }, [
        h('span', { class: 'preset-row-title', text: t('presets.shortcut') }),
        h('span', { class: 'preset-row-value', text: R.text(m.label) || t('presets.system_volume') })]),
    ]),
  ]);
}

function openPresetIconChooser() {
  if (S.picker && S.picker.presetIcon) { closePicker(); draw(); return; }
  S.picker = { kind: 'icon', widgetId: null, presetIcon: true, unavailable: false };
  fetchCatalog(S.picker);
  S.regions.tools = null;
  draw();
  focusId('preset-chooser-back');
  var back = document.getElementById('preset-chooser-back');
  if (back) back.focus();
}

function chooserHead(titleText, backKey, onBack, extra) {
  var back = h('button', { class: 'preset-tool', type: 'button', id: 'preset-chooser-back', 'aria-label': t(backKey),
    on: { click: onBack } },
  [h('span', { class: 'preset-icon preset-outline-back', 'aria-hidden': 'true' }), h('span', { class: 'preset-tool-label', text: t('presets.back') })]);
  return h('div', { class: 'preset-chooser-head' }, [back, h('h2', { class: 'preset-heading', text: titleText }), extra || null]);
}

function presetIconChooser() {
  var settings = S.doc && R.isObject(S.doc.preset_settings) ? S.doc.preset_settings : {};
  var base = R.documentDetails(settings);
  var current = S.details ? S.details.glyph : base.glyph;
  var back = function () {
    closePicker();
    draw();
    var row = document.getElementById('preset-settings-icon');
    if (row) row.focus();
  };
  var head = chooserHead(t('presets.preset_icon'), 'presets.back', back);
  var wait = S.catalog ? null : loadingLine(S.picker);
  var icons = catalogList('preset_icons');
  if (icons.length === 0) icons = R.list(settings.glyphs).filter(R.isString).map(function (id) { return { id: id, image: null, group: '' }; });
  var choose = function (id) {
    return function () {
      var shown = S.details || base;
      S.details = R.changedDetails({ name: shown.name, description: shown.description, glyph: id }, settings);
      back();
    };
  };
  var grid = [h('div', { class: 'preset-choices' }, [choiceButton(t('presets.default'), current === '', iconBox(settings.default_icon), choose(''))])]
    .concat(groupedGrid(icons, function (i) {
      return choiceButton(R.presetChoiceName(R.text(i.id)) || '', current === i.id, iconBox(i.image), choose(R.text(i.id)));
    }));
  return h('div', { class: 'preset-chooser', id: 'preset-icon-chooser' }, [head].concat(wait && catalogList('preset_icons').length === 0 && !R.list(settings.glyphs).length ? [wait] : grid));
}

function openActionEditor(w) {
  if (S.picker && S.picker.kind === 'action' && S.picker.widgetId === w.id) { closePicker(); draw(); return; }
  var a = w.key.action;
  S.picker = { kind: 'action', widgetId: w.id, action: Object.assign({}, a) };
  S.regions.tools = null;
  draw();
  var first = document.getElementById('preset-action-input');
  if (first) first.focus();
}

// The action editor of a key with an action, or of a new action item (w null).
function actionEditor(w) {
  var picker = S.picker;
  var action = picker.action;
  var adding = picker.kind === 'add_action';
  var current = w && R.isObject(w.key) ? w.key.action : null;
  var targets = action.kind === 'macro' ? R.list(snap().macros).filter(R.isObject)
    : library().filter(function (p) { return p.id !== S.preset || (current && current.target === p.id); });
  var apply = h('button', { class: 'btn accent', type: 'button', id: 'preset-action-apply', text: t(adding ? 'presets.add' : 'presets.apply_key') });
  function check() {
    apply.disabled = !R.actionValid(action, targets, S.preset) || (!adding && R.sameAction(action, current));
  }
  var fields = [];
  if (action.kind === 'description') {
    var title = h('input', { class: 'field', id: 'preset-action-input', maxlength: '80', value: R.text(action.title), 'data-preset-field': '' });
    var body = h('textarea', { class: 'field', id: 'preset-action-text', rows: '4', maxlength: '600', 'data-preset-field': '' });
    body.value = R.text(action.text);
    title.addEventListener('input', function () { action.title = title.value; check(); });
    body.addEventListener('input', function () { action.text = body.value; check(); });
    fields.push(h('label', { class: 'preset-field-label', for: 'preset-action-input', text: t('presets.description_title') }), title,
      h('label', { class: 'preset-field-label', for: 'preset-action-text', text: t('presets.description_text') }), body);
  } else {
    var select = h('select', { class: 'field', id: 'preset-action-input', 'data-preset-field': '',
      'aria-label': t(action.kind === 'macro' ? 'presets.macro' : 'presets.target_preset') });
    select.appendChild(h('option', { value: '', disabled: true, text: t('presets.choose_target') }));
    var known = targets.some(function (x) { return x.id === action.target; });
    if (action.target && !known) select.appendChild(h('option', { value: action.target, disabled: true, text: t('presets.target_unavailable') }));
    targets.forEach(function (x) { select.appendChild(h('option', { value: R.text(x.id), text: R.text(x.name) })); });
    select.value = R.text(action.target);
    select.addEventListener('change', function () { action.target = select.value; check(); });
    fields.push(h('label', { class: 'preset-field-label', for: 'preset-action-input',
      text: t(action.kind === 'macro' ? 'presets.macro' : 'presets.target_preset') }), select);
    if (targets.length === 0) fields.push(h('p', { class: 'muted', text: t(action.kind === 'macro' ? 'presets.no_macros' : 'presets.no_target_presets') }));
  }
  apply.addEventListener('click', function () {
    var sent = action.kind === 'description' ? { kind: 'description', title: R.text(action.title), text: R.text(action.text) }
      : { kind: action.kind, target: action.target };
    closePicker();
    if (adding) editPreset('add', Object.assign({ widget_type: picker.item.type }, picker.position, { action: sent }), picker.revision);
    else editPreset('update_key', { widget_id: w.id, field: 'action', action: sent });
  });
  check();
  var back = closeChooser;
  var head = chooserHead(actionName(action.kind), adding ? 'presets.back_to_add' : 'presets.back_to_properties', back, apply);
  return h('div', { class: 'preset-chooser', id: 'preset-action-editor' }, [head].concat(fields));
}

// Columns of each choice grid and the columns each label spans, by the label's width.
var measure = null;
function fitChoices(scope) {
  requestAnimationFrame(function () {
    var grids = scope.classList && scope.classList.contains('preset-choices') ? [scope] : scope.querySelectorAll('.preset-choices');
    Array.prototype.forEach.call(grids, function (g) {
      var width = g.clientWidth;
      if (!width) return;
      var gap = parseFloat(getComputedStyle(g).columnGap) || 6;
      var labels = g.querySelectorAll('.preset-choice-label');
      if (!measure) measure = document.createElement('canvas').getContext('2d');
      var widths = Array.prototype.map.call(labels, function (l) {
        measure.font = getComputedStyle(l).font;
        return measure.measureText(l.textContent).width;
      });
      // What sits beside a label in its choice (an icon, a picture or a swatch, and the gap).
      var extras = Array.prototype.map.call(labels, function (l) {
        var choice = l.parentNode;
        var gapInside = parseFloat(getComputedStyle(choice).columnGap) || 0;
        var extra = 0;
        Array.prototype.forEach.call(choice.children, function (c) {
          if (c !== l && !c.hidden) extra += c.getBoundingClientRect().width + gapInside;
        });
        return extra;
      });
      var fit = R.fitPresetChoices(width, gap, widths, extras);
      g.style.setProperty('grid-template-columns', 'repeat(' + fit.columns + ', minmax(0, 1fr))');
      Array.prototype.forEach.call(g.children, function (c, i) { c.style.setProperty('grid-column', 'span ' + (fit.spans[i] || 1)); });
    });
  });
}

// ---- The inspector divider.

var WIDTH_KEY = 'preset-inspector-width';

function setupDivider(editor, divider) {
  var stored = null;
  try { stored = Number(window.localStorage.getItem(WIDTH_KEY)); } catch (e) { stored = null; }
  var width = stored > 0 ? Math.max(R.INSPECTOR_MIN, stored) : null;
  function apply(value, keep) {
    var fit = R.inspectorWidth(value, editor.clientWidth || 900);
    editor.style.setProperty('--preset-inspector-width', fit.width + 'px');
    divider.setAttribute('aria-valuenow', String(fit.width));
    divider.setAttribute('aria-valuemax', String(fit.max));
    if (keep) {
      width = fit.width;
      try { window.localStorage.setItem(WIDTH_KEY, String(fit.width)); } catch (e) { /* storage is optional */ }
    }
    return fit.width;
  }
  function current() {
    var v = parseFloat(editor.style.getPropertyValue('--preset-inspector-width'));
    return Number.isFinite(v) ? v : apply(width, false);
  }
  requestAnimationFrame(function () { apply(width, false); });
  if (window.ResizeObserver) new ResizeObserver(function () { apply(width, false); }).observe(editor);
  divider.addEventListener('keydown', function (e) {
    var next = R.dividerKey(current(), e.key, rtl(editor));
    if (next === null) return;
    e.preventDefault();
    apply(next, true);
  });
  divider.addEventListener('pointerdown', function (e) {
    if (e.button !== 0) return;
    e.preventDefault();
    var startX = e.clientX;
    var startWidth = current();
    var dir = rtl(editor);
    try { divider.setPointerCapture(e.pointerId); } catch (err) { /* not capturable */ }
    function move(ev) { apply(R.dividerDrag(startWidth, startX, ev.clientX, dir), true); }
    function up() {
      divider.removeEventListener('pointermove', move);
      divider.removeEventListener('pointerup', up);
      divider.removeEventListener('pointercancel', up);
    }
    divider.addEventListener('pointermove', move);
    divider.addEventListener('pointerup', up);
    divider.addEventListener('pointercancel', up);
  });
}

// ---- The preset dialogs.

function showPresetDialog(kind) {
  S.dialog = kind;
  S.menu = false;
  S.regions.pickers = null;
  draw();
  if (host.renderLayer) host.renderLayer();
  var f = document.getElementById('preset-copy-name');
  if (f) { f.focus(); f.select(); }
}

function closePresetDialog() {
  S.dialog = null;
  renderDialog();
  if (host.renderLayer) host.renderLayer();
}

function renderDialog() {
  var layer = host && host.layer ? host.layer() : null;
  if (!layer) return;
  var existing = layer.querySelector('[data-preset-dialog]');
  var want = S.dialog && host.section() === 'presets' && online() ? S.dialog : null;
  if (existing && existing.dataset.presetDialog === want) return;
  if (existing) existing.remove();
  if (!want) return;
  layer.appendChild(presetSheet(want));
}

function presetSheet(kind) {
  var titleId = 'preset-dialog-title';
  var body = [];
  var action;
  function act(op) { return function () { closePresetDialog(); op(); }; }
  if (kind === 'copy') {
    var entry = library().filter(function (p) { return p.id === S.preset; })[0];
    var field = h('input', { class: 'field', id: 'preset-copy-name', maxlength: '80', 'aria-label': t('presets.copy_name'),
      value: t('presets.copy_default', { name: entry ? R.text(entry.name) : '' }) });
    action = h('button', { class: 'btn accent', type: 'button', id: 'preset-copy-confirm', text: t('presets.copy'),
      on: { click: act(function () { editPreset('copy', { value: field.value }); }) } });
    field.addEventListener('input', function () { action.disabled = !field.value.trim(); });
    field.addEventListener('keydown', function (e) {
      if (e.key === 'Enter') {
        e.preventDefault();
        if (field.value.trim()) action.click();
      }
    });
    body.push(field);
  } else if (kind === 'reset') {
    body.push(h('p', { class: 'muted', text: t('presets.reset_body') }));
    action = h('button', { class: 'btn accent', type: 'button', id: 'preset-reset-confirm', text: t('presets.reset'),
      on: { click: act(function () { editPreset('reset'); }) } });
  } else {
    body.push(h('p', { class: 'muted', text: t('presets.cancel_body') }));
    action = h('button', { class: 'btn danger', type: 'button', id: 'preset-cancel-confirm', text: t('presets.discard'),
      on: { click: act(function () { editPreset('cancel'); }) } });
  }
  var close = h('button', { class: 'dialog-close', type: 'button', 'aria-label': t('close'), text: '×',
    on: { click: closePresetDialog } });
  var box = h('div', { class: 'dialog', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': titleId }, [
    close,
    h('div', { class: 'dialog-body' }, [h('h2', { class: 'dialog-title', id: titleId, text: t('presets.' + kind + '_title') })].concat(body)),
    h('div', { class: 'dialog-foot' }, [action]),
  ]);
  box.addEventListener('keydown', function (e) {
    if (e.key !== 'Escape') return;
    // The dialog only: a chooser under it stays.
    e.preventDefault();
    e.stopPropagation();
    closePresetDialog();
  });
  var scrim = h('div', { class: 'scrim', data: { presetDialog: kind } }, [box]);
  scrim.addEventListener('pointerdown', function (e) { e.stopPropagation(); });
  scrim.addEventListener('click', function (e) { e.stopPropagation(); });
  return scrim;
}

// ---- Entry points for the window's script.

// Escape closes the preset dialog, a menu or a chooser; true when it closed something.
// In a field of the inspector, Escape takes back what was typed, and then leaves the field
// for the selected key (or the palette).
function escape() {
  if (S.dialog) { closePresetDialog(); return true; }
  if (S.menu || S.phoneMenu) { closeMenus(); return true; }
  if (S.picker) { closeChooser(); return true; }
  var field = document.activeElement;
  if (field && field.matches && field.matches('input[data-preset-field], textarea[data-preset-field]') &&
      S.workspace && S.workspace.tools.contains(field)) {
    if (field.value !== field.defaultValue) {
      field.value = field.defaultValue;
      field.dispatchEvent(new Event('input', { bubbles: true }));
    } else if (!focusTile(S.widget)) {
      focusId('preset-add-heading');
    }
    return true;
  }
  return false;
}
// A click outside both pickers closes their menus.
function outsideClick(e) {
  if (!S.menu && !S.phoneMenu) return;
  if (e.target && e.target.closest && e.target.closest('.preset-picker-wrap')) return;
  closeMenus();
}

var listening = false;
// A tip is centred under its button but kept inside its row (palette, tool row, toolbar),
// so it is never cut by the inspector's or the window's edge. Measured when it is about
// to show: on hover or focus of its wrapper.
function keepTipInRow(e) {
  var wrap = e.target && e.target.closest ? e.target.closest('.preset-tip-wrap') : null;
  if (!wrap) return;
  var tip = wrap.querySelector(':scope > .preset-tip');
  var row = wrap.closest('.preset-palette, .preset-tool-row, .preset-toolbar');
  if (!tip || !row) return;
  tip.style.removeProperty('--tip-shift');
  var a = tip.getBoundingClientRect();
  var b = row.getBoundingClientRect();
  var shift = 0;
  if (a.width >= b.width) shift = rtl(row) ? b.right - a.right : b.left - a.left;
  else if (a.left < b.left) shift = b.left - a.left;
  else if (a.right > b.right) shift = b.right - a.right;
  if (shift) tip.style.setProperty('--tip-shift', shift + 'px');
}

function listenWindow() {
  if (listening) return;
  listening = true;
  document.addEventListener('pointerover', keepTipInRow);
  document.addEventListener('focusin', keepTipInRow);
  document.addEventListener('visibilitychange', function () { syncPresetSubscription(); });
  if (window.matchMedia) {
    var mq = window.matchMedia('(prefers-color-scheme: dark)');
    if (mq.addEventListener) mq.addEventListener('change', function () { syncPresetSubscription(); refreshPresets(); });
  }
}
function listen() {
  if (listening) return;
  listenWindow();
  document.addEventListener('keydown', function (e) {
    if (e.key !== 'Escape' || !host || host.section() !== 'presets') return;
    escape();
  });
  document.addEventListener('pointerdown', outsideClick);
}

var api = {
  // host: {invoke(cmd, args), view(), section(), t(key, params), go(section), layer()}
  attach: function (h) { host = h; listen(); },
  // Draws the section into `container` (kept between draws) and follows the subscription.
  draw: function (container) {
    if (S.container !== container) {
      S.container = container;
      S.workspace = null;
      S.surface = null;
    }
    var doc = shownDoc();
    if (S.drag && doc && online()) return;
    // While a field is typed in with no edit pending, the rest still updates.
    syncPresetSubscription();
    presetsPage(container);
    renderDialog();
  },
  // Leaving the section: held interactions go unsent, the workspace goes, the watch stops.
  leave: function () {
    dropHeld();
    S.dialog = null;
    renderDialog();
    S.workspace = null;
    S.surface = null;
    S.container = null;
    syncPresetSubscription();
  },
  // "presets-changed", "preset-interaction", and the window's quiet poll.
  changed: function () { return refreshPresets(); },
  interaction: function () { refreshPresetInteraction(); },
  sync: function () { syncPresetSubscription(); },
  // For the page tests: the editor's state words.
  state: function () {
    return { phone: S.phone, preset: S.preset, editing: S.editing, status: statusWord(), widget: S.widget,
      pending: slot.pending ? slot.pending.request : null, dialog: S.dialog, problem: S.problem,
      revision: S.doc ? S.doc.revision : null, frame: !!(shownDoc() && shownDoc().canvasImage), notice: S.notice };
  },
};

// The settings window's hooks: it draws the section into its own page element, asks for
// the preset dialog when no other dialog wins, and passes on Escape, clicks, the quiet poll
// and visibility changes.
function makeHooks() {
  var shell = window.MVShell;
  var hooks = Object.freeze({
    render: function (container, windowApi) {
      useWindow(windowApi);
      api.draw(container);
    },
    sync: function () {
      if (host) syncPresetSubscription();
    },
    leave: function () {
      if (host) api.leave();
    },
    escape: function () { return host ? escape() : false; },
    click: function (e) { if (host) outsideClick(e); },
    dialog: function (windowApi) {
      useWindow(windowApi);
      return S.dialog && online() && host.section() === 'presets' ? presetSheet(S.dialog) : null;
    },
    quietPoll: function () { if (host) refreshPresets(); },
    visibility: function () { if (host) syncPresetSubscription(); },
    // For the tests: the editor's state words.
    state: api.state,
  });
  if (shell) {
    shell.listen('presets-changed', function () { if (host) refreshPresets(); });
    shell.listen('preset-interaction', function () { if (host) refreshPresetInteraction(); });
  }
  return hooks;
}
function useWindow(windowApi) {
  if (host && host.windowApi === windowApi) return;
  host = {
    windowApi: windowApi,
    invoke: function (cmd, args) { return windowApi.invoke(cmd, args); },
    view: function () { return windowApi.view() || {}; },
    section: function () { return windowApi.st && windowApi.st.section; },
    t: function (k, p) { return windowApi.t(k, p); },
    go: function (section) { windowApi.go(section); },
    renderLayer: function () { windowApi.renderLayer(); },
    layer: null,
  };
  listenWindow();
}
var hooks = makeHooks();

export { hooks };
