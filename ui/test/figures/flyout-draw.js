// Figures, not a test: how long the flyout takes from the "flyout-shown" event to its drawn
// content (the draw done and flyout_fit asked), in chromium with the fake bridge answering at
// once. Run: node test/figures/flyout-draw.js [rounds]
'use strict';
const { launch } = require('../pages/harness.js');
const { cases } = require('../fixtures/fixtures.js');

async function main() {
  const rounds = Number(process.argv[2] || 50);
  const h = await launch();
  try {
    for (const name of ['empty', 'eight']) {
      const p = await h.open('flyout.html', { view: cases(Date.now())[name].view, viewport: { width: 330, height: 700 } });
      await p.page.waitForSelector('.fly-foot');
      const times = await p.page.evaluate(async (n) => {
        const root = document.getElementById('flyout');
        const out = [];
        for (let i = 0; i < n; i++) {
          const before = root.dataset.drawn;
          const t0 = performance.now();
          const drawn = new Promise((resolve) => {
            const watch = new MutationObserver(() => {
              if (root.dataset.drawn !== before) { watch.disconnect(); resolve(performance.now()); }
            });
            watch.observe(root, { attributes: true, attributeFilter: ['data-drawn'] });
          });
          window.__mvFake.emit('flyout-shown', null);
          out.push((await drawn) - t0);
          await new Promise((r) => setTimeout(r, 20));
        }
        return out;
      }, rounds);
      times.sort((a, b) => a - b);
      const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(1);
      console.log(`flyout ${name}: flyout-shown to drawn, ${rounds} rounds: median ${at(0.5)} ms, p95 ${at(0.95)} ms, max ${at(1)} ms`);
      await p.close();
    }
  } finally {
    await h.close();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
