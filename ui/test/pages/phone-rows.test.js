// The phone rows and their dialogs as a keyboard and screen-reader user meets them: where the
// focus goes after a menu's action and a dialog's close, the menu's keys, the chips' state in
// words, names that run the other way, the report form's states and the Remove question.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launch } = require('./harness.js');
const S = require('./settings-support.js');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ARABIC = 'هاتف أحمد الجديد';
const BAD_MAIL = 'Enter a valid email address or leave the field empty.';

function three(extra) {
  return S.view(Object.assign({
    phones: ['p1', 'p2', 'p3'].map((id, i) => S.phone({ id, name: 'Phone ' + id, connected: id === 'p1', last_seen: S.SECS - 86400 * (i + 2) })),
  }, extra || {}));
}
function without(v, id) { return Object.assign({}, v, { phones: v.phones.filter((x) => x.id !== id) }); }

// What has the focus: its id, else its data-key, else its tag.
function focused(p) {
  return p.page.evaluate(() => {
    const a = document.activeElement;
    return a ? a.id || a.getAttribute('data-key') || a.tagName.toLowerCase() : null;
  });
}

async function openMenu(p, id) {
  await p.page.click(`[data-key="more:${id}"]`);
  await p.idle();
}

test('phone rows and dialogs', async (t) => {
  const h = await launch();
  t.after(() => h.close());

  await t.test('the row menu: arrow keys, Home, End, Tab, and one Tab stop', async () => {
    const p = await S.open(h, { view: three() });
    await p.page.focus('[data-key="more:p1"]');
    await p.page.keyboard.press('Enter');
    await p.idle();
    // p1 is connected over Wi-Fi: Disconnect, Details, Remove.
    assert.equal(await focused(p), 'menu:disconnect');
    const steps = [['ArrowDown', 'menu:details'], ['ArrowDown', 'menu:remove'], ['ArrowDown', 'menu:disconnect'],
      ['ArrowUp', 'menu:remove'], ['Home', 'menu:disconnect'], ['End', 'menu:remove']];
    for (const [key, want] of steps) {
      await p.page.keyboard.press(key);
      assert.equal(await focused(p), want, key);
    }
    assert.deepEqual(await p.page.$$eval('#menu-p1 [role="menuitem"]', (els) => els.map((e) => e.tabIndex)), [-1, -1, -1]);
    await p.page.keyboard.press('Tab');
    await p.idle();
    assert.equal(await p.count('#menu-p1'), 0);
    assert.equal(await focused(p), 'more:p1');
    // Arrow keys on "⋯" open the menu at its first or last entry.
    await p.page.keyboard.press('ArrowUp');
    await p.idle();
    assert.equal(await focused(p), 'menu:remove');
    await p.page.keyboard.press('Escape');
    await p.idle();
    assert.equal(await focused(p), 'more:p1');
    await p.page.keyboard.press('ArrowDown');
    await p.idle();
    assert.equal(await focused(p), 'menu:disconnect');
    assert.deepEqual(await p.axe(), []);
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  await t.test('after a menu action and a dialog\'s close the focus is on the row, or its neighbour', async () => {
    const cases = [
      { name: 'Disconnect', id: 'p1', item: 'menu:disconnect', then: async () => {}, want: 'more:p1' },
      { name: 'Details, closed with ×', id: 'p2', item: 'menu:details', then: (p) => p.page.click('#dialog-close'), want: 'more:p2' },
      { name: 'Details, closed with Escape', id: 'p2', item: 'menu:details', then: (p) => p.page.keyboard.press('Escape'), want: 'more:p2' },
      { name: 'Remove, cancelled', id: 'p3', item: 'menu:remove', then: (p) => p.page.click('#remove-cancel'), want: 'more:p3' },
      // The removed row's neighbour: the next one, else the one before.
      { name: 'Remove p2, done', id: 'p2', item: 'menu:remove', then: async (p) => { await p.page.click('#remove-confirm'); await p.idle(); await p.change(without(three(), 'p2')); }, want: 'more:p3' },
      { name: 'Remove p3, done', id: 'p3', item: 'menu:remove', then: async (p) => { await p.page.click('#remove-confirm'); await p.idle(); await p.change(without(three(), 'p3')); }, want: 'more:p2' },
      // Forgotten elsewhere while its dialog is open.
      { name: 'Details of a phone that goes', id: 'p1', item: 'menu:details', then: (p) => p.change(without(three(), 'p1')), want: 'more:p2' },
      { name: 'the last phone removed', id: 'p1', item: 'menu:remove', view: S.view({ phones: [S.phone({ id: 'p1', name: 'Pixel 9' })] }),
        then: async (p) => { await p.page.click('#remove-confirm'); await p.idle(); await p.change(S.view({ phones: [] })); }, want: 'add-phone' },
    ];
    for (const c of cases) {
      const p = await S.open(h, { view: c.view || three() });
      await p.page.focus(`[data-key="more:${c.id}"]`);
      await p.page.keyboard.press('Enter');
      await p.idle();
      await p.page.click(`#menu-${c.id} [data-key="${c.item}"]`);
      await p.idle();
      await c.then(p);
      await p.idle();
      await p.idle();
      assert.equal(await p.count('#layer .dialog'), 0, c.name);
      assert.equal(await focused(p), c.want, c.name);
      assert.deepEqual(await p.problems(), [], c.name);
      await p.close();
    }
  });

  await t.test('a chip that is no button still tells its state in words', async () => {
    const v = S.view({ phones: [S.phone({ id: 'p1', name: 'Pixel 9', connected: true, last_seen: S.SECS })] });
    const p = await S.open(h, { view: v });
    const chip = await p.page.evaluate(() => {
      const c = document.querySelector('span.way[data-way="wifi"]');
      const hidden = c.querySelector('.sr-only');
      const r = hidden.getBoundingClientRect();
      return { text: c.textContent, tip: c.getAttribute('data-tip'), hidden: r.width <= 1 && r.height <= 1 };
    });
    assert.equal(chip.tip, 'Connected over Wi‑Fi');
    assert.equal(S.plain(chip.text), 'Wi‑Fi: Connected over Wi‑Fi');
    assert.ok(chip.hidden, 'the words are for screen readers; the chip looks the same');
    assert.deepEqual(await p.axe(), []);
    await p.close();
  });

  // Where the text of `css` starts and ends against its box, and whether it meets "×".
  const geometry = (p, css) => p.page.evaluate((c) => {
    const e = document.querySelector(c);
    const range = document.createRange();
    range.selectNodeContents(e);
    const text = range.getBoundingClientRect();
    const box = e.getBoundingClientRect();
    const close = e.closest('.dialog') && e.closest('.dialog').querySelector('.dialog-close');
    const x = close ? close.getBoundingClientRect() : null;
    const dialog = e.closest('.dialog') ? e.closest('.dialog').getBoundingClientRect() : null;
    return {
      left: Math.round(text.left - box.left), right: Math.round(box.right - text.right),
      meetsClose: !!x && text.left < x.right && text.right > x.left && text.top < x.bottom && text.bottom > x.top,
      offCentre: dialog ? Math.round((text.left + text.right) / 2 - (dialog.left + dialog.right) / 2) : null,
    };
  }, css);

  await t.test('names that run the other way line up with the page\'s side', async () => {
    const cases = [
      { lang: 'en', name: ARABIC, model: 'SM-S918B', side: 'left' },
      { lang: 'ar', name: 'Pixel 9 of Sam', model: 'Pixel 9', side: 'right' },
      { lang: 'ar', name: 'Pixel 9 Pro XL of Samantha Example', model: 'Pixel 9', side: 'right' },
    ];
    for (const c of cases) {
      const v = S.view({ phones: [S.phone({ id: 'p1', name: c.name, model: c.model })] });
      const p = await S.open(h, { view: v, lang: c.lang });
      const row = await geometry(p, '[data-phone="p1"] .phone-name');
      assert.ok(row[c.side] <= 1, `${c.lang} ${c.name}: the row's name on the ${c.side}: ${JSON.stringify(row)}`);
      await openMenu(p, 'p1');
      await p.page.click('#menu-p1 [data-key="menu:details"]');
      await p.idle();
      const title = await geometry(p, '#dialog-title');
      assert.ok(title[c.side] <= 1, `${c.lang} ${c.name}: the title on the ${c.side}: ${JSON.stringify(title)}`);
      assert.equal(title.meetsClose, false, `${c.lang} ${c.name}: the title keeps clear of ×`);
      // Every value of the facts, the model too, on the same side.
      const values = await p.page.$$eval('.facts dd', (dds, side) => dds.map((dd) => {
        const range = document.createRange();
        range.selectNodeContents(dd);
        const t = range.getBoundingClientRect();
        const b = dd.getBoundingClientRect();
        return Math.round(side === 'left' ? t.left - b.left : b.right - t.right);
      }), c.side);
      assert.ok(values.every((x) => x <= 1), `${c.lang}: the facts' values from the ${c.side}: ${values}`);
      await p.close();
      // The flyout's row too.
      const f = await h.open('flyout.html', { view: v, lang: c.lang, viewport: { width: 330, height: 480 } });
      await f.page.waitForSelector('.fly-phone-name');
      const fly = await geometry(f, '.fly-phone-name');
      assert.ok(fly[c.side] <= 1, `${c.lang} ${c.name}: the flyout's name on the ${c.side}: ${JSON.stringify(fly)}`);
      await f.close();
    }
  });

  await t.test('the Add dialog: its title centred, and no "scan this code" without a code', async () => {
    for (const lang of ['en', 'ar', 'ja']) {
      const p = await S.open(h, { view: S.adding(), lang });
      await p.page.waitForSelector('#add-qr');
      const title = await geometry(p, '#dialog-title');
      assert.ok(Math.abs(title.offCentre) <= 1, `${lang}: the title is ${title.offCentre} px off the centre`);
      await p.change(S.adding({ qr_svg: null }));
      await p.page.waitForSelector('.qr-missing');
      const table = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'i18n', `${lang}.json`), 'utf8'));
      const body = await p.text('#layer .dialog-body');
      assert.ok(!body.includes(table['add.body']), `${lang}: no code, so nothing to scan`);
      assert.ok(body.includes(table['add.no_code']), lang);
      assert.equal(await p.count('#add-qr[role="img"]'), 0, `${lang}: text, not a picture`);
      assert.deepEqual(await p.axe(), [], lang);
      await p.close();
    }
  });

  await t.test('a build that sends no reports says so first and cannot send', async () => {
    const p = await S.open(h, { view: S.view({ reports: false }) });
    await p.page.click('#report-open');
    await p.page.waitForSelector('#layer .dialog');
    assert.equal(await p.text('#report-off'), 'This build does not send reports.');
    assert.equal(await p.page.getAttribute('#layer .dialog', 'aria-describedby'), 'report-off');
    assert.ok(await p.page.isDisabled('#report-send'));
    assert.ok(await p.page.isDisabled('#report-note'));
    assert.deepEqual(await p.axe(), []);
    await p.page.evaluate(() => document.getElementById('report-send').click());
    await p.idle();
    assert.deepEqual(await p.cmds('send_report'), []);
    // A build that sends them shows the form as always.
    await p.change(S.view({ reports: true }));
    assert.equal(await p.count('#report-off'), 0);
    assert.ok(!(await p.page.isDisabled('#report-send')));
    await p.close();
  });

  await t.test('the e-mail error goes once the e-mail that was sent is changed or emptied', async () => {
    const cases = [
      { name: 'emptied', then: '', gone: true },
      { name: 'changed', then: 'me@example.org', gone: true },
      { name: 'the same again', then: 'a@x.', gone: false },
    ];
    for (const c of cases) {
      const p = await S.open(h, { replies: { send_report: { err: BAD_MAIL } } });
      await p.page.click('#report-open');
      await p.page.click('#report-kind-other');
      await p.page.fill('#report-email', 'a@x.');
      await p.page.click('#report-send');
      await p.page.waitForSelector('#report-error');
      await p.page.fill('#report-email', c.then);
      await p.idle();
      assert.equal(await p.count('#report-error'), c.gone ? 0 : 1, c.name);
      await p.emit('changed');
      await p.idle();
      assert.equal(await p.count('#report-error'), c.gone ? 0 : 1, `${c.name}, after a redraw`);
      // Typing goes on where it was (the field was not drawn again), and makes another e-mail.
      await p.page.keyboard.type('z');
      assert.equal(await p.page.inputValue('#report-email'), c.then + 'z', c.name);
      assert.equal(await p.count('#report-error'), 0, `${c.name}, then typed on`);
      await p.close();
    }
    // An error of a send without an e-mail, or "pick a kind", stays while the e-mail is typed.
    const p = await S.open(h, { replies: { send_report: { err: 'No connection to send the report. Check the internet and try again.' } } });
    await p.page.click('#report-open');
    await p.page.click('#report-send');
    await p.page.fill('#report-email', 'me@example.org');
    assert.equal(await p.text('#report-error'), 'Pick what went wrong.');
    await p.page.fill('#report-email', '');
    await p.page.click('#report-kind-other');
    await p.page.click('#report-send');
    await sleep(100);
    await p.page.fill('#report-email', 'me@example.org');
    assert.equal(await p.count('#report-error'), 1);
    await p.close();
  });

  await t.test('an e-mail address reads left to right on the page\'s side, also in Arabic', async () => {
    for (const [lang, side] of [['en', 'start'], ['ar', 'right']]) {
      const p = await S.open(h, { lang });
      await p.page.click('#report-open');
      await p.page.fill('#report-email', 'a@x.');
      const at = await p.page.evaluate(() => {
        const e = document.getElementById('report-email');
        const s = getComputedStyle(e);
        return { direction: s.direction, align: s.textAlign };
      });
      assert.deepEqual(at, { direction: 'ltr', align: side }, lang);
      await p.close();
    }
  });

  await t.test('the paired date is in Mirevo\'s language, not the system\'s', async () => {
    // The browser's own locale is en-US throughout.
    const cases = [['en', /^[A-Z][a-z]+ \d{1,2}, \d{4}$/], ['ja', /\d{4}年\d{1,2}月\d{1,2}日/], ['ru', /[а-я]+ \d{4}/], ['es', /^\d{1,2} de [a-z]+ de \d{4}$/]];
    for (const [lang, pattern] of cases) {
      const p = await S.open(h, { view: S.view({ phones: [S.phone({ id: 'p1', paired_at: 1_780_000_000 })] }), lang });
      await openMenu(p, 'p1');
      await p.page.click('#menu-p1 [data-key="menu:details"]');
      await p.idle();
      const paired = await p.page.$$eval('.facts dd', (dds) => dds.map((d) => d.textContent));
      assert.ok(paired.some((x) => pattern.test(x)), `${lang}: ${paired.join(' | ')}`);
      await p.close();
    }
  });

  await t.test('Remove asks in the destructive style, with Cancel', async () => {
    for (const way of ['all', 'wifi']) {
      const v = way === 'wifi'
        ? S.view({ bt_visible: true, phones: [S.phone({ id: 'p1', name: 'Pixel 9', connected: true })], bt_phones: [S.fx.btPhone({ id: 'B1', name: 'Pixel 9' })] })
        : S.view({ phones: [S.phone({ id: 'p1', name: 'Pixel 9' })] });
      const p = await S.open(h, { view: v });
      await openMenu(p, 'p1');
      await p.page.click('#menu-p1 [data-key="menu:remove"]');
      await p.idle();
      const look = await p.page.evaluate(() => {
        const confirm = document.getElementById('remove-confirm');
        return { confirm: confirm.className,
          foot: [...document.querySelectorAll('#layer .dialog-foot .btn')].map((b) => b.id) };
      });
      assert.match(look.confirm, /\bdanger\b/, way);
      assert.doesNotMatch(look.confirm, /\baccent\b/, way);
      assert.deepEqual(look.foot, ['remove-cancel', 'remove-confirm'], way);
      assert.equal(await p.text('#remove-cancel'), 'Cancel');
      assert.deepEqual(await p.axe(), [], way);
      await p.page.click('#remove-cancel');
      await p.idle();
      assert.equal(await p.count('#layer .dialog'), 0);
      assert.deepEqual((await p.calls()).filter((c) => c.cmd === 'forget' || c.cmd === 'bt_unpair'), [], way);
      await p.close();
    }
  });

  await t.test('a flyout drawn again keeps the focus on the same button', async () => {
    const fly = (name) => S.view({ phones: [S.phone({ id: 'p1', name, connected: true, last_seen: S.SECS }), S.phone({ id: 'p2', name: 'Tab S9' })] });
    const f = await h.open('flyout.html', { view: fly('Pixel 9'), viewport: { width: 330, height: 480 } });
    await f.page.waitForSelector('.fly-foot');
    const drawn = () => f.page.evaluate(() => Number(document.getElementById('flyout').dataset.drawn || 0));
    let n = 0;
    for (const target of ['button[data-phone="p2"]', '[data-phone="p1"] .fly-disconnect', '.fly-settings', '#fly-add']) {
      await f.page.focus(target);
      const before = await drawn();
      await f.reply('get_view', fly('Pixel 9 #' + (++n)));
      await f.emit('changed');
      await f.page.waitForFunction((t) => Number(document.getElementById('flyout').dataset.drawn || 0) > t, before);
      assert.match(await f.page.evaluate(() => document.querySelector('.fly-phone-name').textContent), /#/, 'drawn again');
      assert.ok(await f.page.evaluate((c) => document.activeElement === document.querySelector(c), target), target);
    }
    assert.deepEqual(await f.problems(), []);
    await f.close();
  });

  // Screenshots of the states above, and of the flyout and every phone and report dialog in
  // Japanese; each whole inside the window and without serious or critical axe findings.
  const busy = () => S.view({
    bt_visible: true,
    phones: [
      S.phone({ id: 'p1', name: 'Pixel 9', model: 'Pixel 9', connected: true, last_seen: S.SECS, bt_bonded: false }),
      S.phone({ id: 'p2', name: ARABIC, model: 'SM-S921B', last_seen: S.SECS - 7200 }),
    ],
    bt_phones: [S.fx.btPhone({ id: 'B1', name: 'Galaxy Buds', le: 'B1' })],
  });
  const menu = (id, item) => async (p) => { await openMenu(p, id); await p.page.click(`#menu-${id} [data-key="${item}"]`); };
  const SHOTS = {
    menu: { act: async (p) => { await p.page.focus('[data-key="more:p1"]'); await p.page.keyboard.press('Enter'); await p.page.keyboard.press('ArrowDown'); }, menu: true },
    details: { act: menu('p1', 'menu:details') },
    'details-other-way': { act: menu('p2', 'menu:details') },
    remove: { act: menu('p1', 'menu:remove') },
    'bt-details': { act: menu('B1', 'menu:details') },
    'add-bt': { act: async (p) => { await p.page.click('[data-key="recommend:p1"]'); } },
    'add-code': { view: () => S.adding() },
    'add-no-code': { view: () => S.adding({ qr_svg: null }) },
    report: { act: async (p) => { await p.page.click('#report-open'); } },
    'report-off': { view: () => Object.assign(busy(), { reports: false }), act: async (p) => { await p.page.click('#report-open'); } },
    'report-mail': {
      replies: { send_report: { err: BAD_MAIL } },
      act: async (p) => { await p.page.click('#report-open'); await p.page.click('#report-kind-other'); await p.page.fill('#report-email', 'a@x.'); await p.page.click('#report-send'); await p.page.waitForSelector('#report-error'); },
    },
  };
  for (const [lang, scheme] of [['ja', 'light'], ['ja', 'dark'], ['en', 'light'], ['en', 'dark'], ['ar', 'light'], ['ar', 'dark']]) {
    await t.test(`screenshots ${lang} ${scheme}`, async () => {
      for (const [name, d] of Object.entries(SHOTS)) {
        const p = await S.open(h, { view: d.view ? d.view() : busy(), lang, colorScheme: scheme, replies: d.replies });
        if (d.act) await d.act(p);
        await p.page.waitForSelector(d.menu ? '.menu' : '#layer .dialog');
        await p.idle();
        const inside = await p.page.evaluate((sel) => {
          const r = document.querySelector(sel).getBoundingClientRect();
          return r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
        }, d.menu ? '.menu' : '#layer .dialog');
        assert.ok(inside, `${lang} ${scheme} ${name}: inside the window`);
        await p.shot(`rows-${name}-${lang}-${scheme}`);
        assert.deepEqual(await p.axe(), [], `${lang} ${scheme} ${name}`);
        assert.deepEqual(await p.problems(), [], `${lang} ${scheme} ${name}`);
        await p.close();
      }
      const f = await h.open('flyout.html', { view: busy(), lang, colorScheme: scheme, viewport: { width: 330, height: 480 } });
      await f.page.waitForSelector('.fly-foot');
      await f.shot(`rows-flyout-${lang}-${scheme}`, 'body');
      assert.deepEqual(await f.axe(), [], `${lang} ${scheme} flyout`);
      await f.close();
    });
  }
});
