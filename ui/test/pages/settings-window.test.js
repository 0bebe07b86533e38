// The settings window's behaviour: the window's rules, the faults it must not have, the
// dialogs' life cycle and the phones page's edge cases.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { launch } = require('./harness.js');
const S = require('./settings-support.js');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Stops a page's fake clock (harness option fakeClock) where it is, and runs the draws
// that were due: from here on the page's time moves only by clock.runFor.
async function pauseClock(p) {
  // The page's time runs on while this asks for it: a target passed meanwhile is tried again.
  for (let margin = 100; ; margin *= 2) {
    const now = await p.page.evaluate(() => Date.now());
    try {
      await p.page.clock.pauseAt(now + margin);
      break;
    } catch (e) {
      if (!/to the past/.test(String(e)) || margin > 800) throw e;
    }
  }
  await p.page.clock.runFor(0);
}
const SAS = { request: 7, name: 'Pixel 9', model: 'Pixel 9', code: '123 456' };

test('settings window', async (t) => {
  const h = await launch();
  t.after(() => h.close());

  await t.test('a native navigate never closes Add; a section change in the window does', async () => {
    const p = await S.open(h, { view: S.adding() });
    await p.page.waitForSelector('#add-qr svg');
    await p.clear();
    // The tray's "Add phone…": navigate "phones", then the panel opens (it already is).
    await p.emit('navigate', 'phones');
    await p.emit('changed');
    await p.idle();
    assert.deepEqual(await p.cmds('set_add_open'), []);
    assert.equal(await p.count('#add-qr svg'), 1);
    await p.page.evaluate(async () => (await import('/js/app.js')).app.go('general'));
    await p.idle();
    assert.deepEqual((await p.cmds('set_add_open')).map((c) => c.args), [{ open: false }]);
    await p.close();
  });

  await t.test('the first requests leave before the window\'s scripts run, and a change meanwhile is drawn', async () => {
    let before = null;
    const renamed = S.view({ phones: [S.phone({ id: 'P1', name: 'Renamed meanwhile' })] });
    const p = await S.open(h, {
      view: S.view({ phones: [S.phone({ id: 'P1', name: 'First name' })] }),
      // app.js is held until the start script has asked, then the phone is renamed and
      // "changed" pushed while app.js is still on its way. The window's focus, which fetches
      // again too, is kept from the page here.
      beforeGoto: async (page) => {
        await page.addInitScript(() => window.addEventListener('focus', (e) => e.stopImmediatePropagation(), true));
        await page.route('**/js/app.js', async (route) => {
          await page.waitForFunction(() => window.__mvFake.calls().some((c) => c.cmd === 'get_view'));
          before = await page.evaluate(() => window.__mvFake.calls().map((c) => c.cmd + (c.args && c.args.event ? ':' + c.args.event : '')));
          await page.evaluate((text) => { window.__mvFake.reply('get_view', { text }); window.__mvFake.emit('changed'); },
            JSON.stringify({ ok: renamed }));
          await route.continue();
        });
      },
    });
    assert.deepEqual(before, ['shell:event.listen:changed', 'get_strings', 'update_status', 'get_view']);
    // Well before the quiet poll (15 s) would fetch the view again.
    await p.page.waitForFunction(() => /Renamed meanwhile/.test(document.querySelector('.phone-list').textContent),
      null, { timeout: 8000 });
    assert.equal(await p.count('.phone-list .phone-item'), 1);
    // The start's requests are taken, never asked twice at the start.
    assert.equal((await p.cmds('get_strings')).length, 1);
    assert.equal((await p.cmds('shell:event.listen')).filter((c) => c.args.event === 'changed').length, 1);
    await p.close();
  });

  // The parts that the first draw does not show, loaded after it (js/settings/views/).
  const LATER = ['dialogs.js', 'general.js', 'network.js', 'gamepad.js', 'input-test.js', 'help.js', 'about.js'];

  await t.test('the first draw waits for no other section nor the dialogs, and what is opened before they are in comes when they are', async () => {
    const held = new Map(); // module file: its held request
    const p = await S.open(h, {
      view: S.view({ phones: [S.phone({ id: 'P1', name: 'Pixel 9' })] }),
      beforeGoto: async (page) => {
        for (const name of LATER) await page.route(`**/js/settings/views/${name}`, (route) => { held.set(name, route); });
      },
    });
    // Drawn with every later part held; they are asked for afterwards without anyone asking.
    assert.equal(await p.count('.page[data-page="phones"] .phone-item'), 1);
    for (let i = 0; i < 100 && held.size < LATER.length; i++) await sleep(20);
    assert.deepEqual([...held.keys()].sort(), [...LATER].sort());
    // General opened and the report dialog asked for while their parts are on their way: the
    // section shows its frame at once, and a Tab meanwhile finds no dialog to keep it in.
    await p.page.click('[data-section="general"]');
    await p.page.click('#report-open');
    await p.page.keyboard.press('Tab');
    await p.idle();
    assert.equal(await p.count('#content .page[aria-busy="true"] h1.page-title'), 1);
    assert.equal(await p.text('#content .page-title'), 'General');
    assert.equal(await p.page.getAttribute('[data-section="general"]', 'aria-current'), 'page');
    assert.equal(await p.count('#layer .dialog'), 0);
    assert.deepEqual(await p.axe(), []);
    // Each is drawn as its part comes in: the section in full, then the dialog, with the focus in it.
    await held.get('general.js').continue();
    await p.page.waitForSelector('#content .page[data-page="general"]:not([aria-busy])');
    assert.equal(await p.count('#layer .dialog'), 0);
    await held.get('dialogs.js').continue();
    await p.page.waitForSelector('#layer .dialog[data-dialog="report"]');
    assert.ok(await p.page.evaluate(() => document.getElementById('layer').contains(document.activeElement)));
    assert.equal(await p.page.getAttribute('#window', 'inert'), '');
    for (const name of LATER) if (name !== 'general.js' && name !== 'dialogs.js') await held.get(name).continue();
    await p.page.keyboard.press('Escape');
    await p.page.waitForFunction(() => !document.querySelector('#layer .dialog'));
    await p.go('about');
    assert.equal(await p.count('.page[data-page="about"]'), 1);
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  await t.test('a later part that failed to load is asked again at a new address when the window needs it', async () => {
    const asked = [];
    const p = await S.open(h, {
      beforeGoto: async (page) => {
        await page.route(/\/js\/settings\/views\/help\.js/, (route) => {
          asked.push(new URL(route.request().url()).search);
          return asked.length === 1 ? route.abort() : route.continue();
        });
      },
    });
    for (let i = 0; i < 100 && !asked.length; i++) await sleep(20);
    await p.idle();
    assert.deepEqual(asked, ['']);
    await p.go('help');
    await p.page.waitForSelector('.page[data-page="help"]');
    assert.deepEqual(asked, ['', '?try=2']);
    // The page drawn from the second try runs its connection check, as on any first visit.
    await p.page.waitForFunction(() => window.__mvFake.calls().some((c) => c.cmd === 'connection_check'));
    assert.deepEqual((await p.problems()).filter((x) => !/Failed to load resource/.test(x)), []);
    await p.close();
  });

  await t.test('an unknown section from a navigate shows the phones page and is not kept', async () => {
    const p = await S.open(h, {});
    for (const id of ['bogus', 'permissions', '__proto__']) {
      await p.emit('navigate', id);
      await p.idle();
      assert.equal(await p.page.evaluate(async () => (await import('/js/app.js')).app.state().section), 'phones', id);
      assert.equal(await p.count('.page[data-page="phones"]'), 1, id);
    }
    // Without presets in the view, "presets" is not a section either.
    await p.change(S.view({ preset_mirror: false }));
    await p.emit('navigate', 'presets');
    await p.idle();
    assert.equal(await p.page.evaluate(async () => (await import('/js/app.js')).app.state().section), 'phones');
    await p.close();
  });

  await t.test('the pairing code and the countdown read left to right in Arabic', async () => {
    const p = await S.open(h, { view: S.view({ sas: SAS }), lang: 'ar' });
    await p.page.waitForSelector('#sas-code');
    const order = await p.page.evaluate(() => {
      const node = document.getElementById('sas-code').firstChild;
      const at = (from, to) => { const r = document.createRange(); r.setStart(node, from); r.setEnd(node, to); return r.getBoundingClientRect().left; };
      return { dir: getComputedStyle(document.getElementById('sas-code')).direction, first: at(0, 3), last: at(4, 7), page: document.documentElement.dir };
    });
    assert.equal(order.page, 'rtl');
    assert.equal(order.dir, 'ltr');
    assert.ok(order.first < order.last, JSON.stringify(order));
    await p.change(S.adding({ pairing_left: 125 }));
    const timer = await p.text('#add-timer');
    assert.match(timer, /\u20662:0[45]\u2069/);
    await p.close();
  });

  await t.test('the code confirmation ignores clicks for half a second and answers its own request', async () => {
    const p = await S.open(h, { view: S.adding() });
    // A click that lands the moment the confirmation of `request` appears, however busy the machine.
    const clickOnArrival = async (request) => p.page.evaluate((want) => new Promise((resolve) => {
      const seen = new MutationObserver(() => {
        const box = document.querySelector('#layer .dialog[data-request="' + want + '"]');
        if (!box) return;
        seen.disconnect();
        document.getElementById('sas-allow').click();
        resolve();
      });
      seen.observe(document.getElementById('layer'), { childList: true, subtree: true });
      window.__mvFake.emit('changed', null);
    }), String(request));
    await p.reply('get_view', S.view({ sas: SAS }));
    await clickOnArrival(7);
    await p.idle();
    assert.deepEqual(await p.cmds('answer_sas'), [], 'a click meant for Add');
    await sleep(550);
    // A new request restarts the wait, and its answer names the new request.
    await p.reply('get_view', S.view({ sas: Object.assign({}, SAS, { request: 8, code: '654 321' }) }));
    await clickOnArrival(8);
    await p.idle();
    assert.deepEqual(await p.cmds('answer_sas'), []);
    await sleep(550);
    await p.page.click('#sas-allow');
    assert.deepEqual((await p.cmds('answer_sas')).map((c) => c.args), [{ request: 8, allow: true }]);
    await p.close();
  });

  await t.test('focus never lands on "allow"; Escape denies the code', async () => {
    const p = await S.open(h, { view: S.view({ sas: SAS }) });
    await p.page.waitForSelector('#sas-code');
    assert.equal(await p.page.evaluate(() => document.activeElement.getAttribute('data-dialog')), 'sas');
    await p.page.keyboard.press('Escape');
    await p.idle();
    assert.deepEqual((await p.cmds('answer_sas')).map((c) => c.args), [{ request: 7, allow: false }]);
    await p.close();
  });

  await t.test('the code confirmation wins over Add, and Add comes back after the answer', async () => {
    const p = await S.open(h, { view: S.adding() });
    await p.page.waitForSelector('#add-qr svg');
    await p.change(S.adding({ sas: SAS }));
    assert.equal(await p.count('#sas-code'), 1);
    assert.equal(await p.count('#add-qr'), 0);
    await p.change(S.adding({ pairing: false, pairing_left: 0, qr_svg: null }));
    assert.equal(await p.count('#sas-code'), 0);
    assert.equal(await p.count('#add-again'), 1);
    await p.close();
  });

  await t.test('an open window without a QR drawing counts down and never says "expired"', async () => {
    const p = await S.open(h, { view: S.adding({ qr_svg: null, pairing_left: 200 }) });
    await p.page.waitForSelector('#layer .dialog');
    const layer = await p.text('#layer');
    assert.ok(layer.includes("The QR code can't be shown"), layer);
    assert.ok(!layer.includes('Code expired'), layer);
    assert.equal(await p.count('#add-again'), 0);
    // 200 s at the start; a busy machine may take a few seconds to get here.
    assert.match(S.plain(await p.text('#add-timer')), /3:(20|1\d)/);
    await p.close();
  });

  await t.test('the countdown updates only add-timer, and at 0 fetches once a second', async () => {
    // The page's clock is a fake one, stopped once the page is drawn: each second is a step.
    const p = await S.open(h, { view: S.adding({ pairing_left: 3 }), fakeClock: true });
    await p.page.waitForSelector('#add-qr svg');
    await pauseClock(p);
    await p.page.evaluate(() => { window.__qr = document.getElementById('add-qr'); window.__box = document.querySelector('.dialog'); });
    const before = await p.text('#add-timer');
    await p.page.clock.runFor(1000);
    const same = await p.page.evaluate(() => window.__qr === document.getElementById('add-qr') && window.__box === document.querySelector('.dialog'));
    assert.ok(same, 'the dialog was rebuilt');
    assert.notEqual(await p.text('#add-timer'), before);
    // At 0 (here in at most three seconds), every second asks for the view once.
    await p.reply('get_view', S.adding({ pairing_left: 0 }));
    await p.page.clock.runFor(3000);
    assert.equal(S.plain(await p.text('#add-timer')), 'The code works for 0:00.');
    await p.clear();
    await p.page.clock.runFor(4000);
    assert.equal((await p.cmds('get_view')).length, 4);
    await p.close();
  });

  await t.test('the Help page checks once per visit, also when the check fails', async () => {
    const p = await S.open(h, { replies: { connection_check: { err: 'no check' } } });
    await p.go('help');
    await sleep(100);
    for (let i = 0; i < 3; i++) await p.emit('changed');
    await sleep(200);
    assert.equal((await p.cmds('connection_check')).length, 1);
    assert.equal(await p.count('.check-row'), 0);
    await p.page.click('#check-again');
    await sleep(100);
    assert.equal((await p.cmds('connection_check')).length, 2);
    await p.go('general');
    await p.go('help');
    await sleep(100);
    assert.equal((await p.cmds('connection_check')).length, 3);
    await p.close();
  });

  await t.test('typing in the report survives "changed" and a native navigate; × forgets it', async () => {
    const p = await S.open(h, {});
    await p.page.click('#report-open');
    await p.page.click('#report-kind-pairing_fails');
    await p.page.click('#report-note');
    await p.page.keyboard.type('it fails at the code');
    await p.page.keyboard.press('ArrowLeft');
    await p.page.keyboard.press('ArrowLeft');
    await p.page.evaluate(() => { window.__note = document.getElementById('report-note'); });
    await p.change(S.view({ name: 'Renamed PC' }));
    await p.emit('navigate', 'general');
    await p.emit('changed');
    await p.idle();
    const state = await p.page.evaluate(() => ({
      same: window.__note === document.getElementById('report-note'),
      focused: document.activeElement.id,
      value: document.getElementById('report-note').value,
      caret: document.getElementById('report-note').selectionStart,
      picked: document.getElementById('report-kind-pairing_fails').checked,
    }));
    assert.deepEqual(state, { same: true, focused: 'report-note', value: 'it fails at the code', caret: 18, picked: true });
    await p.page.click('#dialog-close');
    await p.page.click('#report-open');
    assert.equal(await p.page.evaluate(() => document.getElementById('report-note').value), '');
    await p.close();
  });

  await t.test('the report form: no kind, a blank e-mail, a refusal, a late answer', async () => {
    const p = await S.open(h, { replies: { send_report: { err: 'The report could not be sent.' } } });
    await p.page.click('#report-open');
    await p.page.click('#report-send');
    await p.idle();
    assert.equal(await p.text('#report-error'), 'Pick what went wrong.');
    assert.deepEqual(await p.cmds('send_report'), []);
    await p.page.click('#report-kind-other');
    await p.page.fill('#report-note', 'note');
    await p.page.fill('#report-email', '   ');
    await p.page.click('#report-send');
    await sleep(100);
    assert.deepEqual((await p.cmds('send_report')).map((c) => c.args), [{ kind: 'other', note: 'note' }]);
    assert.equal(await p.text('#report-error'), 'The report could not be sent.');
    assert.deepEqual(await p.page.evaluate(() => [document.getElementById('report-note').value, document.getElementById('report-email').value,
      document.getElementById('report-kind-other').checked]), ['note', '', true]); // e-mail fields drop outer blanks
    // A slow answer after the dialog was closed is dropped.
    await p.reply('send_report', { ok: 'MV-1', delay: 1500 });
    await p.page.fill('#report-email', ' me@example.org ');
    await p.page.click('#report-send');
    await p.idle();
    assert.equal(await p.text('#report-send'), 'Sending…');
    assert.deepEqual((await p.cmds('send_report')).pop().args, { kind: 'other', note: 'note', replyEmail: 'me@example.org' });
    await p.page.click('#dialog-close');
    await sleep(1700);
    assert.equal(await p.count('#layer .dialog'), 0);
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  await t.test('dialogs are modal: focus moves in, Tab stays, the window is inert, focus returns', async () => {
    const p = await S.open(h, {});
    await p.page.focus('#report-open');
    await p.page.keyboard.press('Enter');
    await p.page.waitForSelector('#layer .dialog');
    assert.ok(await p.page.evaluate(() => document.getElementById('layer').contains(document.activeElement)));
    assert.ok(await p.page.evaluate(() => document.getElementById('window').inert));
    for (let i = 0; i < 15; i++) {
      await p.page.keyboard.press(i % 4 === 3 ? 'Shift+Tab' : 'Tab');
      assert.ok(await p.page.evaluate(() => document.getElementById('layer').contains(document.activeElement)), 'Tab ' + i);
    }
    await p.page.keyboard.press('Escape');
    await p.idle();
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'report-open');
    assert.ok(!(await p.page.evaluate(() => document.getElementById('window').inert)));
    await p.close();
  });

  await t.test('a redraw keeps the focus and the typed PC name', async () => {
    const p = await S.open(h, {});
    await p.go('general');
    await p.page.focus('#telemetry');
    await p.change(S.view({ telemetry: false, name: 'Other' }));
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'telemetry');
    await p.page.fill('#pc-name', 'Study PC');
    await p.change(S.view({ name: 'Pushed name' }));
    assert.equal(await p.page.evaluate(() => document.getElementById('pc-name').value), 'Study PC');
    await p.page.keyboard.press('Escape');
    await p.idle();
    assert.deepEqual(await p.cmds('set_pc_name'), []);
    assert.equal(await p.page.evaluate(() => document.getElementById('pc-name').value), 'Pushed name');
    await p.page.fill('#pc-name', 'Study PC');
    await p.page.keyboard.press('Enter');
    await p.idle();
    assert.deepEqual((await p.cmds('set_pc_name')).map((c) => c.args), [{ name: 'Study PC' }]);
    await p.close();
  });

  await t.test('a failed refresh shows in the error line and later actions still work', async () => {
    const p = await S.open(h, {});
    await p.go('general');
    await p.reply('get_view', { err: 'the view failed' });
    await p.emit('changed');
    await p.idle();
    assert.equal(await p.text('#error'), 'the view failed');
    await p.reply('get_view', S.view({ autostart: true }));
    await p.page.click('#autostart');
    await p.idle();
    assert.deepEqual((await p.cmds('set_autostart')).map((c) => c.args), [{ on: false }]);
    assert.equal(await p.count('#error'), 0);
    assert.deepEqual((await p.problems()).filter((x) => /Unhandled|unhandled/.test(x)), []);
    await p.close();
  });

  await t.test('only fields, the report code and the addresses can be selected; fields keep their menu', async () => {
    const p = await S.open(h, { replies: { send_report: 'MV-7K2Q' } });
    await p.go('network');
    const sel = await p.page.evaluate(() => ({
      address: getComputedStyle(document.getElementById('network-address')).userSelect,
      title: getComputedStyle(document.querySelector('.page-title')).userSelect,
    }));
    assert.deepEqual(sel, { address: 'text', title: 'none' });
    const menus = await p.page.evaluate(() => {
      const fire = (el) => { const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true }); el.dispatchEvent(e); return e.defaultPrevented; };
      return { title: fire(document.querySelector('.page-title')) };
    });
    assert.deepEqual(menus, { title: true });
    await p.go('general');
    assert.equal(await p.page.evaluate(() => { const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true }); document.getElementById('pc-name').dispatchEvent(e); return e.defaultPrevented; }), false);
    await p.page.click('#report-open');
    await p.page.click('#report-kind-other');
    await p.page.click('#report-send');
    await p.page.waitForSelector('#report-code');
    assert.equal(await p.text('#report-code'), 'MV-7K2Q');
    assert.equal(await p.page.evaluate(() => getComputedStyle(document.getElementById('report-code')).userSelect), 'text');
    await p.close();
  });

  await t.test('the input list cuts text at character boundaries', async () => {
    const p = await S.open(h, {});
    await p.go('input');
    await p.idle();
    assert.deepEqual((await p.cmds('set_input_monitor')).map((c) => c.args), [{ enabled: true }]);
    const smile = '\u{1F600}';
    await p.emit('input', [['text', smile.repeat(30) + 'a']]);
    await p.idle();
    assert.equal(await p.text('.input-row.newest .input-text'), smile.repeat(29) + 'a');
    for (let i = 0; i < 13; i++) await p.emit('input', [['keyboard', 'K' + i]]);
    await p.idle();
    assert.equal(await p.count('.input-row'), 12);
    assert.equal(await p.text('.input-row.newest .input-text'), 'K12');
    await p.close();
  });

  await t.test('remove stops at the first refusal and shows it', async () => {
    const v = S.view({ bt_visible: true, bt_phones: [S.fx.btPhone({ id: 'B1', name: 'Galaxy Buds' })] });
    const p = await S.open(h, { view: v, replies: { bt_unpair: { err: 'Bluetooth refused' } } });
    await p.page.click('[data-key="more:B1"]');
    await p.page.click('#menu-B1 [data-key="menu:remove"]');
    await p.page.click('#remove-confirm');
    await sleep(100);
    assert.deepEqual((await p.calls()).filter((c) => c.cmd === 'bt_unpair' || c.cmd === 'forget').map((c) => [c.cmd, c.args]), [['bt_unpair', { id: 'B1' }]]);
    assert.equal(await p.text('#error'), 'Bluetooth refused');
    await p.close();
  });

  await t.test('a phone dialog closes when its phone goes', async () => {
    const p = await S.open(h, { view: S.view({ phones: [S.phone({ id: 'p1', name: 'Pixel 9' })] }) });
    await p.page.click('[data-key="more:p1"]');
    await p.page.click('#menu-p1 [data-key="menu:details"]');
    assert.equal(await p.count('#layer .dialog'), 1);
    await p.change(S.view({ phones: [] }));
    assert.equal(await p.count('#layer .dialog'), 0);
    assert.equal(await p.page.evaluate(async () => (await import('/js/app.js')).app.state().sheet), null);
    await p.close();
  });

  await t.test('phones page: edge cases and notices', async () => {
    const p = await S.open(h, { view: S.view({ phones: [] }) });
    assert.equal(await p.count('.add-first #add-phone'), 1);
    assert.equal(await p.count('.phone'), 0);
    await p.page.click('#add-phone');
    await p.idle();
    assert.deepEqual((await p.cmds('set_add_open')).map((c) => c.args), [{ open: true }]);

    // A Wi-Fi phone whose name a paired Bluetooth device has: chip "check", no row of its own.
    await p.change(S.view({ bt_visible: true, phones: [S.phone({ id: 'p1', name: 'Pixel 9', connected: true })], bt_phones: [S.fx.btPhone({ id: 'B1', name: 'Pixel 9' })] }));
    assert.equal(await p.count('.phone'), 1);
    await p.clear();
    await p.page.click('[data-key="way:p1:bt"]');
    await p.idle();
    assert.equal((await p.cmds('open_bluetooth_settings')).length, 1);
    await p.page.click('[data-key="more:p1"]');
    const entries = await p.page.$$eval('#menu-p1 [role="menuitem"]', (els) => els.map((e) => e.textContent));
    assert.deepEqual(entries, ['Disconnect', 'Details', 'Open Bluetooth settings', 'Remove Wi‑Fi pairing']);
    // A second click on "⋯" closes the menu; so does a click elsewhere.
    await p.page.click('[data-key="more:p1"]');
    assert.equal(await p.count('.menu'), 0);
    await p.page.click('[data-key="more:p1"]');
    await p.page.click('.page-title');
    assert.equal(await p.count('.menu'), 0);

    // No Bluetooth pairing reported: the chip and the button open the settings and the steps.
    await p.change(S.view({ phones: [S.phone({ id: 'p1', name: 'Pixel 9', bt_bonded: false })] }));
    await p.clear();
    await p.page.click('[data-key="recommend:p1"]');
    await p.idle();
    assert.equal((await p.cmds('open_bluetooth_settings')).length, 1);
    assert.equal(S.plain(await p.text('#dialog-title')), 'Add Bluetooth for Pixel 9');
    await p.page.keyboard.press('Escape');
    await p.idle();

    // A Bluetooth device alone: its first chip is Wi-Fi "none", which opens Add.
    await p.change(S.view({ bt_visible: true, bt_phones: [S.fx.btPhone({ id: 'B1', name: 'Galaxy Buds' })] }));
    await p.clear();
    await p.page.click('[data-key="way:B1:wifi"]');
    await p.idle();
    assert.deepEqual((await p.cmds('set_add_open')).map((c) => c.args), [{ open: true }]);

    // A newer phone without an update status: the ".local" body and the website.
    await p.reply('update_status', { err: 'none' });
    await p.page.evaluate(async () => (await import('/js/app.js')).app.refresh());
    await p.change(S.view({ notice: 'version_phone_newer' }));
    const bar = await p.text('[data-notice="version_phone_newer"]');
    assert.ok(bar.includes("This copy doesn't update itself"), bar);
    await p.page.click('[data-key="notice-fix"]');
    await p.idle();
    assert.deepEqual((await p.cmds('open_link')).pop().args, { id: 'website' });
    await p.page.click('[data-key="notice-dismiss"]');
    await p.idle();
    assert.equal((await p.cmds('dismiss_notice')).length, 1);
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  await t.test('the presets section draws inside the window and stops watching when left', async () => {
    const v = S.view({ preset_phones: ['p1'], phones: [S.phone({ id: 'p1', name: 'Pixel 9', connected: true })] });
    const p = await S.open(h, { view: v, replies: { preset_snapshot: null, watch_presets: null } });
    assert.equal(await p.page.getAttribute('[data-section="presets"]', 'data-preset-link'), 'ready');
    await p.go('presets');
    await p.page.waitForSelector('#presets-root'); // its scripts load on the first visit
    assert.equal(await p.count('#presets-root'), 1);
    assert.ok(await p.page.evaluate(() => document.body.classList.contains('preset-workspace')));
    const watched = (await p.cmds('watch_presets')).map((c) => c.args.phoneId);
    assert.equal(watched[0], 'p1');
    await p.go('general');
    await p.idle();
    assert.equal((await p.cmds('watch_presets')).pop().args.phoneId, null);
    assert.ok(!(await p.page.evaluate(() => document.body.classList.contains('preset-workspace'))));
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  await t.test('a "changed" that changes nothing leaves the phones page in place', async () => {
    const v = S.view({ phones: [S.phone({ id: 'p1', name: 'Pixel 9', connected: true }), S.phone({ id: 'p2', name: 'Galaxy S24' })] });
    const p = await S.open(h, { view: v });
    await p.page.evaluate(() => { window.__page = document.querySelector('.page'); });
    await p.change(JSON.parse(JSON.stringify(v)));
    assert.ok(await p.page.evaluate(() => window.__page === document.querySelector('.page')));
    await p.close();
  });

  await t.test('a redraw replaces only the rows that changed, in their order, and keeps the focus', async () => {
    const phones = (over) => ['p1', 'p2', 'p3'].map((id, i) => S.phone(Object.assign({ id, name: 'Phone ' + id, last_seen: S.SECS - 86400 * (i + 2) }, over[id] || {})));
    const p = await S.open(h, { view: S.view({ phones: phones({}) }) });
    const ids = () => p.page.evaluate(() => [...document.querySelectorAll('.phone-list > .phone-item')].map((e) => e.dataset.phone));
    await p.page.evaluate(() => { window.__rows = [...document.querySelectorAll('.phone-list > .phone-item')]; });
    const same = () => p.page.evaluate(() => [...document.querySelectorAll('.phone-list > .phone-item')].map((e) => window.__rows.includes(e)));
    await p.page.focus('[data-key="more:p3"]');
    // p2 is renamed: only its row is new, the focus stays on p3's menu button.
    await p.change(S.view({ phones: phones({ p2: { name: 'Renamed' } }) }));
    assert.deepEqual(await ids(), ['p1', 'p2', 'p3']);
    assert.deepEqual(await same(), [true, false, true]);
    assert.equal(await p.text('[data-phone="p2"] .phone-name'), 'Renamed');
    assert.equal(await p.page.evaluate(() => document.activeElement.getAttribute('data-key')), 'more:p3');
    // p3 connects and moves to the top; p1 goes.
    await p.change(S.view({ phones: phones({ p1: null, p2: { name: 'Renamed' }, p3: { connected: true } }).filter((x) => x.id !== 'p1') }));
    assert.deepEqual(await ids(), ['p3', 'p2']);
    assert.equal(await p.count('.phone.on[data-phone="p3"]'), 1);
    // A bar above the list: the page around the rows is new, the rows are whole and right.
    await p.change(S.view({ network_public: true, phones: phones({ p2: { name: 'Renamed' }, p3: { connected: true } }).filter((x) => x.id !== 'p1') }));
    assert.equal(await p.count('[data-bar="public"]'), 1);
    assert.deepEqual(await ids(), ['p3', 'p2']);
    assert.equal(await p.count('.phone-list .device-pic svg'), 2);
    // Its menu opens on the row that is drawn, and a click on an item answers that phone.
    await p.page.click('[data-key="more:p2"]');
    await p.idle();
    await p.page.click('#menu-p2 [data-key="menu:details"]');
    await p.idle();
    assert.equal((await p.page.evaluate(async () => (await import('/js/app.js')).app.state().sheet)).id, 'p2');
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  await t.test('the quiet poll: every 15 s, drawing only on change, and never under a menu', async () => {
    const p = await S.open(h, { view: S.view({ phones: [S.phone({ id: 'p1', name: 'Pixel 9' })] }), fakeClock: true });
    await pauseClock(p);
    await p.page.evaluate(() => { window.__row = document.querySelector('.phone'); });
    await p.clear();
    // Any 15 s holds exactly one poll.
    for (let i = 1; i <= 2; i++) {
      await p.page.clock.runFor(15000);
      assert.equal((await p.cmds('get_view')).length, i);
      assert.ok(await p.page.evaluate(() => window.__row === document.querySelector('.phone')), 'redrawn without a change');
    }
    await p.page.click('[data-key="more:p1"]');
    await p.clear();
    await p.page.clock.runFor(15000);
    assert.equal((await p.cmds('get_view')).length, 0);
    assert.equal(await p.count('.menu'), 1);
    await p.close();
  });

  await t.test('the automatic update checks switch sends its state and draws the answered one', async () => {
    const direct = (automatic) => S.fx.updates({ channel: 'direct', current: '1.4.0', automatic });
    const p = await S.open(h, { updates: direct(true) });
    await p.go('about');
    const state = () => p.page.evaluate(() => document.getElementById('update-checks').getAttribute('aria-checked'));
    assert.equal(await state(), 'true');
    await p.clear();
    await p.reply('update_status', direct(false));
    await p.page.click('#update-checks');
    await p.page.waitForFunction(() => document.getElementById('update-checks').getAttribute('aria-checked') === 'false');
    assert.deepEqual((await p.calls()).filter((c) => c.cmd !== 'shell:event.listen').map((c) => [c.cmd, c.args]),
      [['set_update_checks', { enabled: false }], ['update_status', {}]]);
    // And back on.
    await p.reply('update_status', direct(true));
    await p.page.click('#update-checks');
    await p.page.waitForFunction(() => document.getElementById('update-checks').getAttribute('aria-checked') === 'true');
    assert.deepEqual((await p.cmds('set_update_checks')).map((c) => c.args), [{ enabled: false }, { enabled: true }]);
    // A refusal shows its reason on the update card, and the switch keeps the status's state.
    await p.reply('set_update_checks', { err: 'The setting could not be saved.' });
    await p.page.click('#update-checks');
    await p.page.waitForFunction(() => /could not be saved/.test(document.querySelector('.update-row').textContent));
    assert.equal(await state(), 'true');
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });
});
