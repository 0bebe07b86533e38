// The preset editor's workspace: built once, then updated in place region by region; the
// toolbar in its header.
import * as R from '../../shared/preset-rules.js';
import { fitText, h } from '../../shared/ui.js';
import { S, actionIcon, dropHeld, editableDoc, editablePhones, editorDisabled, host, library, online, openPresetEditor, shownDoc, slot, snap, statusText, statusWord, t, view } from './state/preset-state.js';
import { editPreset } from './state/preset-edit.js';
import { drawPickers } from './views/preset-menus.js';
import { presetCanvas } from './views/preset-canvas.js';
import { drawInspector, savePresetDraft, setupDivider } from './views/preset-inspector.js';
import { renderDialog, showPresetDialog } from './views/preset-dialogs.js';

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
  w.title.textContent = t('presets.title');
  w.subtitle.textContent = t('presets.subtitle');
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
  region('pickers', [S.phone, S.preset, library(), S.menu, S.phoneMenu, view().phones, view().bt_phones, view().preset_phones,
    slot.waiting(), S.editing, snap().browse_supported, !!doc], function () { drawPickers(w.pickers); });
  region('toolbar', [S.editing, editorDisabled(), online(), slot.waiting(), S.preset, !!doc, snap().action_icons,
    doc && doc.can_undo, doc && doc.can_redo, doc && doc.can_reset], function () { drawToolbar(w.toolbar); });
  var word = statusWord();
  w.notice.hidden = word !== 'phone_busy';
  w.notice.textContent = word === 'phone_busy' ? statusText(word) : '';
  var shownWord = word === 'phone_busy' ? '' : word;
  if (hasFrame) {
    var stage = presetCanvas(doc);
    // Re-inserting the same stage would take the focus from a tile.
    if (w.stageSlot.firstChild !== stage || w.stageSlot.childNodes.length !== 1) w.stageSlot.replaceChildren(stage);
    w.status.textContent = statusText(shownWord);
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
  fitLabels(false);
  var v = view();
  var error = v.listening === false ? t('check.listening.retry') : '';
  w.error.hidden = !error;
  w.error.textContent = error || '';
}

// Labels of fixed boxes (the palette's, the volume buttons') that are new since the last frame
// are fitted once it is laid out; all of them again when the editor changes size.
var FITTED = '.preset-palette-label, .preset-volume-name, .preset-volume-label';
var fitting = 0;
var fitAll = false;
function fitLabels(all) {
  fitAll = fitAll || all;
  if (fitting) return;
  fitting = requestAnimationFrame(function () {
    fitting = 0;
    var every = fitAll;
    fitAll = false;
    if (!S.workspace) return;
    var nodes = S.workspace.page.querySelectorAll(every ? FITTED : FITTED.split(', ').map(function (s) { return s + ':not([data-fit])'; }).join(', '));
    fitText(nodes, 8);
    Array.prototype.forEach.call(nodes, function (n) { n.setAttribute('data-fit', ''); });
    keepInCanvas(S.workspace.page.querySelectorAll('.preset-blocked-label'));
  });
}

// A blocked zone's label wider or taller than its zone stays inside the canvas, which clips.
function keepInCanvas(labels) {
  Array.prototype.forEach.call(labels, function (label) {
    var canvas = label.closest('.preset-canvas');
    if (!canvas) return;
    label.style.removeProperty('--label-x');
    label.style.removeProperty('--label-y');
    var r = label.getBoundingClientRect();
    var c = canvas.getBoundingClientRect();
    var dx = Math.max(c.left - r.left, 0) + Math.min(c.right - r.right, 0);
    var dy = Math.max(c.top - r.top, 0) + Math.min(c.bottom - r.bottom, 0);
    if (dx) label.style.setProperty('--label-x', dx + 'px');
    if (dy) label.style.setProperty('--label-y', dy + 'px');
  });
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
  // The section's head, as every page of the window has.
  var title = h('h1', { class: 'page-title' });
  var subtitle = h('p', { class: 'page-sub' });
  var head = h('div', { class: 'page-head preset-page-head' }, [h('div', { class: 'page-head-text' }, [title, subtitle])]);
  var page = h('section', { class: 'preset-page', data: { page: 'presets' } }, [head, header, notice, editor, error]);
  container.replaceChildren(page);
  S.workspace = { page: page, title: title, subtitle: subtitle, header: header, pickers: pickers, toolbar: toolbar, notice: notice, editor: editor,
    stageSlot: stageSlot, status: status, tools: tools, inspector: inspector, divider: divider, error: error };
  S.regions = {};
  setupDivider(editor, divider);
  if (window.ResizeObserver) new ResizeObserver(function () { fitLabels(true); }).observe(editor);
}

// Nothing to draw on: the status says why. Without a phone that could be edited and with no
// better cause than offline, the connect panel alone says it, once.
function emptyStage(word) {
  var panel = editablePhones().length === 0 && (!word || word === 'offline');
  var shown = panel ? '' : word;
  var status = h('p', { class: 'preset-status', role: 'status', text: statusText(shown), hidden: !shown });
  var children = [status];
  if (panel) {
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

// ---- Toolbar.

function toolButton(name, opts) {
  var disabled = opts.disabled || opts.unavailable;
  var tip = opts.tip;
  var button = h('button', { class: 'preset-tool ' + (opts.cls || ''), type: 'button', id: 'preset-tool-' + name,
    disabled: disabled, 'aria-label': t('presets.' + name), on: { click: opts.click, mousedown: opts.press } },
  [actionIcon(snap().action_icons, name), h('span', { class: 'preset-tool-label', text: t('presets.' + name) })]);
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
    box.replaceChildren(toolButton('edit', { cls: 'preset-edit',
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

export { draw, presetsPage };
