// The preset editor's dialogs: copy, reset and cancel.
import * as R from '../../../shared/preset-rules.js';
import { h } from '../../../shared/ui.js';
import { S, changed, host, library, online, t } from '../state/preset-state.js';
import { editPreset } from '../state/preset-edit.js';

// ---- The preset dialogs.

function showPresetDialog(kind) {
  S.dialog = kind;
  S.menu = false;
  S.regions.pickers = null;
  changed();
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

export { showPresetDialog, closePresetDialog, renderDialog, presetSheet };
