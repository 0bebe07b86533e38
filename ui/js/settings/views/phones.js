// The phones page: one row per phone with its ways as chips and a menu of actions, and the
// bars above the list (public network, notice, advice, gamepad nudge).
import * as M from '../../shared/model.js';
import * as D from '../../shared/devices.js';
import * as U from '../../shared/ui.js';
import * as Fix from '../controls/uinput-fix.js';
import { REMOVE_LABEL, canUnpair, rows, openAdd, openSheet, openBluetoothFor, moreButton, noteLeaving, standIn } from '../controls/phone-rows.js';

var h = U.h;
var icon = U.icon;

// One drawing per phone and look, kept: its gradient ids stay the same from draw to draw,
// so an unchanged page compares equal and is left in place.
// A new picture is a copy of the look's first one with gradient ids of its own.
var pictures = {};
var looks = {};
function picture(row, kind) {
  var on = !!row.connected;
  var key = row.id + '|' + kind + '|' + (on ? 1 : 0);
  if (!pictures[key]) {
    var look = kind + '|' + on;
    var tree = D.tree(kind, on);
    if (!looks[look]) {
      looks[look] = U.drawing(tree);
      pictures[key] = looks[look].cloneNode(true);
    } else {
      var copy = looks[look].cloneNode(true);
      var fresh = {};
      var ids = copy.querySelectorAll('[id]');
      var gradients = tree[2].slice(2);
      for (var i = 0; i < ids.length; i++) {
        fresh[ids[i].id] = gradients[i][1][1];
        ids[i].id = gradients[i][1][1];
      }
      Array.prototype.forEach.call(copy.querySelectorAll('[fill^="url(#"]'), function (el) {
        var old = el.getAttribute('fill').slice(5, -1);
        if (fresh[old]) el.setAttribute('fill', 'url(#' + fresh[old] + ')');
      });
      pictures[key] = copy;
    }
  }
  return pictures[key].cloneNode(true);
}

function addBluetooth(api, row) {
  var sheet = { kind: 'add-bt', id: row.id, done: false, settings: 'opening', error: '' };
  api.st.menuFor = null;
  api.st.sheet = sheet;
  return openBluetoothFor(api, sheet);
}

function addWay(api, row, kind) {
  if (kind === 'bt') {
    addBluetooth(api, row);
  } else {
    openAdd(api);
  }
}

function chipTip(api, row, way) {
  var params = { pc: U.iso(api.view().name), name: U.iso(row.name) };
  if (way.state === 'check') return api.t('bt.verify.pairing', params);
  if (way.kind === 'bt' && way.state === 'off' && !way.reconnect) return api.t('way.bt.off.phone', params);
  return api.t('way.' + way.kind + '.' + way.state, params);
}

function chip(api, row, way) {
  var tip = chipTip(api, row, way);
  var label = api.t(way.kind === 'wifi' ? 'way.wifi' : 'way.bt');
  var cls = 'way ' + way.state;
  var inner = [icon(way.kind === 'wifi' ? 'wifi' : 'bluetooth', 12), h('span', { class: 'way-label', text: label })];
  var wifiPhone = row.kind === 'wifi';
  var click = null;
  var aria = tip;
  if (way.state === 'check' || way.state === 'reported') {
    click = function () { api.run('open_bluetooth_settings'); };
  } else if (way.kind === 'wifi' && way.state === 'none') {
    click = function () { addWay(api, row, 'wifi'); };
  } else if (way.kind === 'bt' && wifiPhone && (way.state === 'none' || way.state === 'lost' || way.state === 'stale')) {
    click = way.state === 'none'
      ? function () { addBluetooth(api, row); }
      : function () { openSheet(api, { kind: 'details', id: row.id }); };
  } else if (way.reconnect) {
    aria = api.t('way.bt.reconnect', { name: U.iso(row.name) });
    var target = way.reconnect;
    click = function () { api.run('bt_reconnect', { id: target }); };
  }
  // The state shows as colour and outline; a screen reader reads it as the tip's text.
  if (!click) return h('span', { class: cls, 'data-way': way.kind, 'data-tip': tip, title: null }, inner,
    h('span', { class: 'sr-only', text: ': ' + tip }));
  return h('button', {
    type: 'button', class: cls, 'data-way': way.kind, 'data-tip': tip, 'aria-label': label + ': ' + aria,
    'data-key': 'way:' + row.id + ':' + way.kind,
    onclick: function (e) { e.stopPropagation(); click(); }
  }, inner);
}


