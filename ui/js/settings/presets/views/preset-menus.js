// The preset editor's two menus: the phone and the preset.
import * as R from '../../../shared/preset-rules.js';
import { h } from '../../../shared/ui.js';
import { S, changed, choosePreset, editablePhones, iconBox, library, online, phoneRow, phoneRows, pictureBox, shownDoc, slot, snap, t } from '../state/preset-state.js';
import { editPreset } from '../state/preset-edit.js';
import { focusId } from '../controls/preset-focus.js';

// ---- Pickers.

function drawPickers(box) {
  var searchFocused = document.activeElement && document.activeElement.id === 'preset-search';
  var chosen = phoneRow(S.phone);
  var phones = editablePhones();
  var phoneName = chosen ? R.text(chosen.name) : t('presets.choose_phone');
  var phoneButton = h('button', { class: 'preset-picker preset-phone-picker', type: 'button', id: 'preset-phone-button',
    'aria-haspopup': 'menu', 'aria-expanded': S.phoneMenu ? 'true' : 'false',
    'aria-label': t('presets.editing_phone') + ' — ' + phoneName,
    disabled: phones.length === 0 && !chosen && otherPhones(phones).length === 0,
    on: { click: function () { S.phoneMenu = !S.phoneMenu; S.menu = false; S.regions.pickers = null; changed(); focusMenu('preset-phone-options'); } } },
  [h('span', { class: 'preset-phone-glyph', 'aria-hidden': 'true' }), h('span', { class: 'preset-picker-name', text: phoneName }),
    h('span', { class: 'preset-chevron', 'aria-hidden': 'true' })]);
  var parts = [h('div', { class: 'preset-picker-wrap' }, [phoneButton, S.phoneMenu ? phoneMenu(phones) : null])];

  var lib = library();
  var entry = lib.filter(function (p) { return p.id === S.preset; })[0] || null;
  var usable = online() && lib.length > 0 && !slot.waiting() && (S.editing || (snap().browse_supported === true && !!shownDoc()));
  var art = entry ? (pictureBox(entry.picture, 'preset-picker-art') || (R.acceptedIcon(entry.icon) ? iconBox(entry.icon, 'preset-picker-art') : null)) : null;
  var presetButton = h('button', { class: 'preset-picker preset-preset-picker', type: 'button', id: 'preset-button',
    'aria-haspopup': 'menu', 'aria-expanded': S.menu ? 'true' : 'false', disabled: !usable,
    on: { click: function () { S.menu = !S.menu; S.phoneMenu = false; S.query = ''; S.regions.pickers = null; changed(); var f = document.getElementById('preset-search'); if (f) f.focus(); } } },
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


// Closes both pickers' menus; when the focus was in one, it goes back to that menu's button.
function closeMenus() {
  var at = document.activeElement;
  var back = at && at.closest ? (at.closest('#preset-phone-options') ? 'preset-phone-button'
    : at.closest('#preset-options') ? 'preset-button' : null) : null;
  S.menu = false;
  S.phoneMenu = false;
  S.regions.pickers = null;
  changed();
  focusId(back);
}

function focusMenu(id) {
  var menu = document.getElementById(id);
  if (!menu) return;
  var current = menu.querySelector('[aria-current="true"]:not([disabled])') || menu.querySelector('button:not([disabled])');
  if (current) current.focus();
}

// The phone rows that cannot be edited now, besides the chosen phone: every phone but an
// iPhone, whose app has no preset editor; a phone known over Bluetooth alone too.
function otherPhones(editable) {
  var ids = editable.map(function (p) { return p.id; });
  return phoneRows().filter(function (r) {
    return !r.ios && !(r.kind === 'wifi' && (ids.indexOf(r.id) >= 0 || r.id === S.phone));
  });
}

function unavailableItem(name, wifiConnected) {
  return h('button', { class: 'menu-item', type: 'button', role: 'menuitem', disabled: true,
    text: t(wifiConnected ? 'presets.phone_unavailable' : 'presets.phone_needs_wifi', { name: R.text(name) }) });
}

function phoneMenu(phones) {
  var items = phones.map(function (p) {
    return h('button', { class: 'menu-item preset-menu-item', type: 'button', role: 'menuitem',
      'aria-current': p.id === S.phone ? 'true' : null, disabled: !!slot.pending,
      on: { click: function () { choosePhone(p.id); } } },
    [h('span', { class: 'preset-menu-name', text: R.text(p.name) }), p.id === S.phone ? h('span', { class: 'preset-check', 'aria-hidden': 'true', text: '✓' }) : null]);
  });
  // The chosen phone gone offline, as the view's phone record has its Wi-Fi connection.
  var chosen = online() ? null : phoneRow(S.phone);
  if (chosen) items.push(unavailableItem(chosen.name, chosen.connected === true));
  otherPhones(phones).forEach(function (r) { items.push(unavailableItem(r.name, r.wifiConnected)); });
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
    changed();
  }
  focusId('preset-phone-button');
}

function presetMenu(lib) {
  var list = h('div', { class: 'preset-menu-list' });
  function fill() {
    var q = S.query.trim().toLocaleLowerCase();
    var items = lib.filter(function (p) {
      return R.text(p.name).toLocaleLowerCase().indexOf(q) >= 0;
    }).map(function (p) {
      var art = pictureBox(p.picture, 'preset-menu-art') || iconBox(p.icon, 'preset-menu-art');
      return h('button', { class: 'menu-item preset-menu-item', type: 'button', role: 'menuitem',
        'aria-current': p.id === S.preset ? 'true' : null, disabled: !!slot.pending,
        on: { click: function () { pickPreset(p.id); } } },
      [art, h('span', { text: R.text(p.name) }), p.id === S.preset ? h('span', { class: 'preset-check', 'aria-hidden': 'true', text: '✓' }) : null]);
    });
    list.replaceChildren.apply(list, items);
    // The list is the menu; a search that matches nothing leaves no menu to announce.
    if (items.length) {
      list.setAttribute('role', 'menu');
      list.setAttribute('aria-label', t('nav.presets'));
    } else {
      list.removeAttribute('role');
      list.removeAttribute('aria-label');
    }
    list.scrollTop = 0;
  }
  var search = h('input', { class: 'field', id: 'preset-search', type: 'search', placeholder: t('presets.search'),
    'aria-label': t('presets.search'), autocomplete: 'off', value: S.query,
    on: { input: function (e) { S.query = e.target.value; fill(); } } });
  fill();
  return h('div', { class: 'menu preset-menu', id: 'preset-options' }, [search, list]);
}

function pickPreset(id) {
  if (id === S.preset) {
    S.menu = false;
    changed();
  } else if (S.editing && R.draftDirty(S.doc, S.details)) {
    S.menu = false;
    S.status = 'unsaved';
    changed();
  } else if (S.editing) {
    choosePreset(id, '', false, true, null);
  } else {
    S.menu = false;
    changed();
    editPreset('activate', { value: id });
  }
  // Back to the picker, or (disabled while the phone answers) to the phone's.
  if (!focusId('preset-button')) focusId('preset-phone-button');
}

export { drawPickers, closeMenus };
