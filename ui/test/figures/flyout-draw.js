// Figures, not a test: how long the flyout takes from the "flyout-shown" event to its drawn
// content (the draw done and flyout_fit asked), in chromium with the fake bridge answering at
// once. Three cases: no phones, eight phones shown again unchanged (the usual tray click), and
// eight phones with one phone's state changed before every showing (a real redraw).
// Run: node test/figures/flyout-draw.js [rounds]
'use strict';
const os = require('node:os');
const { launch } = require('../pages/harness.js');
const { cases } = require('../fixtures/fixtures.js');

const GOAL_MS = 50;

async function main() {
  const rounds = Number(process.argv[2] || 50);
  const h = await launch();
  const load = os.loadavg().map((x) => x.toFixed(1)).join(' ');
  console.log(`flyout draw figures: ${rounds} rounds each, load average ${load} on ${os.cpus().length} cores, goal p95 within ${GOAL_MS} ms`);
  let worst = 0;
  try {
    for (const [label, name, changing] of [['no phones', 'empty', false], ['eight phones, unchanged', 'eight', false], ['eight phones, changed each time', 'eight', true]]) {
      const view = cases(Date.now())[name].view;
      const p = await h.open('flyout.html', { view, viewport: { width: 330, height: 700 } });
      await p.page.waitForSelector('.fly-foot');
      const times = await p.page.evaluate(async ([n, v, change]) => {
        const root = document.getElementById('flyout');
        const out = [];
        for (let i = 0; i < n; i++) {
          if (change) {
            v.phones[i % v.phones.length].connected = !v.phones[i % v.phones.length].connected;
            window.__mvFake.reply('get_view', { ok: v });
          }
          const t0 = performance.now();
          const drawn = new Promise((resolve) => {
            const watch = new MutationObserver(() => { watch.disconnect(); resolve(performance.now()); });
            watch.observe(root, { attributes: true, attributeFilter: ['data-drawn'] });
          });
          window.__mvFake.emit('flyout-shown', null);
          out.push((await drawn) - t0);
          await new Promise((r) => setTimeout(r, 20));
        }
        return out;
      }, [rounds, view, changing]);
      times.sort((a, b) => a - b);
      const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
      worst = Math.max(worst, at(0.95));
      console.log(`  ${label}: flyout-shown to drawn: median ${at(0.5).toFixed(1)} ms, p95 ${at(0.95).toFixed(1)} ms, max ${at(1).toFixed(1)} ms`);
      await p.close();
    }
  } finally {
    await h.close();
  }
  console.log(`  goal (p95 within ${GOAL_MS} ms): ${worst <= GOAL_MS ? 'met' : 'missed'} (worst p95 ${worst.toFixed(1)} ms)`);
}

main().catch((e) => { console.error(e); process.exit(1); });
