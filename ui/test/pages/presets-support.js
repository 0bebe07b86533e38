// What the preset editor's page tests share: the fixtures the native side wrote, the editor
// opened in the settings window, its state words and the edits sent.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const assert = require('node:assert/strict');
const fixtures = require('../fixtures/fixtures.js');

// A PNG of width × height: 8-bit grey gradient, or 1-bit zeros (a picture bomb).
function png(width, height, bits) {
  const chunk = (type, body) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(body.length, 0);
    head.write(type, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(Buffer.concat([head.subarray(4), body])) >>> 0, 0);
    return Buffer.concat([head, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = bits;
  ihdr[9] = 0;
  const rowBytes = Math.ceil((width * bits) / 8);
  const raw = Buffer.alloc((rowBytes + 1) * height);
  if (bits === 8) for (let y = 0; y < height; y += 1) for (let x = 0; x < width; x += 1) raw[y * (rowBytes + 1) + 1 + x] = (x + y) & 255;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw, { level: 9 })), chunk('IEND', Buffer.alloc(0))]);
}

const presetsDir = path.join(__dirname, '..', 'fixtures', 'presets');
// The reply text as the bridge hands it over: parsed in the page, so 2^53 + 1 arrives rounded.
const fixture = (name) => JSON.parse(fs.readFileSync(path.join(presetsDir, `${name}.json`), 'utf8'));

const PHONE = 'p-pixel';
function editorView(extra) {
  return fixtures.view(Object.assign({
    preset_phones: [PHONE],
    window_visible: true,
    phones: [fixtures.phone({ id: PHONE, connected: true })],
  }, extra || {}));
}

// Opens the settings window and goes to its presets section, as the sidebar does.
// p.setView(view) hands the window a new view, as the native "changed" does.
async function openEditor(h, options) {
  const o = options || {};
  const replies = Object.assign({
    preset_snapshot: o.snapshot || fixture('editing'),
    watch_presets: null,
    edit_preset: true,
    preset_interaction: null,
    preset_editor_catalog: fixture('catalog'),
  }, o.replies || {});
  const p = await h.open('index.html', {
    view: o.view || editorView(), lang: o.lang, colorScheme: o.colorScheme,
    viewport: o.viewport || { width: 1000, height: 720 }, replies,
  });
  await p.page.waitForFunction(async () => (await import('/js/app.js')).app.api.view() !== null &&
    document.querySelector('[data-section="presets"]') !== null);
  await p.page.evaluate(async () => (await import('/js/app.js')).app.api.go('presets'));
  await p.page.waitForSelector('#presets-root');
  p.setView = async (v) => {
    await p.reply('get_view', v);
    await p.page.evaluate(async () => (await import('/js/app.js')).app.refresh());
  };
  return p;
}

const state = (p) => p.page.evaluate(async () => (await import('/js/app.js')).app.api.editor().state());
const edits = async (p) => (await p.calls()).filter((c) => c.cmd === 'edit_preset').map((c) => c.args.operation);
const awaited = async (p) => (await edits(p)).filter((op) => op.request > 0);
// Waits up to 15 s: a busy machine can take seconds over what takes milliseconds alone.
async function until(p, fn, what) {
  const end = Date.now() + 15000;
  while (Date.now() < end) {
    if (await fn()) return;
    await p.page.waitForTimeout(20);
  }
  if (await fn()) return;
  assert.fail(`timed out waiting for ${what}`);
}
const tiles = (p) => p.page.locator('.preset-tile').count();

// The editing fixture as the phone answers an edit: a new revision, the result and response.
function answered(request, result, extra) {
  const s = fixture('editing');
  s.document.revision = 13;
  s.result = result;
  s.response = request;
  s.interaction = null;
  return Object.assign(s, extra || {});
}

async function startEditing(p) {
  await until(p, async () => (await tiles(p)) > 0, 'the tiles');
  await p.page.click('#preset-tool-edit');
  await until(p, async () => (await state(p)).editing, 'editing');
  await until(p, async () => (await p.page.locator('#preset-tool-save').count()) > 0, 'the toolbar');
}

// Until no animation runs (the header's colour eases between modes).
const settled = (p) => p.page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));

// The editor opened in a mode: "preview" (as it opens), "editing" or "offline". The phone
// answers a dark window with its dark frame.
async function inMode(h, mode, options) {
  const o = Object.assign({}, options);
  if (!o.snapshot && o.colorScheme === 'dark') o.snapshot = fixture('editing-dark');
  const p = await openEditor(h, o);
  await until(p, async () => (await tiles(p)) > 0, 'the tiles');
  if (mode === 'editing') await startEditing(p);
  if (mode === 'offline') {
    await p.setView(editorView({ preset_phones: [], phones: [fixtures.phone({ id: PHONE, connected: false })] }));
    await until(p, async () => (await state(p)).status === 'offline', 'offline');
  }
  await p.page.mouse.move(1, 1);
  await settled(p);
  return p;
}

module.exports = { png, fixture, PHONE, editorView, openEditor, state, edits, awaited, until, tiles, answered, startEditing, settled, inMode };
