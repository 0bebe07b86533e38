// Figures of the settings window in chromium with the fake bridge, not a test: the first draw
// of the phones page with 8 phones (from the page's start), and the script time of a redraw
// after "changed". Prints one JSON line.   node test/figures/settings-draw.js [rounds]
'use strict';
const { launch } = require('../pages/harness.js');
const S = require('../pages/settings-support.js');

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

(async () => {
  const rounds = Number(process.argv[2] || 5);
  const h = await launch();
  const first = [];
  const redraw = [];
  for (let r = 0; r < rounds; r++) {
    const p = await S.open(h, { view: eightPhones() });
    await p.page.waitForSelector('.phone');
    first.push(await p.page.evaluate(() => window.MVApp.timing().first));
    for (let i = 0; i < 20; i++) {
      const v = eightPhones();
      v.phones[i % 8].connected = !v.phones[i % 8].connected; // a real change each time
      await p.change(v);
      redraw.push(await p.page.evaluate(() => window.MVApp.timing().last));
    }
    await p.close();
  }
  await h.close();
  const out = {
    first_draw_ms_median: Math.round(median(first) * 10) / 10,
    first_draw_ms_max: Math.round(Math.max(...first) * 10) / 10,
    redraw_script_ms_median: Math.round(median(redraw) * 100) / 100,
    redraw_script_ms_max: Math.round(Math.max(...redraw) * 100) / 100,
    rounds,
  };
  console.log(JSON.stringify(out));
})();
