// The pages as this system's user meets them (the view's platform "linux"): every section,
// dialog and the flyout in all eight languages say nothing of another system's facilities;
// the gamepad page in each state of /dev/uinput; Help without a network category; the Add
// Bluetooth dialog as the settings open or fail; the General page without a tray; and
// screenshots of every section in English, Spanish, Arabic and Japanese, light and dark.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launch } = require('./harness.js');
const S = require('./settings-support.js');

const LANGS = ['en', 'es', 'pt', 'tr', 'ru', 'ar', 'ja', 'ko'];
const TABLES = Object.fromEntries(LANGS.map((l) => [l, JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'i18n', `${l}.json`), 'utf8'))]));
// What another system's texts say, in the words of the English table.
const FOREIGN = /Windows|Store|[Dd]river|taskbar|Settings, then/;
// The keys whose text names another system's facility: those with a twin of this system, and
// the driver's own. No language may show their text here.
const FOREIGN_KEYS = Object.keys(TABLES.en).filter((k) => TABLES.en[k + '.linux'] !== undefined).concat([
  'gamepad.off.store', 'gamepad.know.store', 'gamepad.install', 'gamepad.remove', 'gamepad.installing',
  'network.profile.body', 'check.firewall.body', 'error.driver.copy']);

const CHECK = Object.assign({}, S.CHECK, { network: { profile: 'unknown', medium: 'wifi', adapter: 'wlp2s0' }, firewall: 'unknown',
  last: ['Ana\'s Pixel 8', S.SECS - 30, true] });

// This system's view with a bit of everything: a phone on Wi-Fi without Bluetooth using its
// pad that nothing can take, one with a Bluetooth pairing the scan no longer finds, a lone
// Bluetooth device, a notice, and no network category.
function linuxView(extra) {
  return S.view(Object.assign({
    platform: 'linux',
    network: { profile: 'unknown', medium: 'wifi', adapter: 'wlp2s0' },
    notice: 'pairing_closed',
    gamepad: { driver: false, installable: false, installing: false, uinput: 'denied' },
    pad_dropped: true,
    tray_host: true,
    phones: [
      S.phone({ id: 'p1', name: 'Ana\'s Pixel 8', model: 'Pixel 8', connected: true, last_seen: S.SECS, bt_bonded: false }),
      S.phone({ id: 'p2', name: 'Galaxy S24', model: 'SM-S921B', last_seen: S.SECS - 7200, bt_name: 'Galaxy S24', bt_bonded: true, bt_here: false }),
    ],
    connected: 'Ana\'s Pixel 8',
    bt_visible: true,
    bt_phones: [S.fx.btPhone({ id: 'B1', name: 'Galaxy Buds', le: 'B1', connected: false, input: false })],
  }, extra || {}));
}

async function readable(page) {
  return page.evaluate(() => {
    const out = [document.body.innerText];
    document.querySelectorAll('[aria-label], [data-tip], [placeholder], [title]').forEach((e) => {
      ['aria-label', 'data-tip', 'placeholder', 'title'].forEach((a) => { if (e.hasAttribute(a)) out.push(e.getAttribute(a)); });
    });
    return out.join('\n');
  });
}

// What of another system a text shows: the English words, and any language's text of a key
// that speaks of it (long enough not to pass inside an ordinary word).
function foreign(text, lang) {
  const found = [];
  const words = text.match(FOREIGN);
  if (words) found.push(`"${words[0]}" in …${text.slice(Math.max(0, words.index - 40), words.index + 40)}…`);
  const shown = S.plain(text);
  for (const key of FOREIGN_KEYS) {
    // The longest stretch of the text between its placeholders.
    const part = (TABLES[lang][key] || '').split(/\{\w+\}/).sort((a, b) => b.length - a.length)[0];
    if (part.length >= 12 && shown.includes(part)) found.push(`text of ${key}`);
  }
  return found;
}

const DIALOGS = {
  sas: { view: () => linuxView({ sas: { request: 7, name: 'Ana\'s Pixel 8', model: 'Pixel 8', code: '123 456' } }) },
  'add-code': { view: () => linuxView({ add_open: true, pairing: true, pairing_left: 125, qr_svg: S.QR }) },
  'add-offline': { view: () => linuxView({ add_open: true, addresses: [], network: null }) },
  'add-listener': { view: () => linuxView({ add_open: true, listening: false }) },
  report: { act: async (p) => { await p.page.click('#report-open'); } },
  details: { act: async (p) => { await p.page.click('[data-key="more:p2"]'); await p.page.click('#menu-p2 [data-key="menu:details"]'); } },
  remove: { act: async (p) => { await p.page.click('[data-key="more:p1"]'); await p.page.click('#menu-p1 [data-key="menu:remove"]'); } },
  'bt-details': { act: async (p) => { await p.page.click('[data-key="more:B1"]'); await p.page.click('#menu-B1 [data-key="menu:details"]'); } },
  'add-bt': { act: async (p) => { await p.page.click('[data-key="recommend:p1"]'); await p.page.waitForSelector('[data-addbt="open"]'); } },
  'add-bt-failed': {
    replies: { open_bluetooth_settings: { err: TABLES.en['error.bt.open_settings.linux'].replace('{desktop}', 'GNOME') } },
    act: async (p) => { await p.page.click('[data-key="recommend:p1"]'); await p.page.waitForSelector('[data-addbt="failed"]'); },
  },
};

