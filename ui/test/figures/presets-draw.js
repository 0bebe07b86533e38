'use strict';
// Figures of the presets section in chromium (prints them; never passes or fails):
//  - a snapshot of about 1 MiB with 300 widgets, from "presets-changed" to the canvas drawn;
//  - one pointer-move step of a tile drag, script time.
// Run from ui/: node test/figures/presets-draw.js
const fs = require('node:fs');
const path = require('node:path');
const ui = path.join(__dirname, '..', '..');
const { launch } = require(path.join(ui, 'test', 'pages', 'harness.js'));
const fixtures = require(path.join(ui, 'test', 'fixtures', 'fixtures.js'));
const fixture = (n) => JSON.parse(fs.readFileSync(path.join(ui, 'test', 'fixtures', 'presets', `${n}.json`), 'utf8'));

function large() {
  const s = fixture('editing');
  const key = s.document.widgets.find((w) => w.id === 'w-copy');
  const widgets = [];
  for (let i = 0; i < 300; i += 1) {
    const w = JSON.parse(JSON.stringify(key));
    w.id = `k${i}`;
    w.col = i % 20;
    w.row = Math.floor(i / 20);
    w.label = `Key ${i}`;
    w.key.label = `Key ${i}`;
    widgets.push(w);
  }
  s.document.widgets = widgets;
  s.document.columns = 20;
  s.document.rows = 16;
  s.document.blocked = [{ col: 19, row: 15, cols: 1, rows: 1 }];
  return s;
}

(async () => {
  const h = await launch();
  const view = fixtures.view({ preset_phones: ['p-pixel'], window_visible: true, phones: [fixtures.phone({ id: 'p-pixel', connected: true })] });
  const first = fixture('editing');
  const p = await h.open('index.html', { view, viewport: { width: 1280, height: 800 },
    replies: { preset_snapshot: first, watch_presets: null, edit_preset: true } });
  // The window draws the section, as when the user picks it; the reply is stamped when it
  // reaches the page (the fake bridge has parsed it).
  await p.page.waitForFunction(async () => (await import('/js/app.js')).app.api.view() !== null &&
    document.querySelector('[data-section="presets"]') !== null);
  await p.page.evaluate(async () => {
    const api = (await import('/js/app.js')).app.api;
    const invoke = api.invoke;
    api.invoke = (c, a) => invoke(c, a).then((r) => { if (c === 'preset_snapshot') window.__replied = performance.now(); return r; });
    api.go('presets');
  });
  await p.page.waitForSelector('.preset-tile');
  await p.page.click('#preset-tool-edit');
  await p.page.waitForSelector('#preset-tool-save');
  // A frame of about 1 MiB: noise drawn and encoded in the page, so it is a real WebP.
  const snapshot = large();
  snapshot.document.canvas_preview = await p.page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 1000; c.height = 800;
    const g = c.getContext('2d');
    const img = g.createImageData(c.width, c.height);
    for (let i = 0; i < img.data.length; i += 1) img.data[i] = (i * 2654435761 >>> 13) & 255;
    g.putImageData(img, 0, 0);
    return c.toDataURL('image/webp', 0.9);
  });
  snapshot.document.canvas_artwork_version = 0;
  const bytes = JSON.stringify(snapshot).length;
  const runs = [];
  for (let run = 0; run < 12; run += 1) {
    snapshot.document.revision = 100 + run;
    snapshot.document.widgets[0].label = `run ${run}`;
    snapshot.document.canvas_preview = snapshot.document.canvas_preview.replace(/=*$/, '') ; // same frame text
    await p.reply('preset_snapshot', snapshot);
    runs.push(await p.page.evaluate(async (rev) => {
      const editor = (await import('/js/app.js')).app.api.editor();
      return new Promise((resolve) => {
        const t0 = performance.now();
        window.__mvFake.emit('presets-changed', null);
        (function check() {
          const done = editor.state().revision === rev && document.querySelectorAll('.preset-tile').length === 300;
          // Drawn: after the next frame's style, layout and paint (a message posted from the
          // animation frame runs once that frame is done).
          if (done) {
            requestAnimationFrame(() => {
              const channel = new MessageChannel();
              channel.port1.onmessage = () => { const end = performance.now(); resolve([end - t0, end - window.__replied]); };
              channel.port2.postMessage(0);
            });
          }
          else setTimeout(check, 0);
        })();
      });
    }, snapshot.document.revision));
  }
  // One drag step: a press on a tile, then pointer moves timed around their handlers.
  const tile = p.page.locator('.preset-tile[data-widget="k21"]');
  const b = await tile.boundingBox();
  await p.page.evaluate(() => document.querySelector('.preset-tile[data-widget="k21"]').addEventListener('pointerdown', (e) => { window.__pid = e.pointerId; }, { capture: true }));
  await p.page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
  await p.page.mouse.down();
  const steps = await p.page.evaluate(([x, y]) => {
    const node = document.querySelector('.preset-tile[data-widget="k21"]');
    const out = [];
    for (let i = 1; i <= 200; i += 1) {
      const ev = new PointerEvent('pointermove', { pointerId: window.__pid, clientX: x + i, clientY: y + (i % 7), bubbles: true });
      const t0 = performance.now();
      node.dispatchEvent(ev);
      out.push(performance.now() - t0);
    }
    return out;
  }, [b.x + b.width / 2, b.y + b.height / 2]);
  await p.page.mouse.up();
  const median = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];
  const max = (a) => Math.max(...a);
  console.log(`snapshot text: ${(bytes / 1048576).toFixed(2)} MiB, 300 widgets`);
  const total = runs.map((r) => r[0]);
  const script = runs.map((r) => r[1]);
  console.log(`presets-changed to canvas drawn: median ${median(total).toFixed(1)} ms, max ${max(total).toFixed(1)} ms (${runs.length} runs; the first decodes the frame; includes the fake bridge's own JSON copy of the reply)`);
  console.log(`  of which from the reply to the canvas drawn: median ${median(script).toFixed(1)} ms, max ${max(script).toFixed(1)} ms`);
  console.log(`drag step (script): median ${median(steps).toFixed(3)} ms, max ${max(steps).toFixed(3)} ms (${steps.length} steps)`);
  await p.close();
  await h.close();
})();
