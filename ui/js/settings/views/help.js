// The Help section: the connection check, run once per visit, and the guides.
import * as M from '../../shared/model.js';
import * as U from '../../shared/ui.js';
import { st, t, invoke, changed } from '../state/window-state.js';
import { run } from '../state/refresh.js';
import { header, button, groupLabel, linkRow } from '../controls/controls.js';

var h = U.h;

function runCheck() {
  if (st.checking) return Promise.resolve();
  st.checking = true;
  changed();
  return invoke('connection_check').then(function (c) { st.check = c || null; }, function () { st.check = null; })
    .then(function () { st.checking = false; changed(); });
}

function checkRow(state, title, detail, fix, selectable) {
  return h('div', { class: 'card row short check-row', 'data-check': state },
    U.mark(state === 'ok' ? 'ok' : state === 'warn' ? 'warn' : 'fail', t('check.state.' + state), 20),
    h('div', { class: 'row-text' },
      h('div', { class: 'row-title', text: title }),
      detail ? h('div', { class: 'row-desc' + (selectable ? ' selectable' : ''), text: detail }) : null),
    fix ? h('div', { class: 'row-control' }, fix) : null);
}

function checkRows(c) {
  var rows = [];
  if (c.listening) rows.push(checkRow('ok', t('check.listening'), c.address ? t('check.listening.body', { address: U.ltr(c.address) }) : null, null, true));
  else rows.push(checkRow('fail', t('check.listening.off'), t('check.listening.retry')));
  var profile = c.network && c.network.profile ? c.network.profile : 'unknown';
  var linux = st.view && st.view.platform === 'linux';
  // Linux names no network category: the network is fine when there is an address.
  if (linux && profile !== 'public') profile = c.address ? 'linux' : 'unknown';
  if (profile === 'linux') rows.push(checkRow('ok', t('check.network.on'), c.network && c.network.adapter ? U.iso(c.network.adapter) : null));
  else if (profile === 'public') rows.push(checkRow('fail', t('check.network.public'), t('public.body'), button(t('public.button'), { key: 'check-public', onclick: function () { run('open_network_settings'); } })));
  else if (profile === 'unknown') rows.push(checkRow('warn', t('check.network.unknown'), t('check.network.unknown.body')));
  else if (profile === 'none') rows.push(checkRow('ok', t('check.network.on')));
  else rows.push(checkRow('ok', t('check.network.private'), c.network.adapter || null));
  var fw = c.firewall;
  // No firewall rule comes with Mirevo on Linux, so none is claimed.
  if ((fw === 'package' || fw === 'installer') && !linux) rows.push(checkRow('ok', t('check.firewall'), t('check.firewall.body')));
  else if (fw === 'allows' || fw === 'off') rows.push(checkRow('ok', t('check.firewall'), t(fw === 'allows' ? 'check.firewall.allows' : 'check.firewall.off')));
  else if (fw === 'blocks') rows.push(checkRow('fail', t('check.firewall.blocks'), t('check.firewall.blocks.body'), button(t('check.firewall.button'), { key: 'check-firewall', onclick: function () { run('open_firewall_settings'); } })));
  if (c.vpn) rows.push(checkRow('warn', t('check.vpn'), t('check.vpn.body', { name: U.iso(c.vpn) })));
  else rows.push(checkRow('ok', t('check.vpn.none')));
  var last = Array.isArray(c.last) ? c.last : null;
  if (!last) rows.push(checkRow('warn', t('check.last.none'), t('check.last.none.body')));
  else if (last[2]) rows.push(checkRow('ok', t('check.last.connected', { name: U.iso(last[0]) })));
  else rows.push(checkRow('ok', t('check.last', { name: U.iso(last[0]) }), last[1] ? M.ago(last[1], Date.now()) : null));
  return rows;
}

function helpPage() {
  return [
    header('help'),
    h('div', { class: 'list-head' },
      groupLabel('check.title'),
      button(t(st.checking ? 'check.running' : 'check.again'), { id: 'check-again', busy: st.checking, onclick: runCheck })),
    st.check ? h('div', { class: 'check-list' }, checkRows(st.check)) : null,
    groupLabel('help.group.help'),
    linkRow('book', t('help.guides'), t('help.guides.body'), 'guides')
  ];
}

export { helpPage, runCheck };
