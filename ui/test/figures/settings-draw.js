// Figures of the settings window in chromium with the fake bridge, not a test: the first draw
// of the phones page with 8 phones (from the page's start), and the script time of a redraw
// after "changed" (one phone's state changed each time).
//   node test/figures/settings-draw.js [rounds]
// "first draw" is the end of the first draw's script after the page's start (navigation);
// "first frame" is the first frame painted after it; "page's files in" is when the last of
// the page's scripts and styles had arrived from the test server, which the program serves
// from memory instead. Prints one line per figure and a last JSON line.
'use strict';
const os = require('node:os');
const { launch } = require('../pages/harness.js');
const S = require('../pages/settings-support.js');

const FIRST_GOAL_MS = 100;
const REDRAW_GOAL_MS = 8;

function eightPhones() {
  const phones = [];
  for (let i = 0; i < 8; i++) {
    phones.push(S.phone({ id: 'p' + i, name: 'Phone ' + i, model: i % 2 ? 'Pixel 9' : 'iPhone16,1', connected: i < 2, last_seen: S.SECS - i * 3600, bt_bonded: i % 3 === 0 ? false : null }));
  }
  return S.view({ phones });
}

function median(list) {
  const s = list.slice().sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}
function p95(list) {
  const s = list.slice().sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(s.length * 0.95))];
}
const ms = (x) => `${x.toFixed(1)} ms`;

// Notes the first frame painted after the first phone row appears.
function watchFirstFrame() {
  new MutationObserver(function (_, watch) {
    if (!document.querySelector('.phone')) return;
    watch.disconnect();
    requestAnimationFrame(() => setTimeout(() => { window.__firstFrame = performance.now(); }, 0));
  }).observe(document, { childList: true, subtree: true });
}

(async () => {
  const rounds = Number(process.argv[2] || 5);
  const h = await launch();
  const load = os.loadavg().map((x) => x.toFixed(1)).join(' ');
  const first = [];
  const firstScript = [];
  const ready = [];
  const fetched = [];
  const frame = [];
  const files = [];
  const redraw = [];
  for (let r = 0; r < rounds; r++) {
    const p = await S.open(h, { view: eightPhones(), beforeGoto: (page) => page.addInitScript(watchFirstFrame) });
    await p.page.waitForSelector('.phone');
    await p.page.waitForFunction(() => window.__firstFrame !== undefined);
    const t = await p.page.evaluate(async () => {
      const timing = (await import('/js/app.js')).app.timing();
      return {
        first: timing.first, firstScript: timing.firstScript, ready: timing.ready, fetched: timing.fetched,
        frame: window.__firstFrame,
        // The files the first draw waited for: the parts that load after it are asked for later.
        files: Math.max(...performance.getEntriesByType('resource')
          .filter((e) => /\.(js|css)(\?|$)/.test(e.name) && e.startTime < timing.first).map((e) => e.responseEnd)),
      };
    });
    first.push(t.first);
    firstScript.push(t.firstScript);
    ready.push(t.ready);
    fetched.push(t.fetched);
    frame.push(t.frame);
    files.push(t.files);
    for (let i = 0; i < 20; i++) {
      const v = eightPhones();
      v.phones[i % 8].connected = !v.phones[i % 8].connected; // a real change each time
      await p.change(v);
      redraw.push(await p.page.evaluate(async () => (await import('/js/app.js')).app.timing().last));
    }
    await p.close();
  }
  await h.close();
  const verdict = (value, goal) => (value <= goal ? 'met' : 'missed');
  console.log(`settings window figures, chromium with the fake bridge: ${rounds} page loads, ${redraw.length} redraws, load average ${load} on ${os.cpus().length} cores`);
  console.log(`  first draw of the phones page (8 phones) after the page's start: median ${ms(median(first))}, min ${ms(Math.min(...first))}, max ${ms(Math.max(...first))}; goal ${FIRST_GOAL_MS} ms: ${verdict(median(first), FIRST_GOAL_MS)}`);
  console.log(`    of which the page's files in from the test server: median ${ms(median(files))}; the page's own part after them: median ${ms(median(first.map((f, i) => f - files[i])))}`);
  console.log(`    the window's script runs: median ${ms(median(ready))}; the first view and texts in: median ${ms(median(fetched))}; the first draw's own script: median ${ms(median(firstScript))}, min ${ms(Math.min(...firstScript))}`);
  console.log(`    first frame painted after the page's start: median ${ms(median(frame))}, max ${ms(Math.max(...frame))}`);
  console.log(`  redraw after "changed", script: median ${ms(median(redraw))}, min ${ms(Math.min(...redraw))}, p95 ${ms(p95(redraw))}, max ${ms(Math.max(...redraw))}; goal ${REDRAW_GOAL_MS} ms: ${verdict(median(redraw), REDRAW_GOAL_MS)}`);
  const round = (x, d) => Math.round(x * d) / d;
  console.log(JSON.stringify({
    first_draw_ms_median: round(median(first), 10),
    first_draw_ms_max: round(Math.max(...first), 10),
    files_in_ms_median: round(median(files), 10),
    first_draw_script_ms_median: round(median(firstScript), 10),
    first_draw_script_ms_min: round(Math.min(...firstScript), 10),
    first_draw_ms_min: round(Math.min(...first), 10),
    first_frame_ms_median: round(median(frame), 10),
    redraw_script_ms_median: round(median(redraw), 100),
    redraw_script_ms_p95: round(p95(redraw), 100),
    redraw_script_ms_max: round(Math.max(...redraw), 100),
    rounds,
    load_average: load,
  }));
})();