// An entry closes the menu and gives the focus back to the row's "⋯" before it acts, so a
// dialog it opens returns there, and an action that redraws the row finds it again.
function menuItem(api, id, key, text, action, danger) {
  return h('button', {
    type: 'button', role: 'menuitem', tabindex: '-1', class: 'menu-item' + (danger ? ' danger' : ''), 'data-key': key,
    onclick: function (e) {
      e.stopPropagation();
      api.st.menuFor = null;
      api.render();
      var more = moreButton(id);
      if (more) more.focus({ preventScroll: true });
      action();
    }
  }, text);
}

// The menu's keys: arrows move through the entries (round), Home and End go to the ends, Tab
// closes it with the focus on its "⋯" (Escape is the window's).
function menuKeys(api, id, e) {
  var items = Array.prototype.slice.call(e.currentTarget.querySelectorAll('[role="menuitem"]'));
  var at = items.indexOf(document.activeElement);
  var next = -1;
  if (e.key === 'ArrowDown') next = at < 0 ? 0 : (at + 1) % items.length;
  else if (e.key === 'ArrowUp') next = at < 0 ? items.length - 1 : (at - 1 + items.length) % items.length;
  else if (e.key === 'Home') next = 0;
  else if (e.key === 'End') next = items.length - 1;
  else if (e.key === 'Tab') {
    e.preventDefault();
    api.st.menuFor = null;
    api.render();
    var more = moreButton(id);
    if (more) more.focus({ preventScroll: true });
    return;
  } else return;
  e.preventDefault();
  e.stopPropagation();
  if (items[next]) items[next].focus({ preventScroll: true });
}

// Whether the menu, opened downward, would pass the bottom of the window (or of the page's
// scrolled area) while above its button there is more room.
function menuUp(menu) {
  var box = menu.getBoundingClientRect();
  var button = menu.parentNode.getBoundingClientRect();
  var content = document.getElementById('content');
  var area = content ? content.getBoundingClientRect() : { top: 0, bottom: window.innerHeight };
  var bottom = Math.min(area.bottom, window.innerHeight);
  var top = Math.max(area.top, 0);
  return box.bottom > bottom && button.top - top > bottom - button.bottom;
}

// Opens the row's menu with the focus on its first entry, or its last.
function openMenu(api, id, last) {
  api.st.menuFor = id;
  api.st.menuUp = false;
  api.render();
  var menu = document.getElementById('menu-' + id);
  if (menu && menuUp(menu)) {
    api.st.menuUp = true;
    api.render();
  }
  var items = document.querySelectorAll('#' + CSS.escape('menu-' + id) + ' [role="menuitem"]');
  var item = items[last ? items.length - 1 : 0];
  if (item) item.focus({ preventScroll: true });
}

function menuEntries(api, row) {
  var view = api.view();
  var id = row.id;
  var items = [];
  if (row.kind === 'bt') {
    if (row.canReconnect && !row.reconnecting) items.push(menuItem(api, id, 'menu:reconnect', api.t('phones.bt.reconnect'), function () { api.run('bt_reconnect', { id: id }); }));
    items.push(menuItem(api, id, 'menu:details', api.t('phones.details'), function () { openSheet(api, { kind: 'bt-details', id: id }); }));
    if (canUnpair(view, row)) items.push(menuItem(api, id, 'menu:remove', api.t(REMOVE_LABEL.all), function () { openSheet(api, { kind: 'remove', id: id, way: 'all' }); }, true));
    return items;
  }
  if (row.wifiConnected) items.push(menuItem(api, id, 'menu:disconnect', api.t('phones.disconnect'), function () { api.run('disconnect_phone', { id: id }); }));
  items.push(menuItem(api, id, 'menu:details', api.t('phones.details'), function () { openSheet(api, { kind: 'details', id: id }); }));
  if (row.btNameMatch) items.push(menuItem(api, id, 'menu:bt-settings', api.t('advice.lost.action'), function () { api.run('open_bluetooth_settings'); }));
  var way = row.btNameMatch ? 'wifi' : 'all';
  items.push(menuItem(api, id, 'menu:remove', api.t(REMOVE_LABEL[way]), function () { openSheet(api, { kind: 'remove', id: id, way: way }); }, true));
  return items;
}

// Built rows, kept per phone with what they were drawn from: a redraw builds only the rows
// whose phone, menu, language, platform or PC name changed. A kept row that is on the page
// stands in the new list as a marker holding it, so it is never moved out of the page;
// the window puts the list together (commit).
var built = {};
var serial = 0;

