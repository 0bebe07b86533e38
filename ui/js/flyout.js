// The flyout at the tray icon: the PC's name, one row per phone, the problems that need
// attention now, a pending update, and the buttons Add phone and Settings. Every draw fetches
// the view and the update status anew and rebuilds the content when what it shows changed; the
// view is drawn as soon as it arrives and the update part joins when its status answers.
// Anything that needs more than a click opens the settings window with open_main. After each
// draw the window is fitted.
// Its layers: shared/ below (first, strings, model, ui: no page), and this module, the
// flyout's state, view and entry in one, which no other module imports.
import * as first from './shared/first.js';
import * as S from './shared/strings.js';
import * as M from './shared/model.js';
import { h, fill, focusKey, findKey } from './shared/ui.js';

var shell = window.MVShell;
var root = document.getElementById('flyout');
var guard = M.draws();

var sliders = '<svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" ' +
  'stroke-width="1.6" stroke-linecap="round" aria-hidden="true" focusable="false">' +
  '<path d="M4 7h9M17 7h3M4 12h3M11 12h9M4 17h11M19 17h1"/>' +
  '<circle cx="15" cy="7" r="2"/><circle cx="9" cy="12" r="2"/><circle cx="17" cy="17" r="2"/></svg>';

function invoke(cmd, args) {
  // Refusals are not shown: the next "changed" draws the state that holds.
  return shell.invoke(cmd, args || {}).catch(function () { return null; });
}
function openMain(target) {
  return function () { invoke('open_main', { target: target }); };
}

function skin(view) {
  document.body.classList.toggle('mac', view.platform === 'macos');
  document.body.classList.toggle('win', view.platform !== 'macos');
  var style = document.body.style;
  if (view.accent && view.accent.light && view.accent.dark) {
    style.setProperty('--sys-accent-light', view.accent.light);
    style.setProperty('--sys-accent-dark', view.accent.dark);
  } else {
    style.removeProperty('--sys-accent-light');
    style.removeProperty('--sys-accent-dark');
  }
}

function phoneRow(row) {
  var text = h('span', { class: 'fly-phone-text' },
    h('span', { class: 'fly-phone-name cut', dir: 'auto', text: row.name, title: row.name }),
    h('span', { class: 'fly-phone-status cut', text: row.status }));
  if (row.connected) {
    return h('div', { class: 'fly-phone on', 'data-phone': row.id }, text,
      row.wifiConnected && h('button', {
        class: 'fly-disconnect', type: 'button', 'data-key': 'fly-disconnect:' + row.id, text: S.t('phones.disconnect'),
        onclick: function () { invoke('disconnect_phone', { id: row.id }); }
      }));
  }
  return h('button', { class: 'fly-phone', type: 'button', 'data-phone': row.id, 'data-key': 'fly-phone:' + row.id, onclick: openMain('phones') }, text);
}

function bar(className, text, button) {
  return h('div', { class: className }, h('span', { class: 'fly-bar-text', text: text }), button);
}

// What the content was last drawn from: a showing with nothing changed keeps the content
// and only fits the window again.
var drawnFrom = '';

function draw(view, updates) {
  var rows = M.allPhones(view, Date.now());
  var mac = view.platform === 'macos';
  var from = JSON.stringify([S.lang(), view.platform, view.name, view.notice, view.blocked_app, view.input_allowed,
    view.network_public, updates && updates.available ? updates.available : null, rows]);
  if (from !== drawnFrom || !root.firstChild) build(view, updates, rows, mac);
  drawnFrom = from;
  root.dataset.drawn = String(Date.now());
  fit();
}

// A rebuild keeps the focus on the same button when it is still there.
function build(view, updates, rows, mac) {
  var had = root.contains(document.activeElement) ? focusKey(document.activeElement) : null;
  fill(root,
    h('div', { class: 'fly-head' },
      h('div', { class: 'fly-product', text: 'Mirevo' }),
      h('div', { class: 'fly-name', text: S.t('flyout.name', { name: view.name }) })),
    rows.length
      ? h('div', { class: 'fly-phones' }, rows.map(phoneRow))
      : h('p', { class: 'fly-empty', text: S.t('flyout.empty') }),
    view.notice === 'input_blocked' && bar('fly-update fly-problem', view.blocked_app
      ? S.t('notice.input_blocked.title', { app: view.blocked_app })
      : S.t('notice.input_blocked.title.unknown')),
    mac && !view.input_allowed && bar('fly-update fly-problem', S.t('flyout.access'),
      h('button', { class: 'btn', type: 'button', text: S.t('flyout.fix'), onclick: openMain('permissions') })),
    view.network_public && bar('fly-update', S.t('public.title'),
      h('button', { class: 'btn', type: 'button', text: S.t('flyout.fix'), onclick: openMain('network') })),
    updates && updates.available && bar('fly-update', S.t('about.available', { version: updates.available }),
      h('button', { class: 'btn accent', type: 'button', text: S.t('flyout.update'), onclick: openMain('about') })),
    h('div', { class: 'fly-foot' },
      h('button', { id: 'fly-add', class: 'btn', type: 'button', text: S.t('phones.add.button'), onclick: openMain('add') }),
      h('button', {
        class: 'fly-settings', type: 'button', 'data-key': 'fly-settings', 'aria-label': S.t('flyout.settings'), title: S.t('flyout.settings'),
        html: sliders, onclick: openMain('phones')
      })));
  var again = findKey(had);
  if (again && root.contains(again)) again.focus({ preventScroll: true });
}

function fit() {
  var box = root.getBoundingClientRect();
  invoke('flyout_fit', { height: Math.ceil(box.height), width: Math.ceil(box.width) });
}

// One draw: the view first, drawn as soon as it and its texts are here; the update part is
// added when update_status answers (a refusal means none). Only the latest draw shows.
function render() {
  var ticket = guard.start();
  var view = null;
  var updates = null;
  // The first draw takes the view and texts served with the page (first.js), if any.
  var viewReply = first.take('get_view') || shell.invoke('get_view', {});
  var updateReply = shell.invoke('update_status', {});
  updateReply.then(function (status) {
    updates = status;
    if (view && guard.current(ticket)) draw(view, updates);
  }, function () {});
  return viewReply.then(function (v) {
    if (!guard.current(ticket)) return null;
    return S.ensure(function (cmd, args) { return first.take(cmd) || shell.invoke(cmd, args); }, v.lang).then(function () {
      if (!guard.current(ticket)) return;
      S.setup(v.platform);
      skin(v);
      view = v;
      draw(view, updates);
    });
  }).catch(function (error) {
    console.warn('flyout: no view', error);
  });
}

document.addEventListener('keydown', function (e) {
  if (e.key === 'Escape') invoke('hide_flyout', {});
});
if (shell) {
  shell.listen('changed', render);
  shell.listen('flyout-shown', render);
  // A check that ends while the flyout shows brings its release in at once.
  shell.listen('update-changed', render);
  // What was served with the page may miss a change before the listeners: asked again once
  // it has drawn.
  render().then(function () { if (first.served) render(); });
}
