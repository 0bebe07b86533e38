'use strict';
// Screenshots of what must stay in sight in a small window, to look at; never passes or fails:
// the report dialog's error, the last phone row's menu, the toolbar's tips, the key chooser's
// heading, the edit caption without hover and About's update text.
// Run from ui/: node test/figures/in-sight-look.js; the files go to $MIREVO_SHOTS.
const path = require('node:path');
const ui = path.join(__dirname, '..', '..');
const { launch } = require(path.join(ui, 'test', 'pages', 'harness.js'));
const S = require(path.join(ui, 'test', 'pages', 'settings-support.js'));
const { openEditor, until, tiles, startEditing } = require(path.join(ui, 'test', 'pages', 'presets-support.js'));

const SMALL = { width: 760, height: 540 };

(async () => {
  const h = await launch();
  const shot = async (p, name) => { await p.page.waitForTimeout(200); console.log(await p.shot(name)); await p.close(); };
  for (const lang of ['en', 'ar']) {
    let p = await S.open(h, { viewport: SMALL, lang });
    await p.page.click('#report-open');
    await p.page.click('#report-send');
    await shot(p, `in-sight-report-error-${lang}`);
    const v = S.view({ phones: ['p1', 'p2', 'p3', 'p4', 'p5'].map((id, i) => S.phone({ id, name: `Phone ${i + 1}` })) });
    p = await S.open(h, { viewport: SMALL, lang, view: v });
    await p.page.evaluate(() => { const c = document.getElementById('content'); c.scrollTop = c.scrollHeight; });
    await p.page.click('[data-key="more:p5"]');
    await shot(p, `in-sight-last-menu-${lang}`);
  }
  for (const [lang, viewport, tool] of [['ja', SMALL, 'undo'], ['ar', SMALL, 'copy'], ['en', { width: 1280, height: 800 }, 'save']]) {
    const p = await openEditor(h, { lang, viewport });
    await startEditing(p);
    await p.page.hover(`.preset-tip-wrap:has(> #preset-tool-${tool})`);
    await shot(p, `in-sight-tip-${tool}-${lang}-${viewport.width}`);
  }
  for (const lang of ['ja', 'ar']) {
    const p = await openEditor(h, { lang, viewport: SMALL });
    await startEditing(p);
    await p.page.click('.preset-tile[data-widget="w-copy"] .preset-tile-label');
    await p.page.click('#preset-field-shortcut');
    await p.page.waitForSelector('#preset-key-search');
    await p.page.mouse.move(1, 1);
    await shot(p, `in-sight-key-chooser-${lang}`);
  }
  {
    const p = await openEditor(h, { viewport: SMALL });
    await until(p, async () => (await tiles(p)) > 0, 'the tiles');
    const cdp = await p.page.context().newCDPSession(p.page);
    await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 1 });
    await p.page.waitForTimeout(200);
    console.log(await p.shot('in-sight-caption-no-hover'));
    await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: false });
    await p.close();
  }
  const updates = S.fx.updates({ channel: 'direct', current: '1.1.0', available: '1.2.0', trust: 'updater', installs: false });
  for (const viewport of [SMALL, { width: 1280, height: 800 }]) {
    const p = await S.open(h, { viewport, lang: 'ja', updates });
    await p.go('about');
    await shot(p, `in-sight-about-ja-${viewport.width}`);
  }
  await h.close();
})();
