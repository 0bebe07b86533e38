// The settings window as a user sees it: every section and dialog in English, Arabic and
// Japanese, light and dark (screenshots), every language without a raw key or an unfilled
// placeholder, hostile phone names shown literally, and axe-core without serious or critical
// violations.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launch } = require('./harness.js');
const S = require('./settings-support.js');

const KEYS = new Set(Object.keys(JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'i18n', 'en.json'), 'utf8'))));
const LANGS = ['en', 'es', 'pt', 'tr', 'ru', 'ar', 'ja', 'ko'];
const HOSTILE = ['<img src=x onerror=window.__mvHacked=1>', '{device}', '$& $1 $`', 'N'.repeat(300)];

// A view with a bit of everything: phones in every state, a lone Bluetooth device, a notice,
// advice and the gamepad nudge.
function busyView(names) {
  const n = names || ['Pixel 9', 'Galaxy S24', 'iPhone of Sam', 'Tab S9'];
  return S.view({
    notice: 'pairing_closed',
    gamepad: { driver: false, installable: true, installing: false },
    phones: [
      S.phone({ id: 'p1', name: n[0], model: 'Pixel 9', connected: true, last_seen: S.SECS, bt_bonded: false }),
      S.phone({ id: 'p2', name: n[1], model: 'SM-S921B', last_seen: S.SECS - 7200, bt_name: 'Galaxy S24', bt_bonded: true, bt_here: false }),
      S.phone({ id: 'p3', name: n[2], model: 'iPhone16,1', last_seen: S.SECS - 86400 * 3 }),
      S.phone({ id: 'p4', name: n[3], model: 'SM-X710', last_seen: 0 }),
    ],
    bt_visible: true,
    bt_phones: [S.fx.btPhone({ id: 'B1', name: 'Galaxy Buds', le: 'B1', connected: false, input: false }),
      S.fx.btPhone({ id: 'B2', name: 'Galaxy S24', le: 'B2' })],
  });
}

// Everything a user can read or hear: text, accessible labels, tips, placeholders, titles.
async function readable(page) {
  return page.evaluate(() => {
    const out = [document.body.innerText];
    document.querySelectorAll('[aria-label], [data-tip], [placeholder], [title]').forEach((e) => {
      ['aria-label', 'data-tip', 'placeholder', 'title'].forEach((a) => { if (e.hasAttribute(a)) out.push(e.getAttribute(a)); });
    });
    document.querySelectorAll('option').forEach((o) => out.push(o.textContent));
    return out.join('\n');
  });
}

function faults(text) {
  const found = [];
  const placeholder = text.match(/\{\w+\}/g);
  if (placeholder) found.push('placeholder ' + placeholder.join(' '));
  for (const token of text.match(/[a-z_]+(?:\.[a-z0-9_]+)+/g) || []) if (KEYS.has(token)) found.push('key ' + token);
  return found;
}

// The dialogs, each opened the way a user meets it.
const DIALOGS = {
  sas: { view: () => S.view({ sas: { request: 7, name: 'Pixel 9', model: 'Pixel 9', code: '123 456' } }) },
  'add-code': { view: () => S.adding() },
  'add-expired': { view: () => S.adding({ pairing: false, pairing_left: 0, qr_svg: null }) },
  'add-no-code': { view: () => S.adding({ qr_svg: null }) },
  'add-blocked': { view: () => S.adding({ network_public: true, pairing: false, qr_svg: null }) },
  'add-listener': { view: () => S.adding({ listening: false, pairing: false, qr_svg: null }) },
  'add-offline': { view: () => S.adding({ addresses: [], pairing: false, qr_svg: null }) },
  report: { act: async (p) => { await p.page.click('#report-open'); } },
  'report-sent': {
    replies: { send_report: 'MV-7K2Q' },
    act: async (p) => { await p.page.click('#report-open'); await p.page.click('#report-kind-other'); await p.page.click('#report-send'); await p.page.waitForSelector('#report-code'); },
  },
  details: { act: async (p) => { await p.page.click('[data-key="more:p2"]'); await p.page.click('#menu-p2 [data-key="menu:details"]'); } },
  remove: { act: async (p) => { await p.page.click('[data-key="more:p1"]'); await p.page.click('#menu-p1 [data-key="menu:remove"]'); } },
  'bt-details': { act: async (p) => { await p.page.click('[data-key="more:B1"]'); await p.page.click('#menu-B1 [data-key="menu:details"]'); } },
  'add-bt': { act: async (p) => { await p.page.click('[data-key="recommend:p1"]'); } },
};