async function walk(p, lang, where) {
  for (const section of S.SECTIONS.filter((s) => s !== 'presets')) {
    await p.go(section);
    if (section === 'help') await p.page.waitForSelector('.check-row');
    assert.deepEqual(foreign(await readable(p.page), lang), [], `${lang} ${where} ${section}`);
  }
  await p.go('phones');
}

test('this system\'s pages', async (t) => {
  const h = await launch();
  t.after(() => h.close());
  console.log('screenshots in', h.shots);

  await t.test('no section, dialog or flyout speaks of another system, in any language', async () => {
    for (const lang of LANGS) {
      const replies = { connection_check: CHECK, send_report: 'MV-7K2Q', open_bluetooth_settings: null };
      const p = await S.open(h, { view: linuxView(), lang, replies, updates: S.fx.updates({ channel: 'local', current: '1.1.0' }) });
      await walk(p, lang, 'uinput denied');
      // The other states that change what pages say: a missing node, a ready pad, no tray,
      // a hidden icon, no network at all.
      for (const [where, extra] of [['uinput missing', { gamepad: { driver: false, installable: false, installing: false, uinput: 'missing' } }],
        ['uinput ready', { gamepad: { driver: true, installable: false, installing: false, uinput: 'ready' }, pad_dropped: false }],
        ['no tray', { tray_host: false }], ['hidden icon', { place: 'hidden' }],
        ['no network', { network: null, addresses: [] }]]) {
        await p.change(linuxView(extra));
        await walk(p, lang, where);
      }
      await p.change(linuxView());
      for (const [name, d] of Object.entries(DIALOGS)) {
        if (d.replies) for (const [cmd, value] of Object.entries(d.replies)) await p.reply(cmd, value);
        await p.change(d.view ? d.view() : linuxView());
        if (d.act) await d.act(p);
        await p.page.waitForSelector('#layer .dialog');
        assert.deepEqual(foreign(await readable(p.page), lang), [], `${lang} ${name}`);
        if (!d.view) { await p.page.click('#dialog-close'); await p.idle(); }
        if (d.replies) await p.reply('open_bluetooth_settings', null);
      }
      await p.close();
      for (const v of [linuxView(), linuxView({ notice: 'input_blocked', blocked_app: 'Terminal' })]) {
        const f = await h.open('flyout.html', { view: v, lang });
        await f.page.waitForSelector('#flyout .fly-head');
        assert.deepEqual(foreign(await readable(f.page), lang), [], `${lang} flyout`);
        await f.close();
      }
    }
  });

  await t.test('the gamepad page in each state of /dev/uinput', async () => {
    for (const state of ['ready', 'missing', 'denied']) {
      const ready = state === 'ready';
      const p = await S.open(h, { view: linuxView({ gamepad: { driver: ready, installable: false, installing: false, uinput: state }, pad_dropped: !ready }) });
      await p.go('gamepad');
      const text = await readable(p.page);
      assert.equal(await p.count('#install-gamepad, #remove-gamepad, #nudge-install-gamepad'), 0, state);
      assert.equal(await p.text('#gamepad-state'), ready ? TABLES.en['gamepad.installed.linux'] : TABLES.en['gamepad.missing.linux'], state);
      assert.ok(text.includes(TABLES.en[ready ? 'gamepad.on' : 'gamepad.off.linux']), state);
      if (ready) {
        assert.equal(await p.count('#uinput-fix'), 0);
      } else {
        assert.ok(text.includes(TABLES.en[state === 'missing' ? 'gamepad.fix.missing' : 'gamepad.fix.denied']), state);
        const commands = await p.text('#uinput-fix .fix-commands');
        assert.match(commands, /sudo tee \/etc\/udev\/rules\.d\/70-mirevo-uinput\.rules/);
        assert.match(commands, /TAG\+="uaccess"/);
        assert.match(commands, /sudo modprobe uinput/);
        assert.equal(commands.trim().split('\n').length, 2, 'two commands');
      }
      assert.deepEqual(await p.cmds('install_gamepad_driver'), []);
      assert.deepEqual(await p.problems(), []);
      await p.close();
    }
  });

  await t.test('the phones page shows the gamepad banner only while the pad cannot be made, with the fix', async () => {
    const p = await S.open(h, { view: linuxView() });
    assert.equal(await p.count('[data-advice="gamepad"]'), 1);
    assert.equal(await p.count('[data-advice="gamepad"] .fix-commands'), 1);
    assert.equal(await p.count('#nudge-install-gamepad'), 0);
    const banner = S.plain(await p.text('[data-advice="gamepad"]'));
    assert.ok(banner.includes(TABLES.en['gamepad.nudge.sent.body.linux'].replace('{name}', 'Ana\'s Pixel 8')), banner);
    await p.change(linuxView({ gamepad: { driver: true, installable: false, installing: false, uinput: 'ready' }, pad_dropped: false }));
    assert.equal(await p.count('[data-advice="gamepad"]'), 0);
    await p.close();
  });

  await t.test('help with a connected phone and no network category warns of nothing', async () => {
    for (const firewall of ['unknown', 'package']) {
      const p = await S.open(h, { view: linuxView(), replies: { connection_check: Object.assign({}, CHECK, { firewall }) } });
      await p.go('help');
      await p.page.waitForSelector('.check-row');
      const states = await p.page.$$eval(".check-row", (rows) => rows.map((r) => r.getAttribute("data-check")));
      assert.ok(!states.includes('warn') && !states.includes('fail'), states.join(' '));
      const text = S.plain(await readable(p.page));
      assert.ok(!text.includes(TABLES.en['check.network.unknown']), 'no unknown network');
      assert.ok(text.includes(TABLES.en['check.network.on']));
      assert.ok(text.includes(TABLES.en['check.last.connected'].replace('{name}', 'Ana\'s Pixel 8')));
      await p.close();
    }
    // Without an address the network row says so, in this system's words.
    const p = await S.open(h, { view: linuxView({ network: null, addresses: [] }), replies: { connection_check: Object.assign({}, CHECK, { address: null, network: null }) } });
    await p.go('help');
    await p.page.waitForSelector('.check-row');
    const text = await readable(p.page);
    assert.ok(text.includes(TABLES.en['check.network.unknown.linux']));
    assert.ok(text.includes(TABLES.en['check.network.unknown.body.linux'].replace('{device}', 'this PC')));
    await p.close();
  });

  await t.test('the network page leaves out the network type it cannot know', async () => {
    const p = await S.open(h, { view: linuxView() });
    await p.go('network');
    assert.equal(await p.count('#network-profile'), 0);
    assert.equal(await p.text('#network-address'), S.fx.view({}).addresses[0]);
    await p.close();
  });

  await t.test('the add Bluetooth dialog says the settings are open only once they are', async () => {
    const slow = { ok: null, delay: 400 };
    const p = await S.open(h, { view: linuxView(), replies: { open_bluetooth_settings: slow } });
    await p.page.click('[data-key="recommend:p1"]');
    await p.page.waitForSelector('[data-addbt="opening"]');
    let text = await readable(p.page);
    assert.ok(!text.includes(TABLES.en['addbt.step1'].replace('{device}', 'this PC')), 'not yet open');
    assert.ok(text.includes(TABLES.en['addbt.opening']));
    await p.page.waitForSelector('[data-addbt="open"]');
    text = await readable(p.page);
    assert.ok(text.includes(TABLES.en['addbt.step1'].replace('{device}', 'this PC')));
    await p.page.click('#dialog-close');
    await p.idle();

    const failure = TABLES.en['error.bt.open_settings.linux'].replace('{desktop}', 'KDE');
    await p.reply('open_bluetooth_settings', { err: failure });
    await p.page.click('[data-key="recommend:p1"]');
    await p.page.waitForSelector('[data-addbt="failed"]');
    // The failure shows inside the dialog, not behind it, and a second try is offered.
    assert.equal(await p.text('#layer .dialog [role="alert"]'), failure);
    assert.equal(await p.count('#error'), 0);
    await p.reply('open_bluetooth_settings', null);
    await p.page.click('#layer .dialog [data-key="addbt-retry"]');
    await p.page.waitForSelector('[data-addbt="open"]');
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  await t.test('general names the system tray, and says where the window is without one', async () => {
    const p = await S.open(h, { view: linuxView() });
    await p.go('general');
    let text = await readable(p.page);
    assert.ok(text.includes(TABLES.en['general.tray.linux']));
    assert.ok(!text.includes(TABLES.en['general.tray.none']));
    await p.change(linuxView({ tray_host: false }));
    text = await readable(p.page);
    assert.ok(text.includes(TABLES.en['general.tray.none']));
    await p.close();
  });

  for (const lang of ['en', 'es', 'ar', 'ja']) {
    for (const scheme of ['light', 'dark']) {
      await t.test(`screenshots ${lang} ${scheme}`, async () => {
        const p = await S.open(h, { view: linuxView(), lang, colorScheme: scheme, replies: { connection_check: CHECK } });
        for (const section of S.SECTIONS.filter((s) => s !== 'presets')) {
          await p.go(section);
          if (section === 'help') await p.page.waitForSelector('.check-row');
          await p.shot(`linux-${section}-${lang}-${scheme}`);
          if (scheme === 'light') assert.deepEqual(await p.axe(), [], section);
        }
        await p.go('phones');
        await p.page.click('[data-key="recommend:p1"]');
        await p.page.waitForSelector('[data-addbt="open"]');
        await p.shot(`linux-dialog-add-bt-${lang}-${scheme}`);
        assert.deepEqual(await p.problems(), []);
        await p.close();
      });
    }
  }
});
