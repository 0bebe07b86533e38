// The Network section: the network's category, the PC's address and the safety line.
import * as U from '../../shared/ui.js';
import { st, t } from '../state/window-state.js';
import { header, row, publicBar } from '../controls/controls.js';

var h = U.h;
var icon = U.icon;

// Linux has no network category: its row is left out unless the system named one.
function knowsProfile(v) {
  if (v.platform !== 'linux') return true;
  return !!(v.network && v.network.profile && v.network.profile !== 'unknown');
}

function networkPage() {
  var v = st.view;
  var net = v.network;
  var profile = net && net.profile ? net.profile : 'unknown';
  var profileValue = net ? t('network.profile.' + profile) : t('network.address.none');
  if (net) profileValue = U.iso(net.adapter) + ' · ' + profileValue;
  var address = v.addresses && v.addresses.length ? v.addresses[0] : null;
  return [
    header('network'),
    v.network_public ? publicBar() : null,
    knowsProfile(v) ? row({ icon: 'wifi', title: t('network.profile'), desc: t('network.profile.body'),
      control: h('span', { class: 'row-value' + (net && profile === 'public' ? ' warn' : ''), id: 'network-profile', text: profileValue }) }) : null,
    row({ icon: 'pin', title: t('network.address'), desc: t('network.address.body'),
      control: h('span', { class: 'row-value' + (address ? ' selectable' : ''), id: 'network-address', dir: address ? 'ltr' : null, text: address || t('network.address.none') }) }),
    h('p', { class: 'safe-line' }, icon('lock', 14), h('span', { text: t('network.safe') }))
  ];
}

export { networkPage };
