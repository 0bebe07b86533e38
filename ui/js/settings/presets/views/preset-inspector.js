// The preset editor's inspector: the palette, the properties of the selected control and the
// preset's settings, and the divider that sizes it.
import * as R from '../../../shared/preset-rules.js';
import { h, words } from '../../../shared/ui.js';
import { S, actionIcon, actionName, changed, editorDisabled, hidePlacementNotice, iconBox, library, online, paletteItems, pictureBox, rtl, showPlacementNotice, slot, snap, t } from '../state/preset-state.js';
import { editPreset, selectPresetWidget } from '../state/preset-edit.js';
import { focusChooser, focusId } from '../controls/preset-focus.js';
import { setPresetGhost } from '../controls/preset-ghost.js';
import { actionEditor, catalogList, choiceChooser, fitChoices, keyChooser, openActionEditor, openPicker, openPresetIconChooser, presetIconChooser, volumeEditor } from '../controls/preset-choosers.js';

// ---- Palette.

// ---- Inspector.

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
    h('h2', { class: 'preset-heading', id: 'preset-add-heading', tabindex: '-1' }, words(t('presets.add'))),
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
    [iconBox(item.icon), h('span', { class: 'preset-palette-label' }, words(label))]);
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
    changed();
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
    changed();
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
    h('h2', { class: 'preset-heading' }, words(t('presets.settings'))),
    h('label', { class: 'preset-field-label', for: 'preset-settings-name', text: t('presets.preset_name') }), name,
    h('label', { class: 'preset-field-label', for: 'preset-settings-description', text: t('presets.description') }), description,
    h('button', { class: 'preset-row', type: 'button', id: 'preset-settings-icon', title: t('presets.choose_preset_icon'),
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
    changed();
    var f = document.getElementById('preset-settings-name');
    if (f) f.focus();
    return;
  }
  editPreset('save', { details: { name: name, description: details.description.trim(), glyph: details.glyph } });
}

function widgetTools(w) {
  var off = editorDisabled();
  var reason = !online() ? 'presets.tip_reconnect' : 'presets.tip_wait';
  function tool(id, labelKey, iconName, tip, disabled, click, cls) {
    var dis = off || disabled;
    var button = h('button', { class: 'preset-tool ' + (cls || ''), type: 'button', id: id, disabled: dis,
      'aria-label': t(labelKey), on: { click: click } },
    [actionIcon(snap().action_icons, iconName),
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
  else out.push(h('h2', { class: 'preset-heading' }, words(R.text(w.label))));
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
    h('button', { class: 'preset-row', type: 'button', id: 'preset-field-shortcut', title: t('presets.choose_shortcut'),
      disabled: off, on: { click: function () { if (R.isObject(key.action)) openActionEditor(w); else openPicker('shortcut', w); } } }, [
      h('span', { class: 'preset-row-title', text: title }), h('span', { class: 'preset-row-value', text: presetActionValue(key) })]),
    h('label', { class: 'preset-row' }, [h('span', { class: 'preset-row-title', text: t('presets.label') }), label]),
    h('label', { class: 'preset-row', for: 'preset-show-label' }, [h('span', { class: 'preset-row-title', text: t('presets.show_label') }), show]),
    h('button', { class: 'preset-row', type: 'button', id: 'preset-field-fill', title: t('presets.choose_fill'),
      disabled: off, 'aria-expanded': S.picker && S.picker.kind === 'fill' ? 'true' : 'false',
      on: { click: function () { openPicker('fill', w); } } }, [
      h('span', { class: 'preset-row-title', text: t('presets.fill') }), swatch, h('span', { class: 'preset-row-value', text: fillName })]),
    h('button', { class: 'preset-row', type: 'button', id: 'preset-field-icon', title: t('presets.choose_icon'),
      disabled: off, 'aria-expanded': S.picker && S.picker.kind === 'icon' ? 'true' : 'false',
      on: { click: function () { openPicker('icon', w); } } }, [
      h('span', { class: 'preset-row-title', text: t('presets.icon') }), art, h('span', { class: 'preset-row-value', text: iconText })]),
    S.picker && (S.picker.kind === 'fill' || S.picker.kind === 'icon') && S.picker.widgetId === w.id ? choiceChooser(w, key) : null,
  ]);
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

export { drawInspector, savePresetDraft, setupDivider };
