'use strict';
// The Presets page as a user meets it: which phones its menu offers, what it says when
// nothing can be edited, its heading, the canvas by keyboard and small keys by pointer, and
// axe-core on every state these tests open.
const test = require('node:test');
const assert = require('node:assert/strict');
const { launch } = require('./harness.js');
const fixtures = require('../fixtures/fixtures.js');
const { fixture, PHONE, editorView, openEditor, state, edits, awaited, until, tiles, startEditing } = require('./presets-support.js');

const menuTexts = (p) => p.page.$$eval('#preset-phone-options [role="menuitem"]', (els) => els.map((e) => [e.textContent, e.disabled]));
// The visible texts of the empty stage: its status line and the connect panel's title.
const emptyStage = (p) => p.page.evaluate(() => {
  const stage = document.querySelector('.preset-empty-stage');
  if (!stage) return null;
  const status = stage.querySelector('.preset-status');
  const panel = stage.querySelector('.preset-connect-title');
  return { status: status && !status.hidden ? status.textContent : null, panel: panel ? panel.textContent : null };
});
// The canvas's Tab stops: buttons that Tab reaches.
const tabStops = (p) => p.page.$$eval('#preset-canvas button', (els) =>
  els.filter((b) => !b.disabled && b.tabIndex >= 0 && !b.closest('[hidden]')).length);
const focusedTile = (p) => p.page.evaluate(() => {
  const tile = document.activeElement && document.activeElement.closest('.preset-tile');
  return tile ? tile.dataset.widget : null;
});

// A 15 x 20 grid of 300 keys, k-0 … k-299 in reading order.
function manyKeys() {
  const s = fixture('editing');
  s.document.columns = 15;
  s.document.rows = 20;
  s.document.blocked = [];
  s.document.widgets = Array.from({ length: 300 }, (_, i) => Object.assign({}, fixture('editing').document.widgets[3],
    { id: `k-${i}`, label: `K${i}`, col: i % 15, row: Math.floor(i / 15), cols: 1, rows: 1 }));
  return s;
}

