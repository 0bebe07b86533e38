'use strict';
// The preset editor in the states a user reaches that the first tests never put it in: a
// chosen phone gone offline, a draft of another preset, a save right after typing, a frame
// over the limit, a discarded draft, the focus around menus and choosers.
const test = require('node:test');
const assert = require('node:assert/strict');
const { launch } = require('./harness.js');
const fixtures = require('../fixtures/fixtures.js');
const { fixture, PHONE, editorView, openEditor, state, awaited, until, tiles, answered, startEditing } = require('./presets-support.js');

const OTHER = 'p-other';

test('the preset editor in the states a user reaches', async (t) => {
  const h = await launch();
  t.after(() => h.close());

  await t.test('a chosen phone gone offline can be swapped for one online', async () => {
    const both = editorView({
      preset_phones: [PHONE, OTHER],
      phones: [fixtures.phone({ id: PHONE, name: 'Pixel', connected: true }), fixtures.phone({ id: OTHER, name: 'Galaxy', connected: true })],
    });
    const p = await openEditor(h, { view: both });
    await until(p, async () => (await tiles(p)) === 7, 'seven tiles');
    assert.equal((await state(p)).phone, PHONE);
    await p.setView(editorView({
      preset_phones: [OTHER],
      phones: [fixtures.phone({ id: PHONE, name: 'Pixel', connected: false }), fixtures.phone({ id: OTHER, name: 'Galaxy', connected: true })],
    }));
    await until(p, async () => (await state(p)).status === 'offline', 'offline');
    await p.page.click('#preset-phone-button');
    await p.page.waitForSelector('#preset-phone-options', { timeout: 3000 });
    await p.page.click('#preset-phone-options .menu-item:not([disabled])');
    await until(p, async () => (await state(p)).phone === OTHER, 'the other phone');
    await until(p, async () => (await state(p)).status === '', 'online again');
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  // The phone holds an unsaved draft of "p-media" while its active preset is "p-desk": it
  // answers the watch of "p-desk" with its draft, which the page opens for editing.
  for (const [name, document] of [['with the draft\'s document', 'draft'], ['with no document', null]]) {
    await t.test(`a phone's unsaved draft of another preset is followed, ${name}`, async () => {
      const draft = fixture('browsing');
      draft.result = 'unsaved';
      draft.editing_id = 'p-media';
      draft.active_id = 'p-desk';
      if (document === null) draft.document = null;
      const p = await openEditor(h, { snapshot: draft });
      await until(p, async () => (await state(p)).preset === 'p-media', 'the draft\'s preset');
      const s = await state(p);
      assert.deepEqual([s.editing, s.status], [true, 'unsaved']);
      // Its document shows once the phone mirrors the draft being edited.
      await p.reply('preset_snapshot', Object.assign(fixture('browsing'), { editing_id: 'p-media', active_id: 'p-desk' }));
      await p.emit('presets-changed');
      await until(p, async () => (await tiles(p)) > 0 && (await state(p)).revision === 3, 'the draft drawn');
      assert.equal((await state(p)).editing, true);
      assert.deepEqual(await p.problems(), []);
      await p.close();
    });
  }

  await t.test('Save clicked right after typing a label goes out after the label', async () => {
    const p = await openEditor(h);
    await startEditing(p);
    await p.page.click('.preset-tile[data-widget="w-copy"] .preset-tile-label');
    await p.page.fill('#preset-key-label', 'Copy it');
    await p.page.click('#preset-tool-save');
    await until(p, async () => (await awaited(p)).length === 1, 'the label');
    const first = (await awaited(p))[0];
    assert.deepEqual([first.kind, first.field, first.value], ['update_key', 'label', 'Copy it']);
    await p.reply('preset_snapshot', answered(first.request, 'applied'));
    await p.emit('presets-changed');
    await until(p, async () => (await awaited(p)).length === 2, 'the save after the label\'s answer');
    const save = (await awaited(p))[1];
    assert.deepEqual([save.kind, save.revision], ['save', 13]);
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  await t.test('a frame over the limit says so and keeps the last good layout', async () => {
    const p = await openEditor(h);
    await startEditing(p);
    await until(p, async () => (await state(p)).frame, 'the frame');
    const before = await p.page.locator('.preset-tile[data-widget="w-copy"]').boundingBox();
    // The phone moved a key and painted a frame of 1.5 million characters.
    const big = answered(0, null);
    big.document.canvas_preview = 'data:image/webp;base64,' + 'A'.repeat(1500000);
    const copy = big.document.widgets.find((w) => w.id === 'w-copy');
    copy.row += 1;
    await p.reply('preset_snapshot', big);
    await p.emit('presets-changed');
    await until(p, async () => (await state(p)).status === 'snapshot_too_large', 'the status');
    assert.equal(await p.page.textContent('#presets-root .preset-inspector .preset-status'), 'This preset is too large to show here.');
    assert.equal((await state(p)).frame, true, 'the last frame stays');
    assert.deepEqual(await p.page.locator('.preset-tile[data-widget="w-copy"]').boundingBox(), before, 'on its layout');
    // A frame within the limit again clears it.
    await p.reply('preset_snapshot', answered(0, null, { document: Object.assign(fixture('editing').document, { revision: 14 }) }));
    await p.emit('presets-changed');
    await until(p, async () => (await state(p)).revision === 14 && (await state(p)).status === '', 'the status cleared');
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  // The draft has the Copy key one row down; after Cancel (or "phone_busy", or "missing") the
  // page shows what the phone holds, never the draft just discarded.
  for (const result of ['cancelled', 'phone_busy', 'missing']) {
    await t.test(`after "${result}" the discarded draft is not shown`, async () => {
      const p = await openEditor(h);
      await startEditing(p);
      const tile = p.page.locator('.preset-tile[data-widget="w-copy"]');
      // Where the key sits on the canvas, in whole keys from its corner ("phone_busy" adds a
      // notice line above, which makes the canvas and its cells smaller as it is drawn).
      const place = async () => {
        const [k, c] = [await tile.boundingBox(), await p.page.locator('#preset-canvas').boundingBox()];
        return [Math.round((k.x - c.x) / k.width), Math.round((k.y - c.y) / k.height)];
      };
      const before = await place();
      await p.page.click('.preset-tile[data-widget="w-copy"] .preset-tile-label');
      await p.page.keyboard.press('ArrowDown');
      await until(p, async () => (await awaited(p)).length === 1, 'the move');
      const moved = (request, word) => {
        const s = answered(request, word);
        s.document.widgets.find((w) => w.id === 'w-copy').row += 1;
        return s;
      };
      await p.reply('preset_snapshot', moved((await awaited(p))[0].request, 'applied'));
      await p.emit('presets-changed');
      await until(p, async () => (await place())[1] > before[1], 'the draft drawn');
      await p.page.click('#preset-tool-cancel');
      await until(p, async () => (await awaited(p)).length === 2, 'the cancel');
      const cancel = (await awaited(p))[1];
      assert.equal(cancel.kind, 'cancel');
      // The answer still carries the draft; what the phone holds comes a while later.
      const held = fixture('editing');
      held.document.revision = 14;
      await p.reply('preset_snapshot', { queue: [{ ok: moved(cancel.request, result) }, { ok: held, delay: 1500 }] });
      await p.emit('presets-changed');
      await until(p, async () => (await state(p)).status === result && !(await state(p)).editing, 'browsing again');
      if (result === 'missing') assert.equal(await tile.count(), 0, 'nothing of the draft');
      else assert.deepEqual(await place(), before, 'the layout before the draft');
      await until(p, async () => (await state(p)).revision === 14, 'what the phone holds');
      assert.deepEqual(await place(), before);
      assert.deepEqual(await p.problems(), []);
      await p.close();
    });
  }

  await t.test('an empty preset name is refused in our words, by Enter as by Save', async () => {
    const p = await openEditor(h);
    await startEditing(p);
    for (const how of ['Enter', 'Save']) {
      await p.page.fill('#preset-settings-name', '');
      if (how === 'Enter') await p.page.press('#preset-settings-name', 'Enter');
      else await p.page.click('#preset-tool-save');
      await until(p, async () => (await state(p)).status === 'preset_name_required', `${how}: the status`);
      const field = await p.page.evaluate(() => {
        const f = document.getElementById('preset-settings-name');
        return { message: f.validationMessage, invalid: f.getAttribute('aria-invalid'), focused: document.activeElement === f,
          said: document.getElementById(f.getAttribute('aria-describedby') || 'none')?.textContent };
      });
      assert.deepEqual(field, { message: '', invalid: 'true', focused: true, said: 'Enter a preset name.' }, how);
      assert.equal((await awaited(p)).length, 0, `${how}: nothing is sent`);
      await p.page.fill('#preset-settings-name', 'Desk');
      await until(p, async () => (await state(p)).status === '', `${how}: the status cleared`);
    }
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  await t.test('the focus stays where the user is around menus, choosers, Back and Escape', async () => {
    const p = await openEditor(h);
    await until(p, async () => (await tiles(p)) === 7, 'seven tiles');
    const focused = () => p.page.evaluate(() => {
      const a = document.activeElement;
      return a === document.body || !a ? 'body' : a.id || (a.closest('[id]') ? 'in ' + a.closest('[id]').id : a.className);
    });
    await p.page.click('#preset-phone-button');
    assert.equal(await focused(), 'in preset-phone-options', 'the phone menu takes the focus');
    await p.page.keyboard.press('Escape');
    assert.equal(await focused(), 'preset-phone-button', 'and gives it back');
    await p.page.click('#preset-button');
    assert.equal(await focused(), 'preset-search');
    await p.page.keyboard.press('Escape');
    assert.equal(await focused(), 'preset-button', 'the preset menu gives it back');

    await startEditing(p);
    await p.page.click('.preset-tile[data-widget="w-copy"] .preset-tile-label');
    await p.page.click('#preset-field-fill');
    await until(p, async () => (await p.page.locator('#preset-chooser-fill').count()) === 1, 'the fill chooser');
    // The chooser takes the focus (itself while its choices load, then its first choice).
    assert.ok(await p.page.evaluate(() => document.activeElement.closest('#preset-chooser-fill') !== null), 'the chooser takes the focus');
    await p.page.waitForSelector('#preset-chooser-fill .preset-choice');
    assert.equal(await focused(), 'in preset-chooser-fill', 'and keeps it as its choices come');
    await p.page.keyboard.press('Escape');
    assert.equal(await focused(), 'preset-field-fill', 'and gives it back');

    // Escape in a field: first the typed text goes, then the focus returns to the key.
    await p.page.fill('#preset-key-label', 'typed');
    await p.page.keyboard.press('Escape');
    assert.equal(await p.page.inputValue('#preset-key-label'), 'Copy');
    assert.equal(await focused(), 'preset-key-label');
    await p.page.keyboard.press('Escape');
    assert.equal(await p.page.evaluate(() => document.activeElement.closest('.preset-tile')?.dataset.widget), 'w-copy');

    await p.page.click('#preset-control-back');
    assert.equal(await focused(), 'preset-add-heading', 'Back lands on the palette');

    // A key deleted on the phone while its label is being typed in: its properties go.
    await p.page.click('.preset-tile[data-widget="w-copy"] .preset-tile-label');
    await p.page.click('#preset-key-label');
    const gone = fixture('editing');
    gone.document.revision = 13;
    gone.document.widgets = gone.document.widgets.filter((w) => w.id !== 'w-copy');
    await p.reply('preset_snapshot', gone);
    await p.emit('presets-changed');
    await until(p, async () => (await state(p)).revision === 13, 'the phone\'s change');
    await until(p, async () => (await p.page.locator('#preset-key-label').count()) === 0, 'the deleted key\'s properties gone');
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  await t.test('the smaller ones: tips, Duplicate, the fill, the dialog over a chooser, the palette without the phone', async () => {
    const s = fixture('editing');
    s.document.widgets.find((w) => w.id === 'w-copy').can_duplicate = null;
    const p = await openEditor(h, { snapshot: s });
    await startEditing(p);
    const tipOf = (css) => p.page.evaluate((c) => document.querySelector(c).closest('.preset-tip-wrap')?.querySelector('.preset-tip')?.textContent, css);
    // Rotating has its own tip; the trackpad's tools have theirs.
    await p.page.click('.preset-tile[data-widget="w-scroll"] .preset-tile-label');
    const rotate = await p.page.textContent('#preset-control-rotate .preset-tool-label');
    assert.equal(await tipOf('#preset-control-rotate'), rotate);
    await p.page.click('.preset-tile[data-widget="w-trackpad"] .preset-tile-label');
    const tools = await p.page.$$eval('.preset-tool[aria-pressed]', (list) => list.map((b) => [b.getAttribute('aria-label'),
      b.closest('.preset-tip-wrap')?.querySelector('.preset-tip')?.textContent]));
    assert.deepEqual(tools, [['Scroll', 'Scroll'], ['Gestures', 'Gestures']]);
    // "can_duplicate": null is not a Duplicate that can never be used.
    await p.page.click('.preset-tile[data-widget="w-copy"] .preset-tile-label');
    assert.equal(await p.page.locator('#preset-control-duplicate').count(), 0);
    // The fill swatch shows the catalogue's colour of the key's fill.
    await p.page.click('.preset-tile[data-widget="w-paste"] .preset-tile-label');
    await p.page.click('#preset-field-fill');
    await p.page.waitForSelector('#preset-chooser-fill .preset-choice');
    assert.equal(await p.page.$eval('#preset-field-fill .preset-swatch', (e) => getComputedStyle(e).backgroundColor), 'rgb(220, 120, 60)');
    // Escape in a dialog closes the dialog only, not the chooser under it.
    await p.page.click('#preset-tool-copy');
    await p.page.waitForSelector('#preset-copy-name');
    await p.page.keyboard.press('Escape');
    await until(p, async () => (await p.page.locator('#preset-copy-name').count()) === 0, 'the dialog closed');
    assert.equal(await p.page.locator('#preset-chooser-fill').count(), 1, 'the chooser stays');
    assert.deepEqual(await p.problems(), []);
    await p.close();

    // Before the phone sends its palette, the palette's names are texts, not keys.
    const bare = fixture('editing');
    bare.palette = null;
    bare.action_palette = null;
    const q = await openEditor(h, { snapshot: bare });
    await startEditing(q);
    const names = await q.page.$$eval('.preset-palette-label', (list) => list.map((e) => e.textContent));
    assert.ok(names.length > 0 && names.every((n) => n && !/^presets\./.test(n)), names.join(', '));
    await q.close();
  });
});
