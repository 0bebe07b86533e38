// What each control of the settings window sends: the control is operated as a user does
// (a click, a choice in a list) on a window whose view shows it, and the command and the
// arguments that reached the bridge are the ones the native side expects.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { launch } = require('./harness.js');
const S = require('./settings-support.js');

const DIRECT = S.fx.updates({ channel: 'direct', current: '1.4.0', available: null });
const bt = (extra) => S.fx.btPhone(Object.assign({ id: 'B1', name: 'Galaxy Tab', le: 'B1', connected: false, ambiguous: false, can_unpair: true }, extra));

// section: where the control is; open: a control clicked first (a row's menu); act: the
// control, clicked, or { select, value } for a list; sent: [command, arguments].
const CASES = [
  { name: 'the tray switch puts the icon away', section: 'general', view: { place: 'tray' }, act: '#tray-place', sent: ['set_place', { place: 'hidden' }] },
  { name: 'the tray switch brings the icon back', section: 'general', view: { place: 'hidden' }, act: '#tray-place', sent: ['set_place', { place: 'tray' }] },
  { name: 'the start switch', section: 'general', view: { autostart: false }, act: '#autostart', sent: ['set_autostart', { on: true }] },
  { name: 'the notifications switch', section: 'general', view: { notifications: true }, act: '#notifications', sent: ['set_notifications', { on: false }] },
  { name: 'the usage data switch', section: 'general', view: { telemetry: false }, act: '#telemetry', sent: ['set_telemetry', { on: true }] },
  { name: 'a language chosen', section: 'general', act: { select: '#app-language', value: 'ar' }, sent: ['set_language', { choice: 'ar' }] },
  { name: "the system's language chosen back", section: 'general', view: { lang_choice: 'ar' }, act: { select: '#app-language', value: 'system' }, sent: ['set_language', { choice: 'system' }] },
  { name: "the public network bar's button", section: 'network', view: { network_public: true }, act: '[data-key="public-button"]', sent: ['open_network_settings', {}] },
  { name: 'the gamepad driver installed', section: 'gamepad', view: { gamepad: { driver: false, installable: true, installing: false, uinput: null } },
    act: '#install-gamepad', sent: ['install_gamepad_driver', {}] },
  { name: 'the gamepad driver removed', section: 'gamepad', view: { gamepad: { driver: true, installable: true, installing: false, uinput: null } },
    act: '#remove-gamepad', sent: ['uninstall_gamepad_driver', {}] },
  { name: "the check's public network fix", section: 'help', check: { network: { profile: 'public', medium: 'wifi', adapter: 'wlan0' } },
    act: '[data-key="check-public"]', sent: ['open_network_settings', {}] },
  { name: "the check's firewall fix", section: 'help', check: { firewall: 'blocks' }, act: '[data-key="check-firewall"]', sent: ['open_firewall_settings', {}] },
  { name: 'the guides', section: 'help', act: '[data-key="link:guides"]', sent: ['open_link', { id: 'guides' }] },
  { name: 'the check run again', section: 'help', act: '#check-again', sent: ['connection_check', {}], after: 'connection_check' },
  { name: 'a check for updates', section: 'about', updates: DIRECT, act: '#update-action', sent: ['check_update', {}] },
  { name: 'the privacy statement', section: 'about', act: '#about-privacy', sent: ['open_link', { id: 'privacy' }] },
  { name: 'the website', section: 'about', act: '#about-website', sent: ['open_link', { id: 'website' }] },
  { name: 'Quit', section: 'about', act: '#quit', sent: ['quit_app', {}] },
  { name: "the sidebar's ideas link", section: 'phones', act: '#ideas-open', sent: ['open_link', { id: 'ideas' }] },
  { name: "a Bluetooth device's reconnect", section: 'phones', view: { bt_phones: [bt({})] }, open: '[data-key="more:B1"]',
    act: '[data-key="menu:reconnect"]', sent: ['bt_reconnect', { id: 'B1' }] },
  { name: 'a new code once the last expired', section: 'phones', view: { add_open: true, pairing: false }, act: '#add-again', sent: ['open_pairing', {}] },
  { name: "a phone's disconnect", section: 'phones', view: { phones: [S.phone({ id: 'p1', connected: true })] }, open: '[data-key="more:p1"]',
    act: '[data-key="menu:disconnect"]', sent: ['disconnect_phone', { id: 'p1' }] },
];

test('each control of the settings window sends its command', async (t) => {
  const h = await launch();
  t.after(() => h.close());

  for (const c of CASES) {
    await t.test(c.name, async () => {
      const replies = { connection_check: Object.assign({}, S.CHECK, c.check || {}) };
      const p = await S.open(h, { view: S.view(c.view || {}), updates: c.updates, replies });
      try {
        if (c.section !== 'phones') await p.go(c.section);
        if (c.open) {
          await p.page.click(c.open);
          await p.idle();
        }
        const act = typeof c.act === 'string' ? { click: c.act } : c.act;
        await p.page.waitForSelector(act.click || act.select);
        // Only what the control sent: the section's own start (a check, a fetch) is not its.
        if (c.after) await p.page.waitForFunction((cmd) => window.__mvFake.calls().some((x) => x.cmd === cmd), c.after);
        await p.idle();
        await p.clear();
        if (act.click) await p.page.click(act.click);
        else await p.page.selectOption(act.select, act.value);
        await p.idle();
        const sent = (await p.calls()).filter((x) => !['get_view', 'update_status', 'get_strings'].includes(x.cmd) && !x.cmd.startsWith('shell:'));
        assert.deepEqual(sent.map((x) => [x.cmd, x.args]), [c.sent]);
        assert.deepEqual(await p.problems(), []);
      } finally {
        await p.close();
      }
    });
  }
});
