'use strict';
// The preset editor's look by mode: the header and tool colours, the stage's dot grid, the
// edit caption on a device without hover, the blocked zone's label, the menus' check marks,
// our outline icons where the phone sends none, and tips that cover no other control.
const test = require('node:test');
const assert = require('node:assert/strict');
const { launch } = require('./harness.js');
const fixtures = require('../fixtures/fixtures.js');
const { fixture, PHONE, editorView, openEditor, until, tiles, startEditing, settled, inMode } = require('./presets-support.js');

const OTHER = 'p-galaxy';
const style = (p, css, props, pseudo) => p.page.evaluate(([c, list, ps]) => {
  const el = document.querySelector(c);
  if (!el) return null;
  const s = getComputedStyle(el, ps || null);
  return Object.fromEntries(list.map((k) => [k, s.getPropertyValue(k)]));
}, [css, props, pseudo]);

async function selectTrackpad(p) {
  await p.page.click('.preset-tile[data-widget="w-trackpad"] .preset-tile-label');
  await until(p, async () => (await p.page.locator('#preset-control-delete').count()) > 0, 'the trackpad\'s tools');
  await settled(p);
}

test('the preset editor\'s look', async (t) => {
  const h = await launch();
  t.after(() => h.close());

  const WHITE = 'rgb(255, 255, 255)';
  const INK = 'rgb(23, 25, 26)';
  const YELLOW = 'rgb(232, 255, 61)';
  const header = ['background-color', 'color', 'border-bottom-left-radius'];
  const button = ['background-color', 'color'];
  const modes = [
    { mode: 'preview', header: { light: [YELLOW, INK, '12px'], dark: [YELLOW, INK, '12px'] },
      tools: { '#preset-tool-edit': ['rgb(30, 31, 33)', 'rgb(245, 246, 247)'] } },
    { mode: 'editing', header: { light: ['rgb(10, 48, 201)', WHITE, '0px'], dark: ['rgb(10, 48, 201)', WHITE, '0px'] },
      tools: { '#preset-tool-save': ['rgb(19, 119, 69)', WHITE], '#preset-tool-undo': ['rgba(255, 255, 255, 0.12)', WHITE],
        '#preset-control-delete': ['rgb(172, 41, 41)', WHITE], '.preset-tool.active': [YELLOW, INK] } },
    // The sidebar's colour and the ink of the skin.
    { mode: 'offline', header: { light: ['rgb(243, 243, 243)', 'rgb(26, 26, 26)', '0px'], dark: ['rgb(32, 32, 32)', WHITE, '0px'] },
      tools: {} },
  ];
  for (const m of modes) {
    for (const colorScheme of ['light', 'dark']) {
      await t.test(`${m.mode}, ${colorScheme}: the header and the tools take the mode's colours, and axe finds nothing serious`, async () => {
        const p = await inMode(h, m.mode, { colorScheme });
        if (m.mode === 'editing') await selectTrackpad(p);
        const got = await style(p, '.preset-header', header);
        assert.deepEqual(header.map((k) => got[k]), m.header[colorScheme], 'the header');
        for (const [css, want] of Object.entries(m.tools)) {
          const s = await style(p, css, button);
          assert.ok(s, `${css} is drawn`);
          assert.deepEqual(button.map((k) => s[k]), want, css);
        }
        if (m.mode === 'editing') {
          // Redo has nothing to redo in the fixture.
          assert.equal((await style(p, '#preset-tool-redo', ['opacity'])).opacity, '0.47');
        }
        assert.deepEqual(await p.axe(), [], `${m.mode} ${colorScheme}`);
        assert.deepEqual(await p.problems(), []);
        await p.close();
      });
    }
  }

  await t.test('the header eases to its mode\'s colour, unless the user prefers reduced motion', async () => {
    for (const [reducedMotion, want] of [['no-preference', '0.15s'], ['reduce', '0s']]) {
      const p = await openEditor(h, { replies: {} });
      await p.page.emulateMedia({ reducedMotion });
      await until(p, async () => (await tiles(p)) > 0, 'the tiles');
      assert.equal((await style(p, '.preset-header', ['transition-duration']))['transition-duration'].split(',')[0], want, reducedMotion);
      await p.close();
    }
  });

  await t.test('the stage has its own colour and a dot where the cells meet; the document\'s background wins', async () => {
    const plain = (name) => { const s = fixture(name); s.document.canvas_background = null; return s; };
    const cases = [
      { colorScheme: 'light', snapshot: plain('editing'), stage: 'rgb(244, 245, 247)', dot: 'rgba(16, 17, 20, 0.2)' },
      { colorScheme: 'dark', snapshot: plain('editing-dark'), stage: 'rgb(10, 10, 11)', dot: 'rgba(255, 255, 255, 0.17)' },
      // #eceef2, the phone's background in the fixture.
      { colorScheme: 'light', snapshot: fixture('editing'), stage: 'rgb(236, 238, 242)', dot: 'rgba(16, 17, 20, 0.2)' },
    ];
    for (const c of cases) {
      const p = await openEditor(h, { colorScheme: c.colorScheme, snapshot: c.snapshot });
      await until(p, async () => (await tiles(p)) > 0, 'the tiles');
      const what = `${c.colorScheme}, background ${c.snapshot.document.canvas_background}`;
      assert.equal((await style(p, '#preset-stage', ['background-color']))['background-color'], c.stage, what);
      const cell = await p.page.evaluate(() => getComputedStyle(document.getElementById('preset-stage')).getPropertyValue('--cell'));
      const dots = await style(p, '#preset-canvas', ['background-image', 'background-size', 'z-index'], '::after');
      assert.match(dots['background-image'], /^radial-gradient\(/, what);
      assert.ok(dots['background-image'].includes(c.dot), `${what}: ${dots['background-image']}`);
      const size = dots['background-size'].split(' ').map(parseFloat);
      assert.ok(size.length === 2 && size.every((v) => Math.abs(v - parseFloat(cell)) < 0.01), `${what}: ${dots['background-size']} for cells of ${cell}`);
      await p.close();
    }
  });

  await t.test('the edit caption shows on hover, and always on a device without hover', async () => {
    const p = await inMode(h, 'preview', {});
    const caption = ['opacity', 'background-color', 'color', 'font-size', 'font-weight'];
    const hidden = await style(p, '.preset-preview-caption', caption);
    assert.equal(hidden.opacity, '0', 'a pointer that hovers sees it only over the canvas');
    await p.page.hover('#preset-preview-edit');
    await settled(p);
    assert.equal((await style(p, '.preset-preview-caption', ['opacity'])).opacity, '1');
    await p.page.mouse.move(1, 1);
    const cdp = await p.page.context().newCDPSession(p.page);
    await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 1 });
    assert.equal(await p.page.evaluate(() => matchMedia('(hover: none)').matches), true, 'the device has no hover');
    await settled(p);
    assert.deepEqual(await style(p, '.preset-preview-caption', caption), { opacity: '1', 'background-color': YELLOW, color: INK, 'font-size': '13px', 'font-weight': '700' });
    assert.equal((await style(p, '#preset-preview-edit', ['background-color']))['background-color'], 'rgba(23, 25, 26, 0.2)', 'the canvas darkened');
    await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: false });
    await cdp.detach();
    await p.close();
  });

  await t.test('a blocked zone is hatched at 135° and says in words that it is the phone\'s toolbar', async () => {
    for (const lang of ['en', 'ja']) {
      const p = await inMode(h, 'editing', { lang });
      const zone = p.page.locator('.preset-blocked');
      assert.equal(await zone.count(), 1);
      assert.match((await style(p, '.preset-blocked', ['background-image']))['background-image'], /^repeating-linear-gradient\(135deg/);
      const label = zone.locator('.preset-blocked-label');
      const want = (await p.page.evaluate(async () => (await import('/js/app.js')).app.api.t('presets.phone_toolbar')));
      assert.equal(await label.innerText(), want, lang);
      assert.equal(await label.isVisible(), true);
      // 11 px, smaller where the words would not fit the zone.
      const size = parseFloat((await style(p, '.preset-blocked-label', ['font-size']))['font-size']);
      if (lang === 'en') assert.equal(size, 11);
      else assert.ok(size >= 8 && size <= 11, `${lang}: ${size}px`);
      // Whole: over its zone, and inside the canvas, which clips, where it is wider than the zone.
      const [z, l, c] = [await zone.boundingBox(), await label.boundingBox(), await p.page.locator('#preset-canvas').boundingBox()];
      const inside = (a, b) => a.x >= b.x - 0.5 && a.y >= b.y - 0.5 && a.x + a.width <= b.x + b.width + 0.5 && a.y + a.height <= b.y + b.height + 0.5;
      assert.ok(inside(l, c), `${lang}: the label ${JSON.stringify(l)} inside the canvas ${JSON.stringify(c)}`);
      assert.ok(l.x < z.x + z.width && z.x < l.x + l.width && l.y < z.y + z.height && z.y < l.y + l.height, `${lang}: the label over its zone`);
      assert.equal(await label.evaluate((e) => e.scrollWidth <= e.clientWidth + 1), true, `${lang}: nothing of it cut`);
      await p.close();
    }
  });

  await t.test('both pickers\' menus mark the current option with ✓ at its end', async () => {
    const both = editorView({
      preset_phones: [PHONE, OTHER],
      phones: [fixtures.phone({ id: PHONE, name: 'Pixel', connected: true }), fixtures.phone({ id: OTHER, name: 'Galaxy', connected: true })],
    });
    const p = await inMode(h, 'preview', { view: both });
    const marks = (menu) => p.page.$$eval(`${menu} [role="menuitem"]`, (items) => items.map((i) => [
      i.getAttribute('aria-current') === 'true', i.lastElementChild && i.lastElementChild.classList.contains('preset-check') ? i.lastElementChild.textContent : '']));
    for (const [button, menu] of [['#preset-phone-button', '#preset-phone-options'], ['#preset-button', '#preset-options']]) {
      await p.page.click(button);
      await p.page.waitForSelector(menu);
      const got = await marks(menu);
      assert.ok(got.length >= 2, menu);
      for (const [current, mark] of got) assert.equal(mark, current ? '✓' : '', `${menu}: ✓ on the current option only`);
      await p.page.keyboard.press('Escape');
      await until(p, async () => (await p.page.locator(menu).count()) === 0, 'the menu closed');
    }
    await p.close();
  });

  await t.test('without the phone\'s action icons, the toolbar, the tools and the caption draw our outline icons', async () => {
    const bare = fixture('editing');
    delete bare.action_icons;
    const p = await openEditor(h, { snapshot: bare });
    await until(p, async () => (await tiles(p)) > 0, 'the tiles');
    const drawn = (css, name) => p.page.evaluate(([c, n]) => {
      const el = document.querySelector(c);
      const svg = el && el.querySelector(`svg.icon-${n}`);
      return svg ? svg.querySelectorAll('path').length : 0;
    }, [css, name]);
    assert.ok(await drawn('#preset-tool-edit', 'edit') > 0, 'Edit');
    assert.ok(await drawn('.preset-preview-caption', 'edit') > 0, 'the caption');
    await startEditing(p);
    for (const name of ['undo', 'redo', 'copy', 'reset', 'cancel', 'save']) assert.ok(await drawn(`#preset-tool-${name}`, name) > 0, name);
    await selectTrackpad(p);
    assert.ok(await drawn('#preset-control-back', 'back') > 0, 'Back');
    assert.ok(await drawn('#preset-control-delete', 'delete') > 0, 'Delete');
    await p.page.click('.preset-tile[data-widget="w-copy"] .preset-tile-label');
    await p.page.click('#preset-field-shortcut');
    await p.page.waitForSelector('#preset-key-search');
    assert.ok(await drawn('#preset-chooser-back', 'back') > 0, 'the chooser\'s Back');
    assert.equal(await p.page.locator('[class*="preset-outline-"], .preset-tool .preset-icon-none').count(), 0, 'no empty squares');
    await p.close();
    // The phone's own icon is used where it sent one.
    const q = await inMode(h, 'editing', {});
    assert.equal(await q.page.locator('#preset-tool-undo .preset-icon:not(.preset-icon-none)').count(), 1);
    assert.equal(await q.page.locator('#preset-tool-undo svg').count(), 0);
    await q.close();
  });

  // Every visible control but the tip's own button, and the inspector's headings.
  const coverage = (p, tipWrap) => p.page.evaluate((css) => {
    const wrap = document.querySelector(css);
    const tip = wrap.querySelector('.preset-tip').getBoundingClientRect();
    return [...document.querySelectorAll('#presets-root button, #presets-root input, #presets-root textarea, #presets-root .preset-heading')]
      .filter((c) => !wrap.contains(c) && c.checkVisibility())
      .filter((c) => {
        const b = c.getBoundingClientRect();
        return Math.min(tip.right, b.right) - Math.max(tip.left, b.left) > 0 && Math.min(tip.bottom, b.bottom) - Math.max(tip.top, b.top) > 0;
      }).map((c) => c.id || c.className);
  }, tipWrap);
  for (const [lang, viewport] of [['ar', { width: 760, height: 540 }], ['ja', { width: 760, height: 540 }], ['en', { width: 1280, height: 800 }]]) {
    await t.test(`${lang} at ${viewport.width}: the toolbar's tips cover no other control`, async () => {
      const p = await inMode(h, 'editing', { lang, viewport });
      for (const name of ['undo', 'redo', 'copy', 'reset', 'cancel', 'save']) {
        const wrap = `.preset-tip-wrap:has(> #preset-tool-${name})`;
        await p.page.hover(wrap);
        await settled(p);
        assert.equal(await p.page.locator(`${wrap} > .preset-tip`).isVisible(), true, `${name}'s tip shows`);
        assert.deepEqual(await coverage(p, wrap), [], `${lang} ${viewport.width}: ${name}'s tip`);
        const tip = await p.page.locator(`${wrap} > .preset-tip`).boundingBox();
        assert.ok(tip.y >= 0 && tip.y + tip.height <= viewport.height, `${name}'s tip inside the window`);
      }
      await p.close();
    });
  }
});