function keptRow(api, row, used) {
  var view = api.view();
  var key = JSON.stringify([api.lang(), view.platform, view.name, view.bt_manage, api.st.menuFor === row.id && (api.st.menuUp ? 'up' : 'down'), row]);
  var id = String(row.id);
  if (used[id]) { // the same id twice: drawn each time, not kept
    var again = phoneRow(api, row);
    again.mvToken = 'again:' + again.outerHTML;
    return again;
  }
  used[id] = true;
  var entry = built[id];
  if (!entry || entry.key !== key) {
    entry = built[id] = { key: key, el: phoneRow(api, row), token: id + '#' + (++serial) };
    entry.el.mvToken = entry.token;
  }
  if (!entry.el.isConnected) return entry.el;
  var marker = document.createComment('');
  marker.mvKeep = entry.el;
  marker.mvToken = entry.token;
  return marker;
}

function phoneRow(api, row) {
  var open = api.st.menuFor === row.id;
  var menuId = 'menu-' + row.id;
  var kind = D.kind(row.model || '', row.name || '');
  var more = h('button', {
    type: 'button', class: 'more', 'data-key': 'more:' + row.id,
    'aria-label': api.t('phones.more', { name: U.iso(row.name) }), 'aria-haspopup': 'menu', 'aria-expanded': open ? 'true' : 'false',
    'aria-controls': open ? menuId : null,
    onclick: function (e) {
      e.stopPropagation();
      if (open) {
        api.st.menuFor = null;
        api.render();
      } else {
        openMenu(api, row.id, false);
      }
    },
    onkeydown: function (e) {
      if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
      e.preventDefault();
      e.stopPropagation();
      openMenu(api, row.id, e.key === 'ArrowUp');
    }
  }, '⋯');
  var recommend = row.recommend ? h('div', { class: 'recommend' },
    h('span', { class: 'recommend-text', text: api.t(row.recommend === 'bt' ? 'phones.recommend.bt' : 'phones.recommend.wifi', { name: U.iso(row.name) }) }),
    api.button(api.t(row.recommend === 'bt' ? 'phones.recommend.bt.button' : 'phones.recommend.wifi.button'), {
      accent: true, key: 'recommend:' + row.id, onclick: function () { addWay(api, row, row.recommend); }
    })) : null;
  return h('div', { class: 'phone-item', 'data-phone': row.id },
    h('div', { class: 'phone' + (row.connected ? ' on' : ''), 'data-phone': row.id },
      h('span', { class: 'device-pic', 'aria-hidden': 'true' }, picture(row, kind)),
      h('div', { class: 'phone-text' },
        h('div', { class: 'phone-name', dir: 'auto', text: row.name }),
        h('div', { class: 'phone-status', text: row.status })),
      h('div', { class: 'ways' }, (row.ways || []).map(function (w) { return chip(api, row, w); })),
      h('div', { class: 'more-wrap' }, more,
        open ? h('div', { class: 'menu' + (api.st.menuUp ? ' up' : ''), role: 'menu', id: menuId, 'aria-label': row.name, onclick: function (e) { e.stopPropagation(); },
          onkeydown: function (e) { menuKeys(api, row.id, e); } }, menuEntries(api, row)) : null)),
    recommend);
}

var NOTICE = {
  pairing_closed: { fix: 'add' },
  not_paired: { fix: 'add' },
  version_phone_older: {},
  version_phone_newer: {},
  input_blocked: {}
};

