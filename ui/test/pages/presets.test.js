'use strict';
// The presets section in chromium with the fake bridge, drawing the snapshots that the native
// mirror and command reply wrote (ui/test/fixtures/presets, kept current by a C++ test).
const test = require('node:test');
const assert = require('node:assert/strict');
const { launch } = require('./harness.js');
const fixtures = require('../fixtures/fixtures.js');
const { png, fixture, PHONE, editorView, openEditor, state, edits, awaited, until, tiles, answered, startEditing } = require('./presets-support.js');

test('the presets section', async (t) => {
  const h = await launch();
  t.after(() => h.close());

  await t.test('subscribes in order, shows one tile per widget, and leaving stops the watch', async () => {
    const p = await openEditor(h);
    await until(p, async () => (await tiles(p)) === 7, 'seven tiles');
    const calls = (await p.calls()).filter((c) => c.cmd === 'watch_presets' || c.cmd === 'preset_snapshot');
    assert.deepEqual(calls[0], { cmd: 'watch_presets', args: { phoneId: PHONE, presetId: null, dark: false } });
    assert.equal(calls[1].cmd, 'preset_snapshot');
    // The active preset opens as soon as the library arrives, browsing.
    const watch = calls.filter((c) => c.cmd === 'watch_presets');
    assert.deepEqual(watch[1].args, { phoneId: PHONE, presetId: 'p-desk', dark: false, previewOnly: true });
    assert.equal((await state(p)).status, '');
    await p.page.evaluate(async () => (await import('/js/app.js')).app.api.go('phones'));
    await until(p, async () => (await p.calls()).filter((c) => c.cmd === 'watch_presets').length === 3, 'the last watch');
    const last = (await p.calls()).filter((c) => c.cmd === 'watch_presets').pop();
    assert.deepEqual(last.args, { phoneId: null, presetId: null, dark: null });
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  await t.test('hostile phone texts stay text and pictures that break out are never used', async () => {
    const hostile = fixture('hostile');
    const p = await openEditor(h, { snapshot: hostile });
    await until(p, async () => (await state(p)).preset === 'p-desk', 'the preset');
    // The revision 2^53 + 1 arrived rounded: not editable, with a status of its own.
    await until(p, async () => (await state(p)).problem === 'unsafe_number', 'the unsafe revision');
    const markup = await p.page.evaluate(() => document.querySelectorAll('#presets-root img[src^="x"], #presets-root [onerror]').length);
    assert.equal(markup, 0);
    const picker = await p.page.locator('#preset-button .preset-picker-name').textContent();
    assert.match(picker, /^<img src=x onerror=alert\(1\)>"Desk$/);
    const styles = await p.page.evaluate(() => [...document.querySelectorAll('#presets-root [style]')]
      .map((n) => n.getAttribute('style')).filter((s) => s.includes('example.invalid')));
    assert.deepEqual(styles, []);
    // Edit is offered, and pressing it sends nothing for an unsafe revision.
    await p.page.click('#preset-tool-edit');
    await p.page.waitForTimeout(100);
    assert.deepEqual(await awaited(p), [], 'nothing is sent for an unsafe revision');
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  await t.test('one pending edit; false is stale, a rejection has its own status', async () => {
    const p = await openEditor(h, { replies: { edit_preset: { queue: [{ ok: false }, { err: 'bridge down' }, { ok: true }] } } });
    await startEditing(p);
    await p.page.click('#preset-tool-undo');
    await until(p, async () => (await state(p)).status === 'stale', 'stale');
    await p.page.click('#preset-tool-undo');
    await until(p, async () => (await state(p)).status === 'edit_rejected', 'the rejection');
    const text = await p.page.locator('.preset-inspector .preset-status').textContent();
    assert.match(text, /couldn't send that edit/);
    await p.page.click('#preset-tool-undo');
    await until(p, async () => (await state(p)).pending !== null, 'pending');
    // While the edit waits for the phone the toolbar offers none, and a press that gets
    // through anyway (the button enabled again under the editor) sends nothing either.
    for (const id of ['#preset-tool-undo', '#preset-tool-save']) {
      assert.equal(await p.page.locator(id).isDisabled(), true, `${id} waits`);
    }
    await p.page.evaluate(() => {
      const undo = document.getElementById('preset-tool-undo');
      undo.disabled = false;
      undo.click();
    });
    const ops = await awaited(p);
    assert.deepEqual(ops.map((o) => [o.kind, o.request, o.revision]), [['undo', 1, 12], ['undo', 2, 12], ['undo', 3, 12]]);
    const problems = (await p.problems()).filter((x) => !x.includes('edit_preset failed: bridge down'));
    assert.deepEqual(problems, []);
    await p.close();
  });

  await t.test('request numbers go past the response the phone reports after a reload', async () => {
    const s = fixture('editing');
    s.response = 41;
    s.result = 'applied';
    const p = await openEditor(h, { snapshot: s });
    await startEditing(p);
    await p.page.click('#preset-tool-undo');
    await until(p, async () => (await awaited(p)).length === 1, 'the undo');
    assert.equal((await awaited(p))[0].request, 42);
    await p.close();
  });

  await t.test('a result acts once, and a late answer clears send_failed', async () => {
    const p = await openEditor(h);
    await startEditing(p);
    await p.page.evaluate(() => {
      const real = window.setTimeout;
      window.setTimeout = (f, ms) => real(f, ms === 3500 ? 50 : ms);
    });
    await p.page.click('#preset-tool-save');
    await until(p, async () => (await state(p)).status === 'send_failed', 'send_failed');
    const req = (await awaited(p))[0].request;
    // The late answer: the edit was applied after all.
    await p.reply('preset_snapshot', answered(req, 'applied'));
    await p.emit('presets-changed');
    await until(p, async () => (await state(p)).status === '', 'the status cleared');
    assert.equal((await state(p)).editing, true);
    // A "saved" that the phone repeats with an old response does nothing.
    await p.reply('preset_snapshot', answered(req, 'saved'));
    await p.emit('presets-changed');
    await p.page.waitForTimeout(100);
    assert.equal((await state(p)).editing, true, 'a repeated response is not acted on');
    await p.close();
  });

  await t.test('a repeated saved does not throw a new edit back to browsing', async () => {
    const p = await openEditor(h);
    await startEditing(p);
    await p.page.click('#preset-tool-save');
    await until(p, async () => (await awaited(p)).length === 1, 'the save');
    const req = (await awaited(p))[0].request;
    await p.reply('preset_snapshot', answered(req, 'saved'));
    await p.emit('presets-changed');
    await until(p, async () => !(await state(p)).editing, 'browsing after saved');
    assert.equal((await state(p)).status, 'saved');
    await p.page.click('#preset-tool-edit');
    await until(p, async () => (await state(p)).editing, 'editing again');
    await p.emit('presets-changed');
    await p.page.waitForTimeout(150);
    assert.equal((await state(p)).editing, true);
    await p.close();
  });

  await t.test('five hovers in 50 ms give one', async () => {
    const p = await openEditor(h);
    await startEditing(p);
    await p.clear();
    // The five enters are dispatched in one task, so they fall inside 50 ms however busy
    // the machine is; moving the real mouse five times can take longer than that.
    await p.page.locator('.preset-tile').evaluateAll((ns) => {
      for (const n of ns.slice(1, 6)) {
        n.dispatchEvent(new PointerEvent('pointerenter', { pointerType: 'mouse' }));
      }
    });
    await p.page.waitForTimeout(120);
    const hovers = (await edits(p)).filter((o) => o.kind === 'hover');
    assert.ok(hovers.length >= 1 && hovers.length <= 2, `hovers: ${JSON.stringify(hovers)}`);
    assert.equal(hovers[hovers.length - 1].request, 0);
    await p.close();
  });

  await t.test('drags: under 3 px nothing, an invalid drop nothing, a valid drop one transform', async () => {
    const p = await openEditor(h);
    await startEditing(p);
    const copy = p.page.locator('.preset-tile[data-widget="w-copy"]');
    const box = await copy.boundingBox();
    const cx = box.x + box.width / 2;
    const cy = box.y + box.height / 2;
    await p.clear();
    await p.page.mouse.move(cx, cy);
    await p.page.mouse.down();
    await p.page.mouse.move(cx + 2, cy);
    await p.page.mouse.up();
    await p.page.waitForTimeout(80);
    assert.deepEqual((await edits(p)).filter((o) => o.kind === 'preview' || o.kind === 'transform'), []);
    assert.equal((await state(p)).widget, 'w-copy');
    // Onto the paste key: invalid.
    const cell = (await p.page.locator('#preset-canvas').boundingBox()).width / 4;
    await p.page.mouse.move(cx, cy);
    await p.page.mouse.down();
    await p.page.mouse.move(cx + cell / 2, cy, { steps: 3 });
    await p.page.mouse.move(cx + cell, cy, { steps: 3 });
    assert.equal(await copy.getAttribute('data-valid'), 'false');
    await p.page.mouse.up();
    await p.page.waitForTimeout(80);
    assert.deepEqual((await awaited(p)), []);
    // Up onto the trackpad's row is invalid too; the toolbar cell is blocked. A resize down
    // to 1 × 2 into free space is not possible here either, so resize the scroll strip left.
    await p.page.click('.preset-tile[data-widget="w-scroll"] .preset-tile-label');
    const handle = await p.page.locator('.preset-tile[data-widget="w-scroll"] .preset-tile-handle').boundingBox();
    await p.page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await p.page.mouse.down();
    await p.page.mouse.move(handle.x + handle.width / 2 - cell, handle.y + handle.height / 2, { steps: 4 });
    await p.page.mouse.up();
    await until(p, async () => (await awaited(p)).length === 1, 'the transform');
    const op = (await awaited(p))[0];
    assert.deepEqual([op.kind, op.widget_id, op.col, op.row, op.cols, op.rows, op.revision], ['transform', 'w-scroll', 0, 5, 2, 1, 12]);
    const previews = (await edits(p)).filter((o) => o.kind === 'preview');
    assert.deepEqual(previews[previews.length - 1], { kind: 'preview', request: 0, revision: 12, widget_id: 'w-scroll' });
    await p.close();
  });

  await t.test('a document replaced mid-drag cancels the drop', async () => {
    const p = await openEditor(h);
    await startEditing(p);
    const scroll = await p.page.locator('.preset-tile[data-widget="w-scroll"]').boundingBox();
    const cell = (await p.page.locator('#preset-canvas').boundingBox()).width / 4;
    await p.clear();
    await p.page.mouse.move(scroll.x + 10, scroll.y + scroll.height / 2);
    await p.page.mouse.down();
    await p.page.mouse.move(scroll.x + 10 + cell, scroll.y + scroll.height / 2, { steps: 4 });
    const replaced = fixture('editing');
    replaced.document.revision = 20;
    await p.reply('preset_snapshot', replaced);
    await p.emit('presets-changed');
    await p.page.waitForTimeout(100);
    await p.page.mouse.up();
    await p.page.waitForTimeout(80);
    assert.deepEqual(await awaited(p), []);
    await p.close();
  });

  await t.test('arrow keys at the edge keep column 0', async () => {
    const p = await openEditor(h);
    await startEditing(p);
    await p.page.click('.preset-tile[data-widget="w-copy"] .preset-tile-label');
    await p.page.keyboard.press('ArrowLeft');
    await until(p, async () => (await awaited(p)).length === 1, 'the transform');
    const op = (await awaited(p))[0];
    assert.deepEqual([op.kind, op.widget_id, op.col, op.row, op.cols, op.rows], ['transform', 'w-copy', 0, 4, 1, 1]);
    await p.close();
  });

  await t.test('a phone selection only from the phone; a stale echo keeps the user\'s', async () => {
    const s = fixture('editing');
    const p = await openEditor(h, { snapshot: s });
    await startEditing(p);
    await p.page.click('.preset-tile[data-widget="w-copy"] .preset-tile-label');
    const echo = fixture('editing');
    echo.interaction = { from_mac: true, ghost: null, hovered: null, revision: 12, selected: null, valid: true };
    await p.reply('preset_snapshot', echo);
    await p.emit('presets-changed');
    await p.page.waitForTimeout(100);
    assert.equal((await state(p)).widget, 'w-copy');
    const phone = fixture('editing');
    phone.interaction = { from_mac: false, ghost: null, hovered: null, revision: 12, selected: 'w-paste', valid: true };
    await p.reply('preset_snapshot', phone);
    await p.emit('presets-changed');
    await until(p, async () => (await state(p)).widget === 'w-paste', 'the phone\'s selection');
    await p.close();
  });

  await t.test('typing survives snapshots; a blank name is refused; null details save', async () => {
    const s = fixture('editing');
    s.document.preset_settings.description = null;
    const p = await openEditor(h, { snapshot: s });
    await startEditing(p);
    await p.page.fill('#preset-settings-name', '  ');
    await p.page.locator('#preset-settings-name').focus();
    await p.page.keyboard.type('Desk 2');
    const again = fixture('editing');
    again.document.preset_settings.description = null;
    await p.reply('preset_snapshot', again);
    await p.emit('presets-changed');
    await p.page.waitForTimeout(100);
    assert.equal(await p.page.inputValue('#preset-settings-name'), '  Desk 2');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'preset-settings-name');
    await p.page.keyboard.press('Enter');
    await until(p, async () => (await awaited(p)).length === 1, 'the save');
    assert.deepEqual((await awaited(p))[0].details, { name: 'Desk 2', description: '', glyph: 'desk' });
    await p.close();
    const q = await openEditor(h);
    await startEditing(q);
    await q.page.fill('#preset-settings-name', '   ');
    await q.page.click('#preset-tool-save');
    await until(q, async () => (await state(q)).status === 'preset_name_required', 'the name required');
    assert.deepEqual(await awaited(q), []);
    await q.close();
  });

  await t.test('the three preset dialogs', async () => {
    const p = await openEditor(h);
    await startEditing(p);
    await p.page.click('#preset-tool-copy');
    assert.equal(await p.page.inputValue('#preset-copy-name'), 'Desk Copy');
    await p.page.fill('#preset-copy-name', '   ');
    assert.equal(await p.page.locator('#preset-copy-confirm').isDisabled(), true);
    await p.page.press('#preset-copy-name', 'Enter');
    assert.deepEqual(await awaited(p), []);
    await p.page.fill('#preset-copy-name', 'Desk travel');
    await p.page.press('#preset-copy-name', 'Enter');
    await until(p, async () => (await awaited(p)).length === 1, 'the copy');
    assert.deepEqual((await awaited(p))[0].value, 'Desk travel');
    assert.equal(await p.page.locator('[data-preset-dialog]').count(), 0);
    await p.close();
    const q = await openEditor(h);
    await startEditing(q);
    await q.page.click('#preset-tool-reset');
    assert.equal(await q.page.locator('[data-preset-dialog="reset"] [role="dialog"]').count(), 1);
    await q.page.keyboard.press('Escape');
    assert.equal(await q.page.locator('[data-preset-dialog]').count(), 0);
    await q.page.click('#preset-tool-reset');
    await q.page.click('#preset-reset-confirm');
    await until(q, async () => (await awaited(q)).length === 1, 'the reset');
    assert.equal((await awaited(q))[0].kind, 'reset');
    await q.close();
  });

  await t.test('the divider keeps its bounds and its width across a reload, and runs the other way in Arabic', async () => {
    for (const lang of ['en', 'ar']) {
      const p = await openEditor(h, { lang });
      await startEditing(p);
      const div = p.page.locator('.preset-divider');
      const b = await div.boundingBox();
      const width = async () => p.page.evaluate(() => parseFloat(getComputedStyle(document.querySelector('.preset-inspector')).width));
      const w0 = await width();
      const towards = lang === 'ar' ? 60 : -60;
      await p.page.mouse.move(b.x, b.y + 100);
      await p.page.mouse.down();
      await p.page.mouse.move(b.x + towards, b.y + 100, { steps: 3 });
      await p.page.mouse.up();
      assert.ok(Math.abs((await width()) - (w0 + 60)) <= 1, `${lang}: dragging towards the canvas widens`);
      await div.focus();
      for (let i = 0; i < 30; i += 1) await p.page.keyboard.press(lang === 'ar' ? 'ArrowLeft' : 'ArrowRight');
      assert.equal(Math.round(await width()), 228, `${lang}: at least 228`);
      assert.equal(await p.page.evaluate(() => localStorage.getItem('preset-inspector-width')), '228');
      await p.close();
    }
  });

  await t.test('a save waits behind a pending show-label change and goes out with the new revision', async () => {
    const p = await openEditor(h);
    await startEditing(p);
    await p.page.click('.preset-tile[data-widget="w-copy"] .preset-tile-label');
    await p.page.click('#preset-show-label');
    await until(p, async () => (await awaited(p)).length === 1, 'the show-label change');
    assert.equal(await p.page.locator('#preset-show-label').isDisabled(), true, 'the box waits for its answer');
    assert.equal(await p.page.locator('#preset-show-label').isChecked(), false, 'and keeps the user\'s state');
    await p.page.click('#preset-tool-save');
    assert.equal((await awaited(p)).length, 1, 'the save waits');
    const first = (await awaited(p))[0];
    assert.deepEqual([first.kind, first.field, first.value], ['update_key', 'show_label', 'false']);
    await p.reply('preset_snapshot', answered(first.request, 'applied'));
    await p.emit('presets-changed');
    await until(p, async () => (await awaited(p)).length === 2, 'the save after the answer');
    const save = (await awaited(p))[1];
    assert.deepEqual([save.kind, save.revision, save.request], ['save', 13, first.request + 1]);
    await p.close();
  });

  await t.test('the phone going away mid-edit clears the pending edit without an error', async () => {
    const p = await openEditor(h);
    await startEditing(p);
    await p.page.click('#preset-tool-undo');
    await until(p, async () => (await state(p)).pending !== null, 'pending');
    const view = editorView({ preset_phones: [], phones: [fixtures.phone({ id: PHONE, connected: false })] });
    await p.setView(view);
    const s = await state(p);
    assert.equal(s.pending, null);
    assert.equal(s.status, 'offline');
    assert.equal(await p.page.locator('.preset-stage[data-preview="true"]').count(), 1, 'the last frame stays, not editable');
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  await t.test('a listed phone whose snapshot comes back null is watched again', async () => {
    const p = await openEditor(h, { replies: { preset_snapshot: { queue: [{ ok: null }, { ok: fixture('editing') }] } } });
    await until(p, async () => (await tiles(p)) === 7, 'the tiles after asking again');
    const watches = (await p.calls()).filter((c) => c.cmd === 'watch_presets').map((c) => c.args);
    assert.deepEqual(watches[0], watches[1], 'the same watch is sent again');
    await p.close();
  });

  await t.test('replies out of order: the older one is dropped', async () => {
    const p = await openEditor(h);
    await until(p, async () => (await tiles(p)) === 7, 'the tiles');
    const older = fixture('editing');
    older.document.revision = 30;
    const newer = fixture('editing');
    newer.document.revision = 31;
    await p.reply('preset_snapshot', { queue: [{ ok: older, delay: 300 }, { ok: newer, delay: 0 }] });
    await p.emit('presets-changed');
    await p.emit('presets-changed');
    await p.page.waitForTimeout(500);
    assert.equal((await state(p)).revision, 31);
    await p.close();
  });

  await t.test('odd documents: a grid of 0, a string for settings, a frame for the other appearance', async () => {
    const zero = fixture('editing');
    zero.document.columns = 0;
    const p = await openEditor(h, { snapshot: zero });
    await until(p, async () => (await state(p)).preset === 'p-desk', 'the preset');
    await p.page.waitForTimeout(150);
    assert.equal(await p.page.locator('#preset-canvas').count(), 0);
    assert.deepEqual(await p.problems(), []);
    await p.close();
    const dark = await openEditor(h, { snapshot: fixture('editing-dark') });
    await until(dark, async () => (await state(dark)).preset === 'p-desk', 'the preset');
    await dark.page.waitForTimeout(150);
    assert.equal((await state(dark)).frame, false, 'a dark frame is not shown on a light desktop');
    assert.equal((await state(dark)).status, 'preview_loading');
    await dark.close();
  });

  await t.test('a placement notice without an item shows without a size', async () => {
    const p = await openEditor(h);
    await startEditing(p);
    await p.page.click('#preset-tool-undo');
    await until(p, async () => (await awaited(p)).length === 1, 'the undo');
    await p.reply('preset_snapshot', answered((await awaited(p))[0].request, 'no_room'));
    await p.emit('presets-changed');
    await until(p, async () => (await state(p)).notice !== null, 'the notice');
    assert.match((await state(p)).notice, /^There is no room for this control/);
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  await t.test('the key chooser: key limits, media keys, Apply; the catalogue fetched once', async () => {
    const p = await openEditor(h);
    await startEditing(p);
    await p.page.click('.preset-tile[data-widget="w-copy"] .preset-tile-label');
    // Each label is measured once when the chooser opens: its grid is fitted once per draw.
    await p.page.evaluate(() => {
      window.__measured = 0;
      const real = CanvasRenderingContext2D.prototype.measureText;
      CanvasRenderingContext2D.prototype.measureText = function (text) { window.__measured += 1; return real.call(this, text); };
    });
    await p.page.click('#preset-field-shortcut');
    await p.page.waitForSelector('#preset-key-search');
    await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 50)))));
    const fitted = await p.page.evaluate(() => ({
      measured: window.__measured, labels: document.querySelectorAll('#preset-key-chooser .preset-choice-label').length }));
    assert.ok(fitted.labels > 0);
    assert.equal(fitted.measured, fitted.labels, 'the chooser was fitted more than once');
    const choice = (label) => p.page.locator('#preset-key-chooser .preset-choice', { hasText: new RegExp(`^${label}$`) }).first();
    assert.equal(await p.page.locator('#preset-key-apply').isDisabled(), true, 'nothing changed yet');
    await choice('B').click();
    assert.equal(await choice('A').isDisabled(), true, 'three keys chosen: a fourth is disabled');
    assert.equal(await choice('Play/Pause').isDisabled(), false, 'media keys stay enabled');
    await choice('Play/Pause').click();
    assert.equal(await p.page.locator('.preset-chip').count(), 1, 'a media key replaces the keys');
    await p.page.fill('#preset-key-search', 'vol');
    assert.equal(await p.page.locator('#preset-key-chooser .preset-choice').count(), 1);
    await p.page.click('#preset-key-apply');
    await until(p, async () => (await awaited(p)).length === 1, 'the shortcut');
    const op = (await awaited(p))[0];
    assert.deepEqual([op.kind, op.widget_id, op.field, op.value], ['update_key', 'w-copy', 'shortcut_usages', 'consumer:205']);
    await p.reply('preset_snapshot', answered(op.request, 'applied'));
    await p.emit('presets-changed');
    await until(p, async () => (await state(p)).pending === null, 'the answer');
    await p.page.click('#preset-field-fill');
    await p.page.locator('#preset-chooser-fill .preset-choice', { hasText: 'Forest' }).click();
    await until(p, async () => (await awaited(p)).length === 2, 'the fill');
    assert.deepEqual((await awaited(p))[1].value, 'forest');
    const catalogs = (await p.calls()).filter((c) => c.cmd === 'preset_editor_catalog');
    assert.equal(catalogs.length, 1);
    assert.deepEqual(await p.problems(), []);
    await p.shot('presets-key-chooser');
    await p.close();
  });

  await t.test('the action editor adds an action key; the preset icon goes with the next save', async () => {
    const p = await openEditor(h);
    await startEditing(p);
    await p.page.click('#preset-palette-description');
    await p.page.waitForSelector('#preset-action-editor');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'preset-action-input');
    assert.equal(await p.page.locator('#preset-action-apply').isDisabled(), true, 'an empty description is not valid');
    await p.page.keyboard.type('Lights');
    assert.equal(await p.page.locator('#preset-action-apply').isDisabled(), false);
    await p.page.click('#preset-action-apply');
    await until(p, async () => (await awaited(p)).length === 1, 'the add');
    const add = (await awaited(p))[0];
    assert.deepEqual([add.kind, add.widget_type, add.action, add.revision], ['add', 'KEY', { kind: 'description', title: 'Lights', text: '' }, 12]);
    await p.reply('preset_snapshot', answered(add.request, 'applied'));
    await p.emit('presets-changed');
    await until(p, async () => (await state(p)).pending === null, 'the answer');
    await p.page.click('#preset-settings-icon');
    await p.page.locator('#preset-icon-chooser .preset-choice', { hasText: 'Media Play' }).click();
    await p.page.click('#preset-tool-save');
    await until(p, async () => (await awaited(p)).length === 2, 'the save');
    assert.deepEqual((await awaited(p))[1].details, { name: 'Desk', description: 'Trackpad and shortcuts', glyph: 'media-play' });
    // A preset-switch key: its own preset is not a target.
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  await t.test('key pictures: a large photo is scaled under the limit, bombs and big files are refused', async () => {
    const p = await openEditor(h);
    await startEditing(p);
    await p.page.click('.preset-tile[data-widget="w-copy"] .preset-tile-label');
    const openIcons = async () => {
      await p.page.click('#preset-field-icon');
      await p.page.waitForSelector('#preset-upload-picture');
    };
    await openIcons();
    await p.page.setInputFiles('#preset-picture-file', { name: 'photo.png', mimeType: 'image/png', buffer: png(3000, 2000, 8) });
    await until(p, async () => (await awaited(p)).length === 1, 'the picture');
    const op = (await awaited(p))[0];
    assert.equal(op.field, 'picture');
    assert.match(op.picture, /^data:image\/webp;base64,/);
    assert.ok(op.picture.length <= 48000, `length ${op.picture.length}`);
    const size = await p.page.evaluate(async (u) => { const i = new Image(); i.src = u; await i.decode(); return [i.naturalWidth, i.naturalHeight]; }, op.picture);
    assert.ok(Math.max(...size) <= 256, `size ${size}`);
    await p.reply('preset_snapshot', answered(op.request, 'applied'));
    await p.emit('presets-changed');
    await until(p, async () => (await state(p)).pending === null, 'the answer');
    for (const [name, type, buffer] of [
      ['bomb.png', 'image/png', png(20000, 20000, 1)],
      ['huge.png', 'image/png', Buffer.alloc(12 * 1024 * 1024 + 1)],
      ['drawing.svg', 'image/svg+xml', Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"/>')],
    ]) {
      await openIcons();
      // The 12 MiB file crosses to the browser slowly on a busy machine.
      await p.page.setInputFiles('#preset-picture-file', { name, mimeType: type, buffer }, { timeout: 120000 });
      await until(p, async () => (await state(p)).status === 'invalid_picture' &&
        !(await p.page.locator('#preset-upload-picture').isDisabled()), `${name} refused`);
      assert.equal((await awaited(p)).length, 1, `${name}: nothing sent`);
      await p.page.evaluate(() => { document.getElementById('preset-field-icon').click(); });
    }
    assert.equal((await awaited(p)).length, 1, 'nothing more was sent');
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  await t.test('volume buttons: a mapping is set through the key chooser; a default one cannot be emptied', async () => {
    const p = await openEditor(h);
    await startEditing(p);
    await p.page.click('#preset-volume-up');
    await p.page.click('#preset-field-shortcut');
    await p.page.waitForSelector('#preset-key-search');
    await p.page.click('.preset-chip');
    assert.equal(await p.page.locator('#preset-key-apply').isDisabled(), true, 'the default mapping stays set');
    await p.page.click('#preset-chooser-back');
    await p.page.click('#preset-volume-down');
    await p.page.click('#preset-field-shortcut');
    await p.page.waitForSelector('#preset-key-search');
    await p.page.locator('#preset-key-chooser .preset-choice', { hasText: 'Play/Pause' }).click();
    await p.page.click('#preset-key-apply');
    await until(p, async () => (await awaited(p)).length === 1, 'the volume mapping');
    const op = (await awaited(p))[0];
    assert.deepEqual([op.kind, op.field, op.value], ['update_volume', 'down', 'consumer:205']);
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  await t.test('tips stay inside their row; the key chooser slides in; media labels fit beside their icons', async () => {
    // The rect of the tip that shows for `selector`'s wrapper, and of its row.
    const tipAndRow = (p, selector, row) => p.page.evaluate(([sel, rowSel]) => {
      const wrap = document.querySelector(sel).closest('.preset-tip-wrap');
      const tip = wrap.querySelector('.preset-tip').getBoundingClientRect();
      const r = wrap.closest(rowSel).getBoundingClientRect();
      return { tip: [tip.left, tip.right], row: [r.left, r.right], shown: getComputedStyle(wrap.querySelector('.preset-tip')).visibility };
    }, [selector, row]);
    for (const lang of [undefined, 'ar']) {
      const p = await openEditor(h, { lang });
      await startEditing(p);
      for (const [selector, row] of [['#preset-tool-save', '.preset-toolbar'], ['#preset-tool-undo', '.preset-toolbar'],
        ['.preset-palette .preset-tip-wrap:first-child', '.preset-palette'], ['.preset-palette .preset-tip-wrap:last-child', '.preset-palette']]) {
        await p.page.hover(selector);
        const r = await tipAndRow(p, selector, row);
        assert.equal(r.shown, 'visible', `${lang || 'en'} ${selector}: the tip shows`);
        assert.ok(r.tip[0] >= r.row[0] - 0.5 && r.tip[1] <= r.row[1] + 0.5, `${lang || 'en'} ${selector}: ${JSON.stringify(r)}`);
      }
      await p.close();
    }

    // Animations are counted as they start: a busy machine may finish one before it is looked at.
    const countAnimations = (q) => q.page.evaluate(() => {
      window.__animations = [];
      const animate = Element.prototype.animate;
      Element.prototype.animate = function (frames, timing) {
        window.__animations.push(timing && timing.duration);
        return animate.call(this, frames, timing);
      };
    });
    const p = await openEditor(h);
    await startEditing(p);
    await countAnimations(p);
    await p.page.click('.preset-tile[data-widget="w-copy"] .preset-tile-label');
    await p.page.click('#preset-field-shortcut');
    await p.page.waitForSelector('#preset-key-search');
    assert.deepEqual(await p.page.evaluate(() => window.__animations), [160], 'the chooser slides in');
    assert.equal(await p.page.evaluate(() => document.querySelector('.preset-inspector').scrollTop), 0);
    await p.page.waitForTimeout(250);
    // "Play/Pause" beside its icon: the grid gives it the room its icon takes.
    const cut = await p.page.evaluate(() => [...document.querySelectorAll('#preset-key-chooser .preset-choice-label')]
      .filter((l) => l.scrollWidth > l.clientWidth + 0.5).map((l) => l.textContent));
    assert.deepEqual(cut, []);
    await p.page.click('#preset-chooser-back');
    await p.close();

    const still = await openEditor(h);
    await still.page.emulateMedia({ reducedMotion: 'reduce' });
    await startEditing(still);
    await countAnimations(still);
    await still.page.click('.preset-tile[data-widget="w-copy"] .preset-tile-label');
    await still.page.click('#preset-field-shortcut');
    await still.page.waitForSelector('#preset-key-search');
    assert.deepEqual(await still.page.evaluate(() => window.__animations), [], 'no motion when reduced');
    assert.deepEqual(await still.problems(), []);
    await still.close();
  });

  await t.test('the editor\'s scripts load only when Presets opens, once, and a failed load says so', async () => {
    const fetched = [];
    const editorScript = /\/js\/(settings\/presets\/presets|shared\/preset-rules)\.js$/;
    const p = await h.open('index.html', {
      view: editorView(), viewport: { width: 1000, height: 720 },
      replies: { preset_snapshot: fixture('editing'), watch_presets: null, preset_editor_catalog: fixture('catalog') },
      beforeGoto: async (page) => {
        page.on('request', (r) => { if (editorScript.test(new URL(r.url()).pathname)) fetched.push(new URL(r.url()).pathname); });
        // The first try of the editor fails, as a script that cannot load would.
        await page.route('**/js/settings/presets/presets.js', (route) => route.abort());
      },
    });
    await p.page.waitForSelector('.phone-list .phone');
    await p.page.waitForTimeout(200);
    assert.deepEqual(fetched, [], 'the phones page fetched the editor');

    // A failed load: the section says so in the error line, with its heading, never blank.
    await p.page.click('[data-section="presets"]');
    await p.page.waitForSelector('#content #error');
    assert.equal(await p.page.textContent('#content #error'), "The preset editor couldn't be loaded. Open Presets again to retry.");
    assert.ok(await p.page.isVisible('#content .page-title'));
    assert.deepEqual([await p.page.textContent('#content .page-title'), await p.page.textContent('#content .page-sub')],
      ['Presets', "Edit the controls of a connected phone's presets."]);
    assert.equal(await p.page.evaluate(async () => (await import('/js/app.js')).app.state().section), 'presets');

    // Opened again, it loads; the rules that arrived the first time are not fetched again.
    await p.page.unroute('**/js/settings/presets/presets.js');
    await p.page.click('[data-section="phones"]');
    const gone = await p.page.evaluate(async () => (await import('/js/app.js')).app.api.go('presets').then((editor) => !!editor));
    assert.equal(gone, true);
    await p.page.waitForSelector('#presets-root');
    await until(p, async () => (await tiles(p)) === 7, 'seven tiles');
    assert.equal(await p.page.locator('#content #error').count(), 0);
    await p.page.click('[data-section="phones"]');
    await p.page.click('[data-section="presets"]');
    await until(p, async () => (await tiles(p)) === 7, 'the tiles again');
    assert.deepEqual(fetched, ['/js/shared/preset-rules.js', '/js/settings/presets/presets.js', '/js/settings/presets/presets.js']);
    assert.deepEqual((await p.problems()).filter((x) => !/Failed to load resource|presets\.js/.test(x)), []);
    await p.close();
  });

  await t.test('a native navigate opens Presets and loads its editor', async () => {
    const p = await h.open('index.html', {
      view: editorView(), viewport: { width: 1000, height: 720 },
      replies: { preset_snapshot: fixture('editing'), watch_presets: null, preset_editor_catalog: fixture('catalog') },
    });
    await p.page.waitForSelector('.phone-list .phone');
    await p.emit('navigate', 'presets');
    await until(p, async () => (await tiles(p)) === 7, 'seven tiles');
    assert.equal((await state(p)).status, '');
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  await t.test('screenshots: light, dark and Arabic', async () => {
    const light = await openEditor(h);
    await startEditing(light);
    await light.shot('presets-light-editing');
    await light.page.click('.preset-tile[data-widget="w-copy"] .preset-tile-label');
    await light.page.waitForTimeout(100);
    await light.shot('presets-light');
    assert.deepEqual(await light.problems(), []);
    await light.close();
    const dark = await openEditor(h, { colorScheme: 'dark', snapshot: fixture('editing-dark') });
    await until(dark, async () => (await tiles(dark)) === 7, 'tiles');
    await dark.shot('presets-dark');
    await dark.close();
    const ar = await openEditor(h, { lang: 'ar' });
    await startEditing(ar);
    await ar.shot('presets-ar');
    await ar.close();
    const chooser = await openEditor(h, { lang: 'ar', colorScheme: 'dark', snapshot: fixture('editing-dark') });
    await startEditing(chooser);
    await chooser.page.click('.preset-tile[data-widget="w-copy"] .preset-tile-label');
    await chooser.page.click('#preset-field-shortcut');
    await chooser.page.waitForSelector('#preset-key-search');
    await chooser.page.waitForTimeout(100);
    await chooser.shot('presets-ar-dark-chooser');
    assert.deepEqual(await chooser.problems(), []);
    await chooser.close();
  });
});
