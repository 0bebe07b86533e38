// The flyout in chromium with the fake bridge: what it draws for each kind of view, in light,
// dark and Arabic, what its buttons ask of the native side, and how it copes with slow,
// failing and out-of-order replies.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { launch } = require('./harness.js');
const { view, phone, btPhone, updates, accent, cases } = require('../fixtures/fixtures.js');

const NOW = Date.now();

function drawn(p, since) {
  return p.page.waitForFunction((t) => Number(document.getElementById('flyout').dataset.drawn || 0) > t, since || 0);
}
const fits = async (p) => (await p.calls()).filter((c) => c.cmd === 'flyout_fit').map((c) => c.args);
const texts = (p, selector) => p.page.$$eval(selector, (els) => els.map((e) => e.textContent));

test('flyout', async (t) => {
  const h = await launch();
  t.after(() => h.close());
  console.log(`# screenshots: ${h.shots}`);

  async function open(c, options) {
    const p = await h.open('flyout.html', Object.assign({ view: JSON.parse(JSON.stringify(c.view)), updates: c.updates, viewport: { width: 330, height: 720 } }, options));
    await drawn(p);
    return p;
  }

  // The window is never taller than 640 px: with many phones (or bars) the list scrolls and
  // the foot (Add phone, Settings) stays in the window.
  await t.test('twelve phones: the list scrolls inside the window and the foot shows', async () => {
    const many = view({ phones: Array.from({ length: 12 }, (_, i) => phone({ id: `p${i}`, name: `Phone ${i + 1}`, connected: i === 0 }, NOW)) });
    for (const bars of [false, true]) {
      const v = JSON.parse(JSON.stringify(many));
      if (bars) { v.network_public = true; v.notice = 'input_blocked'; }
      const p = await open({ view: v, updates: updates({ available: bars ? '9.9.9' : null }) }, { viewport: { width: 330, height: 640 } });
      const last = (await fits(p)).pop();
      assert.ok(last.height <= 640, `${bars}: asks for ${last.height} px`);
      const at = await p.page.evaluate(() => {
        const box = (s) => document.querySelector(s).getBoundingClientRect().toJSON();
        const list = document.querySelector('.fly-phones');
        return { add: box('#fly-add'), settings: box('.fly-settings'), scrolls: list.scrollHeight > list.clientHeight, list: box('.fly-phones'),
          overflow: getComputedStyle(list).overflowY };
      });
      for (const name of ['add', 'settings']) assert.ok(at[name].bottom <= 640 && at[name].top >= 0, `${bars}: ${name} at ${JSON.stringify(at[name])}`);
      assert.ok(at.scrolls && at.overflow === 'auto', `${bars}: the list scrolls`);
      await p.page.hover('.fly-phones');
      await p.page.mouse.wheel(0, 2000);
      await p.page.waitForFunction(() => document.querySelector('.fly-phones').scrollTop > 0);
      if (bars) await p.shot('flyout-twelve-phones-bars', 'body');
      assert.deepEqual(await p.problems(), []);
      await p.close();
    }
  });

  await t.test('every case in light, dark and Arabic: no errors, no violations, accessible', async () => {
    const variants = [['light', 'en'], ['dark', 'en'], ['light', 'ar'], ['dark', 'ar']];
    // The pages of one case run side by side: each waits mostly on the browser.
    for (const [name, c] of Object.entries(cases(NOW))) {
      await Promise.all(variants.map(async ([scheme, lang]) => {
        const p = await open(c, { colorScheme: scheme, lang });
        await p.shot(`flyout-${name}-${scheme}-${lang}`, '#flyout');
        assert.deepEqual(await p.problems(), [], `${name} ${scheme} ${lang}`);
        assert.deepEqual(await p.axe(), [], `${name} ${scheme} ${lang}`);
        const last = (await fits(p)).pop();
        const box = await p.page.$eval('#flyout', (e) => e.getBoundingClientRect().toJSON());
        assert.deepEqual(last, { height: Math.ceil(box.height), width: 330 }, `${name} fits its content`);
        await p.close();
      }));
    }
  });

  await t.test('Japanese and Korean, drawn with real glyphs', async () => {
    for (const [lang, script] of [['ja', /[\u3040-\u30ff\u4e00-\u9fff]/u], ['ko', /[\uac00-\ud7af]/u]]) {
      const p = await open(cases(NOW).update, { lang });
      await p.shot(`flyout-update-light-${lang}`, '#flyout');
      assert.deepEqual(await p.problems(), []);
      // Each character of the language drawn alone in the flyout's font: a font without it
      // draws the same empty box for all of them, the box of a character that no font has.
      const drawn = await p.page.evaluate((source) => {
        const pattern = new RegExp(source, 'u');
        const root = document.getElementById('flyout');
        const chars = [...new Set([...root.textContent].filter((c) => pattern.test(c)))].slice(0, 12);
        const holder = [...root.querySelectorAll('*')].find((e) => [...e.childNodes].some((n) => n.nodeType === 3 && pattern.test(n.textContent)));
        const style = getComputedStyle(holder);
        const canvas = document.createElement('canvas');
        canvas.width = canvas.height = 48;
        const ctx = canvas.getContext('2d', { willReadFrequently: true });
        const picture = (c) => {
          ctx.clearRect(0, 0, 48, 48);
          ctx.font = `32px ${style.fontFamily}`;
          ctx.fillText(c, 4, 36);
          return Array.from(ctx.getImageData(0, 0, 48, 48).data.filter((_, i) => i % 4 === 3)).join(',');
        };
        const missing = picture('\u{10fffd}');
        const pictures = chars.map(picture);
        return { chars: chars.length, distinct: new Set(pictures).size, boxes: pictures.filter((x) => x === missing).length };
      }, script.source);
      assert.ok(drawn.chars >= 5, `${lang}: ${drawn.chars} characters of the language in the flyout`);
      assert.equal(drawn.boxes, 0, `${lang}: characters drawn as the missing-glyph box`);
      assert.equal(drawn.distinct, drawn.chars, `${lang}: characters drawn alike`);
      await p.close();
    }
  });

  await t.test('no phones: the head, the empty line and the foot, fitted to that', async () => {
    const p = await open(cases(NOW).empty);
    const classes = await p.page.$$eval('#flyout > *', (els) => els.map((e) => e.className));
    assert.deepEqual(classes, ['fly-head', 'fly-empty', 'fly-foot']);
    assert.deepEqual(await texts(p, '.fly-head > *'), ['Mirevo', 'Phones see this PC as DESKTOP-MIREVO']);
    assert.deepEqual(await texts(p, '.fly-empty'), ['No phones yet']);
    const [fit] = await fits(p);
    assert.ok(fit.height > 80 && fit.height < 220, `height ${fit.height}`);
    await p.close();
  });

  await t.test('hostile and long names are text, cut within the width', async () => {
    const c = cases(NOW).eight;
    const p = await open(c);
    assert.equal(await p.page.evaluate(() => window.__mvHacked), undefined);
    assert.equal(await p.page.$$eval('#flyout img, #flyout script', (e) => e.length), 0);
    const names = await texts(p, '.fly-phone-name');
    for (const ph of c.view.phones) assert.ok(names.includes(ph.name), ph.name.slice(0, 20));
    const long = await p.page.$eval('[data-phone="p2"] .fly-phone-name', (e) => ({
      cut: e.scrollWidth > e.clientWidth, right: e.getBoundingClientRect().right, overflow: getComputedStyle(e).textOverflow,
    }));
    assert.deepEqual([long.cut, long.overflow], [true, 'ellipsis']);
    assert.ok(long.right <= 330, `ends at ${long.right}`);
    assert.equal(await p.page.$eval('#flyout', (e) => e.scrollWidth), 330);
    assert.deepEqual(await texts(p, '[data-phone="p6"] .fly-phone-status'), ['Not used yet']);
    await p.close();
  });

  await t.test('rows: connected rows are not buttons; Disconnect only over Wi-Fi', async () => {
    const v = view({ phones: [phone({ id: 'w', name: 'Wifi phone', connected: true, last_seen: Math.floor(NOW / 1000) }), phone({ id: 'off', name: 'Idle' }, NOW)],
      bt_phones: [btPhone({ id: 'B', name: 'Only BT', connected: true, input: true })] });
    const p = await open({ view: v, updates: updates({}) });
    const rows = await p.page.$$eval('[data-phone]', (els) => els.map((e) => [e.dataset.phone, e.tagName, e.className, !!e.querySelector('.fly-disconnect')]));
    assert.deepEqual(rows, [['w', 'DIV', 'fly-phone on', true], ['B', 'DIV', 'fly-phone on', false], ['off', 'BUTTON', 'fly-phone', false]]);
    await p.clear();
    await p.page.click('[data-phone="w"] .fly-disconnect');
    await p.page.click('[data-phone="off"]');
    await p.page.click('#fly-add');
    await p.page.click('.fly-settings');
    await p.page.keyboard.press('Escape');
    const asked = (await p.calls()).filter((c) => c.cmd !== 'flyout_fit');
    assert.deepEqual(asked, [
      { cmd: 'disconnect_phone', args: { id: 'w' } },
      { cmd: 'open_main', args: { target: 'phones' } },
      { cmd: 'open_main', args: { target: 'add' } },
      { cmd: 'open_main', args: { target: 'phones' } },
      { cmd: 'hide_flyout', args: {} },
    ]);
    assert.equal(await p.page.$eval('.fly-settings', (e) => e.getAttribute('aria-label')), 'Settings');
    await p.close();
  });

  await t.test('bars: refusal notice, public network, update', async () => {
    const all = cases(NOW);
    const bar = async (c, target) => {
      const p = await open(c);
      const shown = await texts(p, '.fly-update .fly-bar-text');
      await p.clear();
      if (target) await p.page.click('.fly-update button');
      const asked = (await p.calls()).filter((x) => x.cmd === 'open_main').map((x) => x.args.target);
      const problem = await p.page.$$eval('.fly-update.fly-problem', (e) => e.length);
      await p.close();
      return [shown, asked, problem];
    };
    assert.deepEqual(await bar(all.blocked), [["Mirevo can't control Task Manager"], [], 1]);
    assert.deepEqual(await bar(all.blockedUnknown), [["Mirevo can't control the window in front"], [], 1]);
    assert.deepEqual(await bar(all.public, true), [["Your phone can't reach this PC"], ['network'], 0]);
    assert.deepEqual(await bar(all.update, true), [['Mirevo 0.2.0 is available'], ['about'], 0]);
    assert.deepEqual(await bar(all.connected), [[], [], 0]);
  });

  await t.test('update_status failing: no update bar, the rest draws', async () => {
    const p = await open(cases(NOW).update, { updates: null });
    assert.deepEqual(await texts(p, '.fly-update'), []);
    assert.deepEqual(await texts(p, '.fly-phone-name'), ['Pixel 9']);
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  await t.test('draws from the view at once; the update joins when its status answers', async () => {
    const c = cases(NOW).update;
    const p = await h.open('flyout.html', { view: c.view, replies: { update_status: { ok: c.updates, delay: 5000 } } });
    await drawn(p);
    assert.deepEqual(await texts(p, '.fly-update'), [], 'drawn before the status came');
    await p.page.waitForSelector('.fly-update', { timeout: 15000 });
    assert.deepEqual(await texts(p, '.fly-update .fly-bar-text'), ['Mirevo 0.2.0 is available']);
    const [first, second] = await fits(p);
    assert.ok(second.height > first.height, 'refitted with the update bar');
    await p.close();
  });

  await t.test('a check that ends while the flyout shows brings its release in', async () => {
    const p = await open(cases(NOW).empty);
    assert.deepEqual(await texts(p, '.fly-update'), []);
    await p.reply('update_status', updates({ available: '0.2.0' }));
    await p.emit('update-changed');
    await p.page.waitForSelector('.fly-update', { timeout: 15000 });
    assert.deepEqual(await texts(p, '.fly-update .fly-bar-text'), ['Mirevo 0.2.0 is available']);
    await p.close();
  });

  await t.test('replies out of order never overwrite a newer draw', async () => {
    const old = view({ name: 'OLD' });
    const fresh = view({ name: 'NEW', phones: [phone({ id: 'n' }, NOW)] });
    const p = await h.open('flyout.html', { replies: { get_view: { queue: [{ ok: old, delay: 700 }, { ok: fresh, delay: 0 }] } } });
    await p.page.waitForFunction(() => window.__mvFake.listening('changed') === 1);
    await p.emit('changed');
    await p.page.waitForTimeout(1200);
    assert.deepEqual(await texts(p, '.fly-name'), ['Phones see this PC as NEW']);
    const last = (await fits(p)).pop();
    assert.ok(last.height > 150, 'the last fit is the newer content');
    await p.close();
  });

  await t.test('"flyout-shown" and "changed" draw afresh', async () => {
    const p = await open(cases(NOW).empty);
    await p.reply('get_view', view({ name: 'RENAMED' }));
    const before = Number(await p.page.$eval('#flyout', (e) => e.dataset.drawn));
    await p.emit('flyout-shown');
    await p.page.waitForFunction(() => document.querySelector('.fly-name').textContent.includes('RENAMED'));
    await p.reply('get_view', view({ name: 'AGAIN' }));
    await p.emit('changed');
    await p.page.waitForFunction(() => document.querySelector('.fly-name').textContent.includes('AGAIN'));
    assert.ok(Number(await p.page.$eval('#flyout', (e) => e.dataset.drawn)) >= before);
    await p.close();
  });

  await t.test('colours follow the scheme and the system accent', async () => {
    const rowColour = async (extra, scheme) => {
      const v = view(Object.assign({ phones: [phone({ id: 'w', connected: true, last_seen: Math.floor(NOW / 1000) })] }, extra));
      const p = await open({ view: v, updates: updates({}) }, { colorScheme: scheme });
      const colours = await p.page.evaluate(() => [
        getComputedStyle(document.querySelector('.fly-phone.on')).backgroundColor,
        getComputedStyle(document.body).backgroundColor,
        document.body.className,
      ]);
      await p.close();
      return colours;
    };
    assert.deepEqual(await rowColour({}, 'light'), ['rgb(0, 95, 184)', 'rgb(249, 249, 249)', 'flyout win']);
    assert.deepEqual(await rowColour({}, 'dark'), ['rgb(96, 205, 255)', 'rgb(44, 44, 44)', 'flyout win']);
    assert.deepEqual((await rowColour({ accent }, 'light'))[0], 'rgb(0, 103, 192)');
    assert.deepEqual((await rowColour({ accent }, 'dark'))[0], 'rgb(76, 194, 255)');
  });

  await t.test('Arabic mirrors the layout', async () => {
    const p = await open(cases(NOW).connected, { lang: 'ar' });
    const layout = await p.page.evaluate(() => ({
      dir: document.documentElement.dir,
      lang: document.documentElement.lang,
      settings: document.querySelector('.fly-settings').getBoundingClientRect().left,
      add: document.getElementById('fly-add').getBoundingClientRect().left,
      disconnect: document.querySelector('.fly-disconnect').getBoundingClientRect().left,
    }));
    assert.deepEqual([layout.dir, layout.lang], ['rtl', 'ar']);
    assert.ok(layout.settings < layout.add, 'settings at the start (left) in Arabic');
    assert.ok(layout.disconnect < 100, 'Disconnect at the end (left)');
    // A Latin name keeps its own direction, so a long one is cut at its end, and it still
    // sits on the page's right side.
    const name = await p.page.evaluate(() => {
      const n = document.querySelector('.fly-phone-name');
      const box = n.getBoundingClientRect();
      const text = document.createRange();
      text.selectNodeContents(n);
      return { dir: getComputedStyle(n).direction, right: box.right, textRight: text.getBoundingClientRect().right };
    });
    assert.equal(name.dir, 'ltr');
    assert.ok(Math.abs(name.right - name.textRight) < 2, `right-aligned: ${JSON.stringify(name)}`);
    await p.close();
  });

  await t.test('reduced motion: no transitions', async () => {
    for (const [motion, expected] of [['no-preference', '0.1s'], ['reduce', '0s']]) {
      const p = await open(cases(NOW).eight, { reducedMotion: motion });
      const duration = await p.page.$eval('button.fly-phone', (e) => getComputedStyle(e).transitionDuration);
      assert.equal(duration, expected, motion);
      await p.close();
    }
  });
});