function noticeBar(api) {
  var view = api.view();
  var kind = view.notice;
  if (!kind || !NOTICE[kind]) return null;
  var upd = api.updates();
  var channel = upd && upd.channel ? upd.channel : 'local';
  var title;
  var body;
  var fix = null;
  if (kind === 'input_blocked') {
    title = view.blocked_app ? api.t('notice.input_blocked.title', { app: U.iso(view.blocked_app) }) : api.t('notice.input_blocked.title.unknown');
    body = api.t('notice.input_blocked.body');
  } else {
    title = api.t('notice.' + kind + '.title');
    if (kind === 'version_phone_newer') {
      var known = ['direct', 'store', 'msix', 'local'].indexOf(channel) >= 0 ? channel : 'local';
      body = api.t('notice.version_phone_newer.body.' + known);
      if (channel === 'direct') fix = api.button(api.t('notice.update'), { key: 'notice-fix', onclick: function () { api.go('about'); } });
      else if (channel !== 'store') fix = api.button(api.t('notice.update'), { key: 'notice-fix', onclick: function () { api.run('open_link', { id: 'website' }); } });
    } else {
      body = api.t('notice.' + kind + '.body');
    }
    if (NOTICE[kind].fix === 'add') fix = api.button(api.t('phones.add.button'), { key: 'notice-fix', onclick: function () { openAdd(api); } });
  }
  var problem = kind === 'input_blocked';
  return h('div', { class: 'bar' + (problem ? ' warn-bar' : ' notice news'), role: problem ? 'alert' : 'status', 'data-notice': kind },
    U.mark(problem ? 'warning' : 'info', null, 20),
    h('div', { class: 'bar-text' }, h('strong', { text: title }), h('span', { text: body })),
    fix,
    h('button', { type: 'button', class: 'dismiss', 'data-key': 'notice-dismiss', 'aria-label': api.t('notice.dismiss'),
      onclick: function (e) { e.stopPropagation(); dismissNotice(api, e.currentTarget); } }, '✕'));
}

// The dismissed notice takes its buttons away: the focus goes to what followed it on the
// page, or to the page itself.
function dismissNotice(api, button) {
  var bar = button.closest('.bar');
  var page = bar.closest('.page');
  var after = Array.prototype.filter.call(page.querySelectorAll('button, input, select, textarea, [tabindex="0"]'), function (el) {
    return !bar.contains(el) && (bar.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING);
  }).map(U.focusKey).filter(Boolean);
  return api.run('dismiss_notice').then(function () {
    var a = document.activeElement;
    if (a && a !== document.body && document.contains(a)) return;
    var next = after.map(U.findKey).filter(function (el) { return el && !el.disabled; })[0];
    (next || document.getElementById('content')).focus({ preventScroll: true });
  });
}

function adviceBar(api, advice) {
  var view = api.view();
  var params = { name: U.iso(advice.name) };
  var body = advice.kind === 'check' ? api.t('bt.verify.pairing', params) : api.t('advice.' + advice.kind + '.body', params);
  var action = null;
  var openSettings = function () { api.run('open_bluetooth_settings'); };
  if (advice.kind === 'check' || advice.kind === 'lost') {
    action = api.button(api.t('advice.lost.action'), { key: 'advice:' + advice.kind + ':' + advice.id, onclick: openSettings });
  } else if (advice.kind === 'stale') {
    var bt = (M.btPhones(view) || []).filter(function (b) { return b.id === advice.btId; })[0];
    action = canUnpair(view, bt)
      ? api.button(api.t('phones.remove.bt'), { key: 'advice:stale:' + advice.id, onclick: function () { openSheet(api, { kind: 'remove', id: advice.id, way: 'bt' }); } })
      : api.button(api.t('advice.lost.action'), { key: 'advice:stale:' + advice.id, onclick: openSettings });
  }
  return h('div', { class: 'bar warn-bar', role: 'status', 'data-advice': advice.kind },
    U.mark('warning', null, 20),
    h('div', { class: 'bar-text' }, h('strong', { text: api.t('advice.' + advice.kind + '.title', params) }), h('span', { text: body })),
    action);
}

function hasBluetooth(row) {
  return (row.ways || []).some(function (w) { return w.kind === 'bt' && w.state !== 'none'; });
}

function gamepadNudge(api, list) {
  var view = api.view();
  var g = view.gamepad;
  if (!g || g.driver) return null;
  // A uinput pad needs no driver: the banner gives the fix instead of an install.
  var uinput = typeof g.uinput === 'string' ? g.uinput : null;
  var sent = false;
  var target = null;
  if (view.pad_dropped) {
    target = list.filter(function (r) { return r.wifiConnected && (r.bt_carries || []).indexOf('pad') < 0; })[0] || null;
    sent = !!target;
  } else {
    target = list.filter(function (r) { return r.wifiConnected && !hasBluetooth(r); })[0] || null;
  }
  if (!target) return null;
  var noBt = !hasBluetooth(target);
  var params = { name: U.iso(target.name) };
  var title = api.t(sent ? 'gamepad.nudge.sent.title' : 'gamepad.nudge.title', params);
  var body = api.t(sent ? (noBt ? 'gamepad.nudge.sent.body' : 'gamepad.nudge.sent.driver.body') : 'gamepad.nudge.body', params);
  var driver;
  if (uinput) driver = api.button(api.t('gamepad.nudge.open'), { key: 'nudge-open', onclick: function () { api.go('gamepad'); } });
  else if (g.installing) driver = api.button(api.t('gamepad.installing'), { disabled: true, key: 'nudge-installing' });
  else if (g.installable) driver = api.button(api.t('gamepad.install'), { id: 'nudge-install-gamepad', onclick: function () { api.run('install_gamepad_driver'); } });
  else driver = api.button(api.t('gamepad.nudge.open'), { key: 'nudge-open', onclick: function () { api.go('gamepad'); } });
  return h('div', { class: 'bar warn-bar nudge', role: 'status', 'data-advice': 'gamepad' },
    U.mark('warning', null, 20),
    h('div', { class: 'bar-text' },
      h('strong', { text: title }), h('span', { text: body }),
      uinput ? Fix.uinputFix(api.t, uinput, { id: 'nudge-fix' }) : null,
      h('div', { class: 'bar-actions' },
        noBt ? api.button(api.t('phones.recommend.bt.button'), { id: 'nudge-add-bt', accent: true, onclick: function () { addWay(api, target, 'bt'); } }) : null,
        driver)));
}