test('the Presets page as a user meets it', async (t) => {
  const h = await launch();
  t.after(() => h.close());

  await t.test('the phone menu offers every phone but iPhones, one known over Bluetooth alone too', async () => {
    const v = editorView({
      phones: [
        fixtures.phone({ id: PHONE, name: 'Pixel', connected: true }),
        fixtures.phone({ id: 'p-old', name: 'Galaxy', model: 'SM-S918B', connected: true }),
        fixtures.phone({ id: 'p-iphone', name: 'iPhone of Sam', model: 'iPhone16,1', connected: true }),
        fixtures.phone({ id: 'p-away', name: 'Moto', model: 'moto g', connected: false }),
      ],
      bt_phones: [fixtures.btPhone({ id: 'B1', name: 'Galaxy Tab', le: 'B1', connected: true, input: true })],
    });
    const p = await openEditor(h, { view: v });
    await until(p, async () => (await tiles(p)) === 7, 'seven tiles');
    await p.page.click('#preset-phone-button');
    await p.page.waitForSelector('#preset-phone-options');
    assert.deepEqual(await menuTexts(p), [
      ['Pixel✓', false],
      ['Galaxy · Editing unavailable', true],
      ['Galaxy Tab · Wi-Fi required', true],
      ['Moto · Wi-Fi required', true],
    ]);
    assert.deepEqual(await p.axe(), []);
    // The chosen phone gone away comes right after the phones that can be edited.
    await p.setView(editorView({
      preset_phones: ['p-old'],
      phones: [fixtures.phone({ id: PHONE, name: 'Pixel', connected: false }),
        fixtures.phone({ id: 'p-old', name: 'Galaxy', model: 'SM-S918B', connected: true })],
    }));
    await until(p, async () => (await state(p)).status === 'offline', 'offline');
    if (!(await p.page.locator('#preset-phone-options').count())) await p.page.click('#preset-phone-button');
    await p.page.waitForSelector('#preset-phone-options');
    assert.deepEqual(await menuTexts(p), [['Galaxy', false], ['Pixel · Wi-Fi required', true]]);
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  await t.test('Wi-Fi needed: a chosen phone linked only over Bluetooth, a phone on Bluetooth alone', async () => {
    // The variant that attaches a phone's Bluetooth device to its row (macOS): the chosen phone
    // leaves Wi-Fi while its Bluetooth link stays.
    const mac = { platform: 'macos', bt_visible: true };
    const paired = { id: PHONE, name: 'Pixel', bt_name: 'Pixel BT', bt_bonded: true };
    const p = await openEditor(h, { view: editorView(Object.assign({ phones: [fixtures.phone(Object.assign({ connected: true }, paired))] }, mac)) });
    await until(p, async () => (await tiles(p)) === 7, 'seven tiles');
    await p.setView(editorView(Object.assign({
      preset_phones: [],
      phones: [fixtures.phone(Object.assign({ connected: false }, paired))],
      bt_phones: [fixtures.btPhone({ id: 'B1', name: 'Pixel BT', le: 'B1', connected: true, input: true })],
    }, mac)));
    await until(p, async () => (await state(p)).status === 'editor_needs_wifi', 'needs Wi-Fi');
    assert.equal(await p.page.textContent('#preset-status'), 'Editing presets needs a Wi‑Fi connection. Connect the phone over Wi‑Fi.');
    assert.deepEqual(await p.problems(), []);
    await p.close();

    // Here a phone on Bluetooth alone is a row of its own; nothing can be edited.
    const q = await openEditor(h, { view: editorView({
      preset_phones: [], phones: [],
      bt_phones: [fixtures.btPhone({ id: 'B1', name: 'Galaxy Tab', le: 'B1', connected: true, input: true })],
    }) });
    await until(q, async () => (await emptyStage(q)) !== null, 'the empty stage');
    assert.deepEqual(await emptyStage(q), { status: 'Editing presets needs a Wi‑Fi connection. Connect the phone over Wi‑Fi.', panel: null });
    assert.deepEqual(await q.problems(), []);
    await q.close();
  });

  await t.test('with nothing to edit the page says one thing: the real cause', async () => {
    const connect = 'Connect a phone to edit its presets';
    const cases = [
      // [what, view, status line, connect panel]
      ['no phone paired', editorView({ preset_phones: [], phones: [] }), null, connect],
      ['a paired phone away', editorView({ preset_phones: [], phones: [fixtures.phone({ name: 'Pixel', connected: false })] }), null, connect],
      ['a phone without presets connected', editorView({ preset_phones: [], phones: [fixtures.phone({ name: 'Galaxy', connected: true })] }),
        "Galaxy is connected but isn't sharing its presets. Update Mirevo on the phone to edit them here.", null],
      ['only an iPhone connected', editorView({ preset_phones: [], phones: [fixtures.phone({ name: 'iPhone', model: 'iPhone16,1', connected: true })] }), null, connect],
    ];
    for (const [what, view, status, panel] of cases) {
      const p = await openEditor(h, { view });
      await until(p, async () => (await emptyStage(p)) !== null, `the empty stage, ${what}`);
      assert.deepEqual(await emptyStage(p), { status, panel }, what);
      const text = await p.page.innerText('#presets-root');
      assert.doesNotMatch(text, /offline/, what);
      assert.deepEqual(await p.axe(), [], what);
      assert.deepEqual(await p.problems(), [], what);
      await p.close();
    }
  });

  await t.test('the page has its heading, clear of the top, and the sidebar keeps its width', async () => {
    const p = await openEditor(h);
    await until(p, async () => (await tiles(p)) === 7, 'seven tiles');
    const head = await p.page.evaluate(() => {
      const title = document.querySelector('[data-page="presets"] h1.page-title');
      const editor = document.querySelector('.preset-header');
      return title && { title: title.textContent, sub: document.querySelector('[data-page="presets"] .page-sub').textContent,
        titleTop: title.getBoundingClientRect().top, headerTop: editor.getBoundingClientRect().top, titleBottom: title.getBoundingClientRect().bottom,
        side: document.getElementById('sidebar').getBoundingClientRect().width };
    });
    assert.ok(head, 'a heading');
    assert.deepEqual([head.title, head.sub], ['Presets', "Edit the controls of a connected phone's presets."]);
    assert.ok(head.titleTop >= 16 && head.headerTop > head.titleBottom, JSON.stringify(head));
    await p.page.click('[data-section="phones"]');
    await p.page.waitForSelector('.phone-list');
    const side = await p.page.evaluate(() => document.getElementById('sidebar').getBoundingClientRect().width);
    assert.equal(head.side, side);
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  await t.test('the canvas is one Tab stop; arrows go from key to key, move the selected one, Shift resizes it', async () => {
    const p = await openEditor(h, { snapshot: manyKeys() });
    await startEditing(p);
    await until(p, async () => (await tiles(p)) === 300, '300 tiles');
    assert.equal(await tabStops(p), 1);
    // Each key tells what the keys do.
    assert.equal(await p.page.evaluate(() => {
      const label = document.querySelector('.preset-tile[data-widget="k-0"] .preset-tile-label');
      return document.getElementById(label.getAttribute('aria-describedby')).textContent;
    }), 'Arrow keys go to another control. Enter selects it; then the arrow keys move it, Shift with the arrow keys resizes it, and Escape lets it go.');
    // Tab from the toolbar's last button goes into the canvas at its first key.
    await p.page.focus('#preset-tool-save');
    await p.page.keyboard.press('Tab');
    assert.equal(await focusedTile(p), 'k-0');
    await p.page.keyboard.press('ArrowRight');
    await p.page.keyboard.press('ArrowDown');
    assert.equal(await focusedTile(p), 'k-16');
    assert.equal(await tabStops(p), 1);
    assert.deepEqual((await edits(p)).filter((o) => o.kind === 'transform'), []);
    await p.page.keyboard.press('Enter');
    await until(p, async () => (await state(p)).widget === 'k-16', 'k-16 selected');
    assert.deepEqual(await p.axe(), []);
    await p.page.keyboard.press('ArrowUp');
    await until(p, async () => (await awaited(p)).length === 1, 'the move');
    const op = (await awaited(p))[0];
    assert.deepEqual([op.kind, op.widget_id, op.col, op.row, op.cols, op.rows], ['transform', 'k-16', 1, 0, 1, 1]);
    assert.deepEqual(await p.problems(), []);
    await p.close();

    const q = await openEditor(h);
    await startEditing(q);
    await q.page.click('.preset-tile[data-widget="w-copy"] .preset-tile-label');
    await q.page.keyboard.press('Shift+ArrowDown');
    await until(q, async () => (await awaited(q)).length === 1, 'the resize');
    const size = (await awaited(q))[0];
    assert.deepEqual([size.kind, size.widget_id, size.col, size.row, size.cols, size.rows], ['transform', 'w-copy', 0, 4, 1, 2]);
    // Escape selects none; the arrows then go to the next key instead of moving this one.
    await q.page.keyboard.press('Escape');
    await until(q, async () => (await state(q)).widget === null, 'none selected');
    assert.equal(await focusedTile(q), 'w-copy');
    await q.page.keyboard.press('ArrowRight');
    assert.equal(await focusedTile(q), 'w-paste');
    assert.equal((await awaited(q)).length, 1);
    assert.deepEqual(await q.problems(), []);
    await q.close();
  });

  await t.test('a small key moves from its middle at the smallest window; its corner still resizes', async () => {
    const p = await openEditor(h, { viewport: { width: 760, height: 540 } });
    await startEditing(p);
    const hits = await p.page.evaluate(() => [...document.querySelectorAll('.preset-tile')].map((tile) => {
      const r = tile.getBoundingClientRect();
      const middle = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      const corner = document.elementFromPoint(r.right - 2, r.bottom - 2);
      return [tile.dataset.widget, middle && middle.className, corner && corner.className];
    }));
    for (const [id, middle, corner] of hits) {
      assert.equal(middle, 'preset-tile-label', `the middle of ${id}`);
      assert.equal(corner, 'preset-tile-handle', `the corner of ${id}`);
    }
    const box = await p.page.locator('.preset-tile[data-widget="w-copy"]').boundingBox();
    const cell = (await p.page.locator('#preset-canvas').boundingBox()).width / 4;
    const cx = box.x + box.width / 2;
    const cy = box.y + box.height / 2;
    await p.page.mouse.move(cx, cy);
    await p.page.mouse.down();
    await p.page.mouse.move(cx, cy + cell, { steps: 3 });
    await p.page.mouse.move(cx, cy + 2 * cell, { steps: 3 });
    await p.page.mouse.up();
    await until(p, async () => (await awaited(p)).length === 1, 'the move');
    const op = (await awaited(p))[0];
    assert.deepEqual([op.kind, op.widget_id, op.col, op.row, op.cols, op.rows], ['transform', 'w-copy', 0, 6, 1, 1]);
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  // Looked at by hand: the states above in light, dark, Arabic and Japanese.
  await t.test('screenshots: light, dark, Arabic and Japanese', async () => {
    const looks = [['light', 'en', 'light'], ['dark', 'en', 'dark'], ['ar', 'ar', 'light'], ['ja', 'ja', 'light'], ['ja-dark', 'ja', 'dark']];
    const notShared = editorView({ preset_phones: [], phones: [fixtures.phone({ name: 'Galaxy', connected: true })] });
    const withOthers = editorView({
      phones: [fixtures.phone({ id: PHONE, name: 'Pixel', connected: true }), fixtures.phone({ id: 'p-old', name: 'Galaxy', connected: true })],
      bt_phones: [fixtures.btPhone({ id: 'B1', name: 'Galaxy Tab', le: 'B1', connected: true, input: true })],
    });
    for (const [name, lang, colorScheme] of looks) {
      const snapshot = colorScheme === 'dark' ? fixture('editing-dark') : fixture('editing');
      const p = await openEditor(h, { lang, colorScheme, snapshot, view: withOthers });
      await until(p, async () => (await tiles(p)) === 7, 'seven tiles');
      await p.shot(`presets-user-${name}-browsing`);
      await p.page.click('#preset-phone-button');
      await p.page.waitForSelector('#preset-phone-options');
      await p.shot(`presets-user-${name}-phone-menu`);
      await p.page.keyboard.press('Escape');
      await startEditing(p);
      await p.page.click('.preset-tile[data-widget="w-copy"] .preset-tile-label');
      await p.page.waitForTimeout(100);
      await p.shot(`presets-user-${name}-selected`);
      await p.page.click('#preset-button');
      await p.page.waitForSelector('#preset-search');
      await p.shot(`presets-user-${name}-preset-menu`);
      await p.page.keyboard.press('Escape');
      await p.page.click('#preset-field-shortcut');
      await p.page.waitForSelector('#preset-key-search');
      await p.page.waitForTimeout(300);
      await p.shot(`presets-user-${name}-key-chooser`);
      assert.deepEqual(await p.problems(), [], name);
      await p.close();
      const small = await openEditor(h, { lang, colorScheme, snapshot, viewport: { width: 760, height: 540 } });
      await startEditing(small);
      await small.page.click('.preset-tile[data-widget="w-scroll"] .preset-tile-label');
      await small.page.waitForTimeout(100);
      await small.shot(`presets-user-${name}-small`);
      await small.close();
      const empty = await openEditor(h, { lang, colorScheme, view: notShared });
      await until(empty, async () => (await emptyStage(empty)) !== null, 'the empty stage');
      await empty.shot(`presets-user-${name}-not-shared`);
      await empty.close();
      const none = await openEditor(h, { lang, colorScheme, view: editorView({ preset_phones: [], phones: [] }) });
      await until(none, async () => (await emptyStage(none)) !== null, 'the empty stage');
      await none.shot(`presets-user-${name}-no-phone`);
      await none.close();
    }
  });

  await t.test('axe-core finds nothing serious in the editor\'s states', async () => {
    for (const lang of ['en', 'ja']) {
      const p = await openEditor(h, { lang });
      await until(p, async () => (await tiles(p)) === 7, 'seven tiles');
      const found = {};
      found.browsing = await p.axe();
      await startEditing(p);
      found.editing = await p.axe();
      await p.page.click('.preset-tile[data-widget="w-copy"] .preset-tile-label');
      await until(p, async () => (await p.page.locator('#preset-field-icon').count()) > 0, 'the key\'s properties');
      found.selected = await p.axe();
      // The rows are named by what they show, and still tell what a click does.
      assert.equal(await p.page.getAttribute('#preset-field-icon', 'aria-label'), null);
      assert.ok(await p.page.getAttribute('#preset-field-icon', 'title'));
      await p.page.click('#preset-button');
      await p.page.waitForSelector('#preset-search');
      found.presetMenu = await p.axe();
      await p.page.fill('#preset-search', 'no such preset');
      found.noMatch = await p.axe();
      await p.page.keyboard.press('Escape');
      await p.page.click('#preset-phone-button');
      await p.page.waitForSelector('#preset-phone-options');
      found.phoneMenu = await p.axe();
      for (const [name, list] of Object.entries(found)) assert.deepEqual(list, [], `${name} ${lang}`);
      assert.deepEqual(await p.problems(), []);
      await p.close();
    }
  });

  await t.test('axe-core finds nothing serious in the editor\'s choosers, dialogs and offline, light and dark', async () => {
    for (const colorScheme of ['light', 'dark']) {
      const snapshot = colorScheme === 'dark' ? fixture('editing-dark') : fixture('editing');
      const p = await openEditor(h, { colorScheme, snapshot });
      await startEditing(p);
      const found = {};
      const look = async (name, open, ready) => {
        await open();
        await p.page.waitForSelector(ready);
        await p.page.waitForTimeout(50);
        found[name] = await p.axe();
        await p.page.keyboard.press('Escape');
        await p.page.waitForTimeout(50);
      };
      await look('copy dialog', () => p.page.click('#preset-tool-copy'), '#preset-copy-name');
      await look('reset dialog', () => p.page.click('#preset-tool-reset'), '[data-preset-dialog="reset"] [role="dialog"]');
      await p.page.click('.preset-tile[data-widget="w-copy"] .preset-tile-label');
      await look('key chooser', () => p.page.click('#preset-field-shortcut'), '#preset-key-search');
      // Escape from the chooser's search field closes it, and the focus goes back to its row.
      await p.page.click('#preset-field-shortcut');
      await p.page.focus('#preset-key-search');
      await p.page.keyboard.press('Escape');
      await until(p, async () => (await p.page.locator('#preset-key-chooser').count()) === 0, 'the key chooser closed');
      assert.equal(await p.page.evaluate(() => document.activeElement.id), 'preset-field-shortcut');
      await look('fill chooser', () => p.page.click('#preset-field-fill'), '.preset-choice');
      await look('icon chooser', () => p.page.click('#preset-field-icon'), '.preset-choice');
      await p.page.click('#preset-stage', { position: { x: 5, y: 5 } });
      await look('action editor', () => p.page.click('#preset-palette-description'), '#preset-action-editor');
      await look('volume editor', () => p.page.click('#preset-volume-up'), '#preset-volume-editor');
      await p.setView(editorView({ preset_phones: [], phones: [fixtures.phone({ id: PHONE, name: 'Pixel', connected: false })] }));
      await until(p, async () => (await state(p)).status === 'offline', 'offline');
      found.offline = await p.axe();
      for (const [name, list] of Object.entries(found)) assert.deepEqual(list, [], `${name} ${colorScheme}`);
      assert.deepEqual(await p.problems(), []);
      await p.close();
    }
  });
});