test('settings window look', async (t) => {
  const h = await launch();
  t.after(() => h.close());
  console.log('screenshots in', h.shots);

  for (const lang of ['en', 'ar', 'ja']) {
    for (const scheme of ['light', 'dark']) {
      await t.test(`sections ${lang} ${scheme}`, async () => {
        const p = await S.open(h, { view: busyView(), lang, colorScheme: scheme, updates: S.fx.updates({ channel: 'direct', current: '1.4.0', available: '1.5.0' }) });
        assert.equal(await p.page.evaluate(() => document.documentElement.dir), lang === 'ar' ? 'rtl' : 'ltr');
        for (const section of S.SECTIONS.filter((s) => s !== 'presets')) {
          await p.go(section);
          await p.page.waitForSelector(`.page[data-page="${section}"]`);
          if (section === 'help') await p.page.waitForSelector('.check-row');
          await p.shot(`settings-${section}-${lang}-${scheme}`);
          assert.deepEqual(await p.axe(), [], `${section} ${scheme}`);
        }
        assert.deepEqual(await p.problems(), []);
        await p.close();
      });
      await t.test(`dialogs ${lang} ${scheme}`, async () => {
        for (const [name, d] of Object.entries(DIALOGS)) {
          const p = await S.open(h, { view: d.view ? d.view() : busyView(), lang, colorScheme: scheme, replies: d.replies });
          if (d.act) await d.act(p);
          await p.page.waitForSelector('#layer .dialog');
          await p.idle();
          await p.shot(`dialog-${name}-${lang}-${scheme}`);
          assert.deepEqual(await p.axe(), [], `${name} ${scheme}`);
          assert.deepEqual(await p.problems(), [], name);
          await p.close();
        }
      });
    }
  }

  // At the window's smallest (760 × 540), in a short, a long and a right-to-left language:
  // the Add dialog on a public network and the report dialog are whole, their bars take the
  // dialog's width, and the note field keeps its height (the body scrolls instead).
  await t.test('the Add and report dialogs at the window\'s smallest', async () => {
    for (const lang of ['en', 'ru', 'ar']) {
      for (const name of ['add-blocked', 'report']) {
        const d = DIALOGS[name];
        const p = await S.open(h, { view: d.view ? d.view() : busyView(), lang, viewport: { width: 760, height: 540 } });
        if (d.act) await d.act(p);
        await p.page.waitForSelector('#layer .dialog');
        await p.idle();
        const at = await p.page.evaluate(() => {
          const box = (e) => e.getBoundingClientRect();
          const dialog = document.querySelector('#layer .dialog');
          const body = dialog.querySelector('.dialog-body');
          const d = box(dialog);
          const out = { inside: d.left >= 0 && d.top >= 0 && d.right <= innerWidth && d.bottom <= innerHeight, narrow: [], squashed: [] };
          body.querySelectorAll('.bar').forEach((b) => { if (box(b).width < box(body).width * 0.8) out.narrow.push(Math.round(box(b).width)); });
          body.querySelectorAll('.bar-text').forEach((b) => { if (box(b).width < 200) out.narrow.push('text ' + Math.round(box(b).width)); });
          body.querySelectorAll(':scope > *').forEach((c) => { if (c.scrollHeight > c.clientHeight + 1 && getComputedStyle(c).overflowY === 'visible') out.squashed.push(c.className); });
          const note = document.getElementById('report-note');
          if (note) out.note = Math.round(box(note).height);
          return out;
        });
        await p.shot(`dialog-${name}-${lang}-small`);
        assert.equal(at.inside, true, `${lang} ${name}: inside the window`);
        assert.deepEqual(at.narrow, [], `${lang} ${name}: bars as wide as the dialog`);
        assert.deepEqual(at.squashed, [], `${lang} ${name}: nothing squashed`);
        if (name === 'report') assert.ok(at.note >= 60, `${lang}: the note is ${at.note} px tall`);
        await p.close();
      }
    }
  });

  await t.test('no raw key and no unfilled placeholder, in every language', async () => {
    for (const lang of LANGS) {
      const p = await S.open(h, { view: busyView(), lang, replies: { send_report: 'MV-7K2Q' }, updates: S.fx.updates({ channel: 'direct', current: '1.4.0', available: '1.5.0' }) });
      for (const section of S.SECTIONS.filter((s) => s !== 'presets')) {
        await p.go(section);
        if (section === 'help') await p.page.waitForSelector('.check-row');
        assert.deepEqual(faults(await readable(p.page)), [], `${lang} ${section}`);
      }
      await p.go('phones');
      // Every dialog in the same page: the view's own, then those the user opens.
      for (const [name, d] of Object.entries(DIALOGS)) {
        await p.change(d.view ? d.view() : busyView());
        if (d.act) await d.act(p);
        await p.page.waitForSelector('#layer .dialog');
        assert.deepEqual(faults(await readable(p.page)), [], `${lang} ${name}`);
        if (!d.view) { await p.page.click('#dialog-close'); await p.idle(); }
      }
      await p.close();
    }
  });

  await t.test('hostile phone names show literally everywhere and nothing runs', async () => {
    for (const name of HOSTILE) {
      const v = busyView([name, name, name, name]);
      v.sas = null;
      const p = await S.open(h, { view: v });
      const names = (await p.page.$$eval('.phone-name', (els) => els.map((e) => e.textContent))).map(S.plain);
      assert.deepEqual(names.slice(0, 4).sort(), [name, name, name, name]);
      // in the row menu's label, the details dialog's title and the remove dialog's question
      const more = S.plain(await p.page.getAttribute('[data-key="more:p1"]', 'aria-label'));
      assert.ok(more.includes(name), more);
      await p.page.click('[data-key="more:p2"]');
      await p.page.click('#menu-p2 [data-key="menu:details"]');
      assert.equal(S.plain(await p.text('#dialog-title')), name);
      await p.page.keyboard.press('Escape');
      await p.page.click('[data-key="more:p1"]');
      await p.page.click('#menu-p1 [data-key="menu:remove"]');
      assert.equal(S.plain(await p.text('#dialog-title')), `Remove ${name}?`);
      await p.page.keyboard.press('Escape');
      await p.change(Object.assign(S.view({}), { sas: { request: 3, name, model: name, code: '123 456' } }));
      assert.equal(S.plain(await p.text('#dialog-title')), `${name} wants to control this PC`);
      assert.equal(await p.page.evaluate(() => window.__mvHacked || document.querySelectorAll('img[src="x"], script:not([src])').length), 0);
      assert.deepEqual(await p.problems(), []);
      await p.close();
    }
  });
});