function render(api) {
  var view = api.view();
  var list = rows(api);
  var used = {};
  Object.keys(built).forEach(function (id) {
    if (!list.some(function (r) { return String(r.id) === id; })) delete built[id];
  });
  var addButton = api.button(api.t('phones.add.button'), { id: 'add-phone', accent: true, icon: 'plus', onclick: function () { openAdd(api); } });
  return [
    api.header('phones'),
    view.network_public ? api.publicBar() : null,
    noticeBar(api),
    M.advice(list).map(function (a) { return adviceBar(api, a); }),
    gamepadNudge(api, list),
    list.length
      ? [h('div', { class: 'list-head' }, api.groupLabel('phones.mine'), addButton),
        h('div', { class: 'card phone-list' }, list.map(function (r) { return keptRow(api, r, used); }))]
      : api.row({ icon: 'phone', title: api.t('phones.add.title'), desc: api.t('phones.add.body'), control: addButton, cls: 'add-first' })
  ];
}

// Puts a drawn phones page on the screen in place of `live` (the page shown, or null), and
// gives its signature: kept rows stay where they are, changed rows are replaced, and the
// rest of the page is replaced only when its markup changed. `lastSig` is the signature of
// the page shown; an equal one leaves the page alone.
function rowId(n) {
  var el = n && (n.mvKeep || n);
  return el && el.getAttribute ? el.getAttribute('data-phone') : null;
}

function commit(content, page, lastSig, lastShell) {
  var active = document.activeElement;
  var activeRow = active && active.closest && content.contains(active) ? active.closest('.phone-item') : null;
  var activeId = activeRow ? activeRow.getAttribute('data-phone') : null;
  var done = place(content, page, lastSig, lastShell);
  // The focused row left: its neighbour takes the focus.
  if (activeId !== null && !activeRow.isConnected && (document.activeElement === document.body || !document.activeElement)) {
    var next = standIn({ key: 'more:' + activeId });
    if (next) next.focus({ preventScroll: true });
  }
  return done;
}

function place(content, page, lastSig, lastShell) {
  var list = page.querySelector('.phone-list');
  var items = list ? Array.prototype.slice.call(list.childNodes) : [];
  items.forEach(function (n) { list.removeChild(n); });
  noteLeaving(items.map(rowId).filter(function (id) { return id !== null; }));
  var shell = page.outerHTML;
  var sig = shell + '|' + items.map(function (n) { return n.mvToken || ''; }).join(',');
  var live = content.firstChild;
  var liveList = live && live.querySelector('.phone-list');
  var wanted = items.map(function (n) { return n.mvKeep || n; });
  if (live && sig === lastSig) return { sig: sig, shell: shell };
  if (live && liveList && list && shell === lastShell && items.every(function (n) { return !n.mvKeep || n.mvKeep.parentNode === liveList; })) {
    Array.prototype.slice.call(liveList.childNodes).forEach(function (n) { if (wanted.indexOf(n) < 0) liveList.removeChild(n); });
    wanted.forEach(function (n, i) {
      var at = liveList.childNodes[i] || null;
      if (at !== n) liveList.insertBefore(n, at);
    });
    return { sig: sig, shell: shell };
  }
  wanted.forEach(function (n) { list.appendChild(n); });
  content.replaceChildren(page);
  return { sig: sig, shell: shell };
}

export { render, commit };
