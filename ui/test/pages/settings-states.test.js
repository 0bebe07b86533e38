// The settings window in the states a user reaches outside the usual path: a first view that
// cannot be fetched, a PC name emptied or written in the other direction, the report dialog's
// choices in dark mode, a dismissed notice and the gamepad's path in a right-to-left sentence.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launch } = require('./harness.js');
const S = require('./settings-support.js');

const table = (lang) => JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'i18n', `${lang}.json`), 'utf8'));

// The colour of the pixel (x, y) of a PNG, read in a page of its own (the window's policy
// allows no data: image).
async function pixels(context, png, points) {
  const page = await context.newPage();
  try {
    return await page.evaluate(async ([data, at]) => {
      const img = new Image();
      img.src = `data:image/png;base64,${data}`;
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = img.width;
      canvas.height = img.height;
      const ctx = canvas.getContext('2d', { willReadFrequently: true });
      ctx.drawImage(img, 0, 0);
      return at.map(([x, y]) => Array.from(ctx.getImageData(Math.round(x * img.width), Math.round(y * img.height), 1, 1).data.slice(0, 3)));
    }, [png.toString('base64'), points]);
  } finally {
    await page.close();
  }
}
const distance = (a, b) => Math.max(...a.map((v, i) => Math.abs(v - b[i])));

// A window opened without waiting for a page (settings-support's open waits for one), with
// that module's readers.
async function openBare(h, options) {
  const p = await h.open('index.html', Object.assign({ viewport: S.VIEWPORT }, options));
  p.idle = () => p.page.evaluate(() => new Promise((r) => setTimeout(r, 30)));
  p.text = (css) => p.page.evaluate((c) => { const e = document.querySelector(c); return e ? e.textContent : null; }, css);
  p.count = (css) => p.page.evaluate((c) => document.querySelectorAll(c).length, css);
  p.cmds = async (name) => (await p.calls()).filter((c) => c.cmd === name);
  return p;
}

