// The controls that the settings sections share: the page head, a row, a switch, a button,
// a group's label, a link row and the public-network bar.
import * as U from '../../shared/ui.js';
import { t } from '../state/window-state.js';
import { sections } from '../state/sections.js';
import { run } from '../state/refresh.js';

var h = U.h;
var icon = U.icon;

function header(id) {
  var s = sections().filter(function (x) { return x.id === id; })[0];
  return h('div', { class: 'page-head' },
    h('div', { class: 'plate' }, s ? icon(s.icon, 20) : null),
    h('div', { class: 'page-head-text' },
      h('h1', { class: 'page-title', text: t(id + '.title') }),
      h('p', { class: 'page-sub', text: t(id + '.subtitle') })));
}

function row(opts) {
  return h('div', { class: 'card row' + (opts.short ? ' short' : '') + (opts.cls ? ' ' + opts.cls : ''), 'data-key': opts.key || null },
    opts.icon ? h('span', { class: 'row-icon' }, icon(opts.icon, 20)) : null,
    opts.mark || null,
    h('div', { class: 'row-text' },
      h('div', { class: 'row-title', id: opts.titleId || null }, U.words(opts.title)),
      opts.desc ? h('div', { class: 'row-desc' + (opts.descCls ? ' ' + opts.descCls : '') }, U.words(opts.desc)) : null),
    opts.control ? h('div', { class: 'row-control' }, opts.control) : null);
}

function toggle(on, label, onChange, id) {
  return h('span', { class: 'switch' },
    h('span', { class: 'switch-state', text: t(on ? 'on' : 'off') }),
    h('button', {
      class: 'switch-track', type: 'button', role: 'switch', id: id || null, 'data-key': id ? null : 'switch:' + label,
      'aria-checked': on ? 'true' : 'false', 'aria-label': label,
      onclick: function () { onChange(!on); }
    }));
}

// `opts.busy`: the button's action runs; it shows as unavailable and ignores clicks, but
// keeps the focus, which a disabled button would lose to the page.
function button(text, opts) {
  opts = opts || {};
  return h('button', {
    type: 'button', id: opts.id || null, class: 'btn' + (opts.accent ? ' accent' : '') + (opts.danger ? ' danger' : '') + (opts.cls ? ' ' + opts.cls : ''),
    disabled: !!opts.disabled, 'aria-disabled': opts.busy ? 'true' : null, 'data-key': opts.key || null, 'aria-label': opts.label || null,
    onclick: opts.onclick ? function (e) { e.stopPropagation(); if (!opts.busy) opts.onclick(e); } : null
  }, opts.icon ? icon(opts.icon, 16) : null, text);
}

function groupLabel(key) { return h('h2', { class: 'group-label', text: t(key) }); }

function linkRow(iconName, title, desc, id) {
  return h('button', { class: 'card row link-row', type: 'button', 'data-key': 'link:' + id, onclick: function () { run('open_link', { id: id }); } },
    h('span', { class: 'row-icon' }, icon(iconName, 20)),
    h('span', { class: 'row-text' }, h('span', { class: 'row-title' }, U.words(title)), h('span', { class: 'row-desc' }, U.words(desc))),
    h('span', { class: 'row-go', 'aria-hidden': 'true', text: '↗' }));
}

function publicBar() {
  return h('div', { class: 'bar warn-bar', role: 'alert', 'data-bar': 'public' },
    U.mark('warning', null, 20),
    h('div', { class: 'bar-text' },
      h('strong', { text: t('public.title') }),
      h('span', { text: t('public.body') })),
    button(t('public.button'), { key: 'public-button', onclick: function () { run('open_network_settings'); } }));
}

export { header, row, toggle, button, groupLabel, linkRow, publicBar };
