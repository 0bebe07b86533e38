// The Gamepad section: whether games can see the phone's pad, and the driver or the uinput
// fix it needs.
import * as U from '../../shared/ui.js';
import * as Fix from '../controls/uinput-fix.js';
import { st, t } from '../state/window-state.js';
import { run } from '../state/refresh.js';
import { header, row, button, groupLabel } from '../controls/controls.js';

var h = U.h;

// Where the pad is a uinput device there is no driver: the page says whether games can see
// the pad, and while they cannot, how to let Mirevo make it.
function uinputGamepadPage(g) {
  var ready = g.uinput === 'ready';
  return [
    header('gamepad'),
    groupLabel('gamepad.how'),
    row({ icon: 'wifi', title: t('gamepad.wifi'), desc: t(ready ? 'gamepad.on' : 'gamepad.off'),
      control: h('span', { class: 'row-value' + (ready ? '' : ' warn'), id: 'gamepad-state', text: t(ready ? 'gamepad.installed' : 'gamepad.missing') }) }),
    ready ? null : h('div', { class: 'card fix-card' }, Fix.uinputFix(t, g.uinput, { id: 'uinput-fix', title: true })),
    row({ icon: 'bluetooth', title: t('gamepad.bt'), desc: t('gamepad.bt.body') }),
    h('p', { class: 'small-line', text: t('gamepad.test.where') }),
    groupLabel('gamepad.know'),
    h('ul', { class: 'notes' },
      h('li', { text: t('gamepad.know.permission') }),
      h('li', { text: t('gamepad.know.anticheat') }))
  ];
}

function gamepadPage() {
  var g = st.view.gamepad || {};
  if (typeof g.uinput === 'string') return uinputGamepadPage(g);
  var desc = g.driver ? 'gamepad.on' : g.installable ? 'gamepad.off' : 'gamepad.off.store';
  var control;
  if (g.driver) {
    control = [h('span', { class: 'row-value', text: t('gamepad.installed') }),
      g.installable ? button(t('gamepad.remove'), { id: 'remove-gamepad', disabled: !!g.installing, onclick: function () { run('uninstall_gamepad_driver'); } }) : null];
  } else if (g.installing) {
    control = button(t('gamepad.installing'), { disabled: true, key: 'gamepad-installing' });
  } else if (g.installable) {
    control = button(t('gamepad.install'), { id: 'install-gamepad', accent: true, onclick: function () { run('install_gamepad_driver'); } });
  } else {
    control = h('span', { class: 'row-value', text: t('gamepad.missing') });
  }
  return [
    header('gamepad'),
    groupLabel('gamepad.how'),
    row({ icon: 'wifi', title: t('gamepad.wifi'), desc: t(desc), control: control }),
    row({ icon: 'bluetooth', title: t('gamepad.bt'), desc: t('gamepad.bt.body') }),
    h('p', { class: 'small-line', text: t('gamepad.test.where') }),
    groupLabel('gamepad.know'),
    h('ul', { class: 'notes' },
      h('li', { text: t(g.installable ? 'gamepad.know.permission' : 'gamepad.know.store') }),
      h('li', { text: t('gamepad.know.anticheat') }))
  ];
}

export { gamepadPage };
