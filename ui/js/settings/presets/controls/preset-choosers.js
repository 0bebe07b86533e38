// The preset editor's choosers in the inspector: fill, icon, key, action, volume and the
// preset's icon.
import * as R from '../../../shared/preset-rules.js';
import { h, words } from '../../../shared/ui.js';
import { S, actionIcon, actionName, changed, closePicker, iconBox, invoke, library, snap, t } from '../state/preset-state.js';
import { editPreset } from '../state/preset-edit.js';
import { closeChooser, focusChooser, focusId } from './preset-focus.js';

// ---- The choosers.

function openPicker(kind, w) {
  if (S.picker && S.picker.kind === kind && S.picker.widgetId === w.id) {
    closePicker();
    changed();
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
  changed();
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
    changed();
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
          if (!url) { S.status = 'invalid_picture'; S.regions.tools = null; changed(); return; }
          if (!S.doc || S.doc.revision !== revision) { S.status = 'stale'; S.regions.tools = null; changed(); return; }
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
      changed();
      var row = document.getElementById('preset-field-shortcut');
      if (row) row.focus();
    } } },
  [actionIcon(snap().action_icons, 'back'), h('span', { class: 'preset-tool-label', text: t('presets.back') })]);
  var head = h('div', { class: 'preset-chooser-head' }, [back, h('h2', { class: 'preset-heading' }, words(t('presets.shortcut'))), apply]);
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
    changed();
    return;
  }
  S.widget = null;
  S.picker = { kind: 'volume_settings', volume: dir };
  S.regions.tools = null;
  changed();
  var row = document.getElementById('preset-field-shortcut');
  if (row) row.focus();
}

function volumeEditor(dir) {
  var m = volumeMapping(dir);
  var back = function () {
    closePicker();
    changed();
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
    changed();
    var b = document.getElementById('preset-chooser-back');
    if (b) b.focus();
  };
  return h('div', { class: 'preset-chooser', id: 'preset-volume-editor' }, [
    chooserHead(t('presets.volume_' + dir), 'presets.back', back),
    h('div', { class: 'preset-properties' }, [
      h('button', { class: 'preset-row', type: 'button', id: 'preset-field-shortcut', title: t('presets.choose_shortcut'),
        on: { click: open } }, [
        h('span', { class: 'preset-row-title', text: t('presets.shortcut') }),
        h('span', { class: 'preset-row-value', text: R.text(m.label) || t('presets.system_volume') })]),
    ]),
  ]);
}

function openPresetIconChooser() {
  if (S.picker && S.picker.presetIcon) { closePicker(); changed(); return; }
  S.picker = { kind: 'icon', widgetId: null, presetIcon: true, unavailable: false };
  fetchCatalog(S.picker);
  S.regions.tools = null;
  changed();
  focusId('preset-chooser-back');
  var back = document.getElementById('preset-chooser-back');
  if (back) back.focus();
}

function chooserHead(titleText, backKey, onBack, extra) {
  var back = h('button', { class: 'preset-tool', type: 'button', id: 'preset-chooser-back', 'aria-label': t(backKey),
    on: { click: onBack } },
  [actionIcon(snap().action_icons, 'back'), h('span', { class: 'preset-tool-label', text: t('presets.back') })]);
  return h('div', { class: 'preset-chooser-head' }, [back, h('h2', { class: 'preset-heading' }, words(titleText)), extra || null]);
}

function presetIconChooser() {
  var settings = S.doc && R.isObject(S.doc.preset_settings) ? S.doc.preset_settings : {};
  var base = R.documentDetails(settings);
  var current = S.details ? S.details.glyph : base.glyph;
  var back = function () {
    closePicker();
    changed();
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
  if (S.picker && S.picker.kind === 'action' && S.picker.widgetId === w.id) { closePicker(); changed(); return; }
  var a = w.key.action;
  S.picker = { kind: 'action', widgetId: w.id, action: Object.assign({}, a) };
  S.regions.tools = null;
  changed();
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

export { openPicker, catalogList, choiceChooser, keyChooser, toggleVolume, volumeEditor, openPresetIconChooser, presetIconChooser, openActionEditor, actionEditor, fitChoices };