test('settings window states', async (t) => {
  const h = await launch();
  t.after(() => h.close());

  await t.test('a first view that cannot be fetched is said, with a way to try again', async () => {
    for (const lang of ['en', 'ar', 'ja']) {
      for (const scheme of ['light', 'dark']) {
        const p = await openBare(h, { view: S.view({}), lang, colorScheme: scheme,
          replies: { get_view: { err: 'The program is not ready.' } } });
        await p.page.waitForSelector('#view-retry', { timeout: 10000 });
        assert.equal(await p.page.evaluate(() => document.querySelector('#view-error').textContent), 'The program is not ready.');
        assert.equal(await p.page.evaluate(() => document.querySelector('.no-view .page-title').textContent), table(lang)['window.failed.title']);
        assert.equal(await p.page.evaluate(() => document.querySelector('#view-retry').textContent), table(lang)['window.failed.retry']);
        await p.shot(`settings-no-view-${lang}-${scheme}`);
        assert.deepEqual(await p.axe(), [], `${lang} ${scheme}`);

        // A try that fails again keeps the page and the focus on the button.
        await p.page.focus('#view-retry');
        await p.page.keyboard.press('Enter');
        await p.idle();
        await p.idle();
        assert.equal(await p.page.evaluate(() => document.activeElement && document.activeElement.id), 'view-retry');
        const asked = (await p.cmds('get_view')).length;
        assert.ok(asked >= 2, `get_view asked ${asked} times`);

        // Once the program answers, the window draws as usual, without the old failure.
        await p.reply('get_view', S.view({}));
        await p.page.keyboard.press('Enter');
        await p.page.waitForSelector('#content .page[data-page="phones"]');
        assert.equal(await p.count('#view-error, #error, .no-view'), 0);
        assert.ok(await p.count('#sidebar .nav') > 0);
        assert.deepEqual(await p.problems(), []);
        await p.close();
      }
    }
  });

  await t.test('a page without its texts still reads when the first view fails', async () => {
    const p = await openBare(h, { view: S.view({}),
      replies: { get_view: { err: 'The program is not ready.' }, get_strings: { err: 'no texts' } } });
    await p.page.waitForSelector('#view-retry', { timeout: 10000 });
    assert.equal(await p.text('#view-retry'), 'Try again');
    assert.equal(await p.text('.no-view .page-title'), "Mirevo's settings couldn't be loaded");
    await p.close();
  });

  // The name field takes the direction of the name: a Latin name in Arabic shows its start.
  await t.test('the PC name field in the direction of the name', async () => {
    const cases = [
      { lang: 'ar', name: 'Design-Workstation-Lenovo-ThinkPad-X1-Carbon-Gen11', dir: 'ltr' },
      { lang: 'en', name: 'حاسوب مكتب التصميم في الطابق الثاني من المبنى الرئيسي', dir: 'rtl' },
      { lang: 'ar', name: 'حاسوب المكتب', dir: 'rtl' },
      { lang: 'en', name: 'Studio', dir: 'ltr' },
      { lang: 'en', name: 'مكتب التصميم', dir: 'rtl' },
      { lang: 'ar', name: 'Studio', dir: 'ltr' },
    ];
    for (const c of cases) {
      const p = await S.open(h, { lang: c.lang, view: S.view({ name: c.name }) });
      await p.go('general');
      const at = await p.page.evaluate(() => {
        const field = document.getElementById('pc-name');
        field.focus();
        field.setSelectionRange(0, 0);
        return { ltr: field.matches(':dir(ltr)'), scroll: field.scrollLeft, width: field.scrollWidth > field.clientWidth };
      });
      assert.equal(at.ltr, c.dir === 'ltr', `${c.lang} "${c.name}"`);
      // The sidebar's name lines up with the line below it, on the page's side, whatever
      // its own direction; so does a short name in the field.
      const side = await p.page.evaluate(() => {
        const textBox = (el) => { const r = document.createRange(); r.selectNodeContents(el); return r.getBoundingClientRect(); };
        const name = textBox(document.querySelector('.pc-name'));
        const where = textBox(document.querySelector('.pc-where'));
        return { start: document.dir === 'rtl' ? where.right - name.right : name.left - where.left, align: getComputedStyle(document.getElementById('pc-name')).textAlign };
      });
      if (c.name.length < 40) assert.ok(Math.abs(side.start) <= 1, `${c.lang} "${c.name}": the sidebar's name starts ${side.start} px off the line below`);
      assert.equal(side.align, c.lang === 'ar' ? 'right' : 'left', `${c.lang} "${c.name}"`);
      if (c.name.length > 40) assert.ok(at.width, `${c.name} overflows its field`);
      if (c.lang === 'ar' && c.dir === 'ltr' && c.name.length > 40) await p.shot('settings-general-latin-name-ar', '.page[data-page="general"]');
      assert.deepEqual(await p.axe(), [], `${c.lang} "${c.name}"`);
      await p.close();
    }
  });

  // Emptying the name gives the computer's own name back: the field shows it, and says why,
  // whether the name changes (a chosen name) or stays (it was the computer's name already).
  await t.test('an emptied PC name comes back, and the page says why', async () => {
    const cases = [
      { before: 'desktop-mirevo', typed: '', after: 'desktop-mirevo' },
      { before: 'Studio', typed: '   ', after: 'desktop-mirevo' },
    ];
    for (const lang of ['en', 'ar', 'ja']) {
      for (const c of cases) {
        const p = await S.open(h, { lang, view: S.view({ name: c.before, system_name: 'desktop-mirevo' }), replies: { set_pc_name: c.after } });
        await p.go('general');
        await p.reply('get_view', S.view({ name: c.after, system_name: 'desktop-mirevo', lang }));
        await p.page.fill('#pc-name', c.typed);
        await p.page.keyboard.press('Tab');
        await p.idle();
        await p.idle();
        assert.deepEqual((await p.cmds('set_pc_name')).map((x) => x.args), [{ name: c.typed }]);
        assert.equal(await p.page.evaluate(() => document.getElementById('pc-name').value), c.after, `${lang} ${c.before}`);
        assert.equal(await p.text('#pc-name-note'), table(lang)['general.name.empty']);
        assert.equal(await p.page.evaluate(() => document.getElementById('pc-name').getAttribute('aria-describedby')), 'pc-name-note');
        // Focus went where Tab sent it, and was not taken back by the redraw.
        assert.equal(await p.page.evaluate(() => document.activeElement && document.activeElement.id), 'app-language');
        assert.deepEqual(await p.axe(), []);
        if (c.before === 'Studio') await p.shot(`settings-general-name-emptied-${lang}`);

        // A name typed next clears the note; so does another section.
        await p.reply('set_pc_name', 'Office');
        await p.reply('get_view', S.view({ name: 'Office', system_name: 'desktop-mirevo', lang }));
        await p.page.fill('#pc-name', 'Office');
        await p.page.keyboard.press('Enter');
        await p.idle();
        await p.idle();
        assert.equal(await p.count('#pc-name-note'), 0);
        assert.deepEqual(await p.problems(), []);
        await p.close();
      }
    }
  });

  // A refused rename says the program's reason, and the field shows the name that stayed.
  await t.test('a refused rename of an emptied name', async () => {
    const p = await S.open(h, { view: S.view({ name: 'Studio' }), replies: { set_pc_name: { err: 'Permission denied (os error 13)' } } });
    await p.go('general');
    await p.page.fill('#pc-name', '');
    await p.page.keyboard.press('Enter');
    await p.idle();
    await p.idle();
    assert.equal(await p.text('#error'), 'Permission denied (os error 13)');
    assert.equal(await p.count('#pc-name-note'), 0);
    assert.equal(await p.page.evaluate(() => document.getElementById('pc-name').value), 'Studio');
    await p.close();
  });

  // An unselected radio button is an empty ring, in both schemes; the selected one is filled.
  await t.test('the report dialog\'s choices in light and dark', async () => {
    for (const scheme of ['light', 'dark']) {
      const p = await S.open(h, { colorScheme: scheme });
      await p.page.click('#report-open');
      await p.page.waitForSelector('#report-kind-other');
      await p.page.click('#report-kind-other');
      await p.idle();
      const context = p.page.context();
      const off = await p.page.locator('#report-kind-not_found').screenshot();
      const on = await p.page.locator('#report-kind-other').screenshot();
      // The centre against the square's corner, which is the dialog behind the ring.
      const [offCentre, offCorner] = await pixels(context, off, [[0.5, 0.5], [0, 0]]);
      const [onCentre, onCorner] = await pixels(context, on, [[0.5, 0.5], [0, 0]]);
      assert.ok(distance(offCentre, offCorner) <= 6, `${scheme}: an unselected choice is filled with ${offCentre} on ${offCorner}`);
      assert.ok(distance(onCentre, onCorner) >= 60, `${scheme}: the selected choice's dot ${onCentre} on ${onCorner}`);
      await p.shot(`dialog-report-picked-en-${scheme}`, '#layer .dialog');
      assert.deepEqual(await p.axe(), []);
      await p.close();
    }
  });

  // Dismissing a notice takes away the button that had the focus: the focus goes to what
  // followed the notice on the page.
  await t.test('a dismissed notice leaves the focus on the page', async () => {
    for (const kind of ['pairing_closed', 'input_blocked', 'version_phone_older']) {
      const phones = [];
      const p = await S.open(h, { view: S.view({ notice: kind, blocked_app: 'Task Manager', phones }) });
      await p.page.waitForSelector('[data-key="notice-dismiss"]');
      await p.reply('get_view', S.view({ notice: null, phones }));
      await p.page.focus('[data-key="notice-dismiss"]');
      await p.page.keyboard.press('Enter');
      await p.idle();
      await p.idle();
      assert.equal(await p.count('[data-notice]'), 0, kind);
      assert.equal((await p.cmds('dismiss_notice')).length, 1);
      const focused = await p.page.evaluate(() => {
        const a = document.activeElement;
        return { inPage: !!a && a !== document.body && document.getElementById('content').contains(a), id: a && a.id };
      });
      assert.ok(focused.inPage, `${kind}: the focus is on ${focused.id || 'the body'}`);
      assert.equal(focused.id, 'add-phone', kind);
      assert.deepEqual(await p.axe(), [], kind);
      assert.deepEqual(await p.problems(), []);
      await p.close();
    }
  });

  // A button whose action runs shows as unavailable and keeps the focus, during and after.
  await t.test('Check again and the update button keep the focus while they run', async () => {
    const cases = [
      { section: 'help', button: '#check-again', cmd: 'connection_check', ready: '.check-row',
        options: { replies: { connection_check: { ok: S.CHECK, delay: 400 } } } },
      { section: 'about', button: '#update-action', cmd: 'install_update', ready: '#update-action',
        options: { updates: S.fx.updates({ channel: 'direct', current: '1.4.0', available: '1.5.0' }), replies: { install_update: { ok: null, delay: 400 } } } },
    ];
    for (const c of cases) {
      const p = await S.open(h, c.options);
      await p.go(c.section);
      await p.page.waitForSelector(c.ready);
      await p.idle();
      const before = (await p.cmds(c.cmd)).length;
      await p.page.focus(c.button);
      await p.page.keyboard.press('Enter');
      await p.idle();
      const during = await p.page.evaluate((b) => ({ id: document.activeElement.id, busy: document.querySelector(b).getAttribute('aria-disabled') }), c.button);
      assert.deepEqual(during, { id: c.button.slice(1), busy: 'true' }, `${c.section} while it runs`);
      await p.page.keyboard.press('Enter'); // ignored while it runs
      await p.page.waitForFunction((b) => !document.querySelector(b).hasAttribute('aria-disabled'), c.button);
      assert.equal((await p.cmds(c.cmd)).length, before + 1, c.section);
      assert.equal(await p.page.evaluate(() => document.activeElement.id), c.button.slice(1), `${c.section} after it ran`);
      assert.deepEqual(await p.axe(), [], c.section);
      assert.deepEqual(await p.problems(), []);
      await p.close();
    }
  });

  // In a right-to-left sentence the path is isolated and never ends the sentence: a full stop
  // after it is drawn against its slash, where it reads as "./dev/uinput".
  await t.test('the gamepad\'s path in Arabic', async () => {
    for (const uinput of ['denied', 'missing']) {
      for (const section of ['gamepad', 'phones']) {
        const view = S.view({ platform: 'linux', lang: 'ar', gamepad: { driver: false, installable: false, installing: false, uinput },
          pad_dropped: false, phones: [S.phone({ id: 'p1', name: 'Pixel 9', connected: true, last_seen: S.SECS, bt_bonded: false })], connected: 'Pixel 9' });
        const p = await S.open(h, { lang: 'ar', view });
        await p.go(section);
        const drawn = await p.page.evaluate(() => {
          const out = [];
          const walker = document.createTreeWalker(document.getElementById('content'), NodeFilter.SHOW_TEXT);
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            const text = node.textContent;
            const at = text.indexOf('/dev/uinput');
            if (at < 0 || node.parentElement.closest('pre')) continue;
            const box = (i) => { const r = document.createRange(); r.setStart(node, i); r.setEnd(node, i + 1); return r.getBoundingClientRect(); };
            const slash = box(at);
            // The visible character drawn just left of the path's slash, on its line.
            let left = null;
            for (let i = 0; i < text.length; i++) {
              if (i >= at && i < at + 11) continue;
              if (/[\s\u2066-\u2069]/.test(text[i])) continue;
              const b = box(i);
              if (b.width === 0 || Math.abs(b.top - slash.top) > 2) continue;
              if (b.right <= slash.left + 1 && (!left || b.right > left.right)) left = { c: text[i], right: b.right };
            }
            out.push({ text, left: left && slash.left - left.right < 6 ? left.c : null, isolated: text[at - 1] === '\u2066' });
          }
          return out;
        });
        assert.ok(drawn.length > 0, `${uinput} ${section}: the path is on the page`);
        for (const d of drawn) {
          assert.ok(d.isolated, `not isolated: ${d.text}`);
          assert.ok(!['.', '\u060c', ':'].includes(d.left), `"${d.left}" drawn against the path in: ${d.text}`);
        }
        await p.shot(`linux-${section}-${uinput}-ar`);
        assert.deepEqual(await p.axe(), [], `${uinput} ${section}`);
        assert.deepEqual(await p.problems(), []);
        await p.close();
      }
    }
  });
});
