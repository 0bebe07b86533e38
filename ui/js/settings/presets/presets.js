// The presets section of the settings window. The phone owns its presets and its
// editor; this page shows the frame the phone painted, lays hit boxes over it on the phone's
// grid and turns clicks, drags and keys into edit operations. Nothing is edited here: every
// change shows once the phone has answered with a new snapshot.
//
// The settings window imports this module when Presets first opens and drives it through its
// hooks: render(container, window) while the section is shown, leave() when it is left, and
// the window's events passed on. The editor's modules, in layers, each importing only its own
// layer and those below, and none of the settings window's but through the api it is handed:
//   shared/preset-rules.js  the rules without a page: geometry, the edit slot, images, choosers
//   state/                  preset-state (the window it draws in, the phone, preset, snapshot,
//                           selection, draft, chooser and placement notice; onChange/changed),
//                           preset-edit (the pending edit, the live interactions, selecting)
//   controls/               what the views share: preset-choosers (the inspector's choosers,
//                           also opened from the canvas's volume buttons), preset-focus,
//                           preset-ghost (where a dragged control would go)
//   views/                  preset-menus (the pickers), preset-canvas, preset-inspector,
//                           preset-dialogs; each draws from the state and calls its changes
//   preset-page.js          the workspace: the views drawn into it, and the toolbar
//   presets.js              this module: the draw and the edit path registered with the state
import { S, dropHeld, held, host, online, onChange, onFollowUp, refreshPresets, rtl, setHost, shownDoc, slot, statusWord, syncPresetSubscription } from './state/preset-state.js';
import { editPreset, selectPresetWidget } from './state/preset-edit.js';
import { closeChooser, focusId, focusTile } from './controls/preset-focus.js';
import { closeMenus } from './views/preset-menus.js';
import { refreshPresetInteraction } from './views/preset-canvas.js';
import { closePresetDialog, presetSheet, renderDialog } from './views/preset-dialogs.js';
import { draw, presetsPage } from './preset-page.js';

onChange(draw);
onFollowUp(function (kind, fields) { editPreset(kind, fields); });

// ---- Entry points for the window's script.

// Escape closes the preset dialog, a menu or a chooser; true when it closed something.
// In a field of the inspector, Escape takes back what was typed, and then leaves the field
// for the selected key (or the palette); on the selected key it selects none.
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
  // On the selected tile, Escape selects none, and the arrow keys go from tile to tile again.
  var tile = field && field.closest ? field.closest('.preset-tile') : null;
  if (tile && S.widget !== null && tile.dataset.widget === S.widget && S.surface && S.surface.editable) {
    selectPresetWidget(null);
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
// so it is never cut by the inspector's or the window's edge; it goes above the button
// instead when below it would cover another control (a second row of the toolbar, the
// inspector's first heading) and above covers less. Measured when it is about to show: on
// hover or focus of its wrapper.
var CONTROLS = 'button, input, textarea, select, [role="button"], [role="menuitem"], [tabindex], .preset-heading';
function keepTipInRow(e) {
  var wrap = e.target && e.target.closest ? e.target.closest('.preset-tip-wrap') : null;
  if (!wrap) return;
  var tip = wrap.querySelector(':scope > .preset-tip');
  var row = wrap.closest('.preset-palette, .preset-tool-row, .preset-toolbar');
  if (!tip || !row) return;
  var best = null;
  ['below', 'above'].some(function (place) {
    tip.dataset.place = place;
    var shift = shiftIntoRow(tip, row);
    var covered = coveredBy(tip, wrap);
    if (!best || covered < best.covered) best = { place: place, shift: shift, covered: covered };
    return covered === 0;
  });
  tip.dataset.place = best.place;
  tip.style.removeProperty('--tip-shift');
  if (best.shift) tip.style.setProperty('--tip-shift', best.shift + 'px');
}
function shiftIntoRow(tip, row) {
  tip.style.removeProperty('--tip-shift');
  var a = tip.getBoundingClientRect();
  var b = row.getBoundingClientRect();
  var shift = 0;
  if (a.width >= b.width) shift = rtl(row) ? b.right - a.right : b.left - a.left;
  else if (a.left < b.left) shift = b.left - a.left;
  else if (a.right > b.right) shift = b.right - a.right;
  if (shift) tip.style.setProperty('--tip-shift', shift + 'px');
  return shift;
}
// The area of other controls under the tip; a tip out of the window covers everything.
function coveredBy(tip, wrap) {
  var a = tip.getBoundingClientRect();
  if (a.top < 0 || a.bottom > window.innerHeight) return Infinity;
  var area = 0;
  Array.prototype.forEach.call(document.querySelectorAll(CONTROLS), function (c) {
    if (wrap.contains(c) || c.contains(wrap) || c.closest('[inert]')) return;
    var b = c.getBoundingClientRect();
    var w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
    var hgt = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
    if (w > 0 && hgt > 0) area += w * hgt;
  });
  return area;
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

var api = {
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
  setHost({
    windowApi: windowApi,
    invoke: function (cmd, args) { return windowApi.invoke(cmd, args); },
    view: function () { return windowApi.view() || {}; },
    section: function () { return windowApi.st && windowApi.st.section; },
    t: function (k, p) { return windowApi.t(k, p); },
    go: function (section) { windowApi.go(section); },
    renderLayer: function () { windowApi.renderLayer(); },
    layer: null,
  });
  listenWindow();
}
var hooks = makeHooks();

export { hooks };
