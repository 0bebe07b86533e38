'use strict';
// What the user must see stays in sight in a small window (760 × 540): a dialog's error, the
// last phone row's menu, labels with their words whole, and codes on one line.
const test = require('node:test');
const assert = require('node:assert/strict');
const { launch } = require('./harness.js');
const S = require('./settings-support.js');
const { openEditor, until, startEditing } = require('./presets-support.js');

const SMALL = { width: 760, height: 540 };
const LANGS = ['en', 'ar', 'ja'];

// The words of each visible element of `css` that its lines break inside of (each word's line
// boxes from Range.getClientRects: more than one line is a broken word), and the elements whose
// text is cut (an ellipsis or a clipped end). Words are the language's own (Intl.Segmenter).
function wordsBroken(p, css, lang) {
  return p.page.evaluate(([selector, language]) => {
    const segmenter = new Intl.Segmenter(language, { granularity: 'word' });
    const out = [];
    for (const el of document.querySelectorAll(selector)) {
      if (!el.checkVisibility()) continue;
      const vertical = getComputedStyle(el).writingMode.startsWith('vertical');
      if (vertical ? el.scrollHeight > el.clientHeight + 1 : el.scrollWidth > el.clientWidth + 1) out.push(`cut: ${el.textContent}`);
      const nodes = [];
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      let text = '';
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        nodes.push({ node: n, start: text.length });
        text += n.data;
      }
      const at = (offset) => {
        let i = nodes.length - 1;
        while (i > 0 && nodes[i].start > offset) i -= 1;
        return [nodes[i].node, offset - nodes[i].start];
      };
      for (const s of segmenter.segment(text)) {
        if (!s.isWordLike) continue;
        const range = document.createRange();
        range.setStart(...at(s.index));
        range.setEnd(...at(s.index + s.segment.length));
        const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0)
          .map((r) => Math.round(vertical ? r.left : r.top)));
        if (lines.size > 1) out.push(`${el.textContent} | ${s.segment}`);
      }
    }
    return out;
  }, [css, lang]);
}

test('in sight at 760 × 540', async (t) => {
  const h = await launch();
  t.after(() => h.close());

  await t.test('Send without a kind brings its error into view in the report dialog, announced', async () => {
    for (const lang of LANGS) {
      const p = await S.open(h, { viewport: SMALL, lang });
      await p.page.click('#report-open');
      await p.page.waitForSelector('#report-send');
      await p.page.click('#report-send');
      await p.page.waitForSelector('#report-error');
      const [line, body] = await p.page.evaluate(() => [document.getElementById('report-error'), document.querySelector('.dialog-body')]
        .map((e) => { const r = e.getBoundingClientRect(); return { top: r.top, bottom: r.bottom }; }));
      assert.ok(line.top >= body.top && line.bottom <= body.bottom + 0.5, `${lang}: the error ${JSON.stringify(line)} within the body ${JSON.stringify(body)}`);
      assert.equal(await p.page.getAttribute('#report-error', 'role'), 'alert');
      // Picking a kind and typing keep the place the body was scrolled to.
      const before = await p.page.evaluate(() => document.querySelector('.dialog-body').scrollTop);
      await p.page.click('#report-kind-other', { force: true });
      await p.idle();
      assert.equal(await p.page.evaluate(() => document.querySelector('.dialog-body').scrollTop), before, lang);
      assert.deepEqual(await p.problems(), []);
      await p.close();
    }
  });

  await t.test('the report code stays on one line', async () => {
    for (const lang of LANGS) {
      for (const viewport of [SMALL, { width: 1280, height: 800 }]) {
        const p = await S.open(h, { viewport, lang, replies: { send_report: 'MV-7K2Q' } });
        await p.page.click('#report-open');
        await p.page.click('#report-kind-other');
        await p.page.click('#report-send');
        await p.page.waitForSelector('#report-code');
        const lines = await p.page.evaluate(() => new Set([...document.getElementById('report-code').getClientRects()].map((r) => Math.round(r.top))).size);
        assert.equal(lines, 1, `${lang} at ${viewport.width}`);
        await p.close();
      }
    }
  });

  await t.test('the last phone row\'s menu opens within the window', async () => {
    const ids = ['p1', 'p2', 'p3', 'p4', 'p5'];
    const v = S.view({ phones: ids.map((id, i) => S.phone({ id, name: `Phone ${i + 1}`, connected: id === 'p1' })) });
    for (const lang of LANGS) {
      const p = await S.open(h, { viewport: SMALL, lang, view: v });
      await p.page.evaluate(() => { const c = document.getElementById('content'); c.scrollTop = c.scrollHeight; });
      await p.page.click('[data-key="more:p5"]');
      await p.idle();
      const items = await p.page.$$eval('#menu-p5 [role="menuitem"]', (list) => list.map((i) => {
        const r = i.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return { text: i.textContent, top: r.top, bottom: r.bottom, seen: hit === i || i.contains(hit) };
      }));
      assert.ok(items.length >= 2, lang);
      for (const item of items) {
        assert.ok(item.top >= 0 && item.bottom <= SMALL.height, `${lang}: "${item.text}" inside the window (${item.top}-${item.bottom})`);
        assert.ok(item.seen, `${lang}: "${item.text}" is not covered`);
      }
      // The first row's menu still opens downward.
      await p.page.keyboard.press('Escape');
      await p.page.evaluate(() => { document.getElementById('content').scrollTop = 0; });
      await p.page.click('[data-key="more:p1"]');
      await p.idle();
      const [button, menu] = await p.page.evaluate(() => ['[data-key="more:p1"]', '#menu-p1'].map((c) => document.querySelector(c).getBoundingClientRect().top));
      assert.ok(menu > button, `${lang}: the first row's menu below its button`);
      await p.close();
    }
  });

  const LABELS = '.preset-palette-label, .preset-tool-label, .preset-heading, .preset-volume-name, .preset-volume-label, .preset-picker-name';
  for (const lang of LANGS) {
    await t.test(`${lang}: the editor's labels break between words and show whole`, async () => {
      const p = await openEditor(h, { lang, viewport: SMALL });
      await startEditing(p);
      await p.page.waitForTimeout(100);
      const cases = [['editing', LABELS + (lang === 'ja' ? '' : ', .preset-blocked-label')]];
      const found = {};
      for (const [name, css] of cases) found[name] = await wordsBroken(p, css, lang);
      // The key chooser's heading, beside its Back and Apply.
      await p.page.click('.preset-tile[data-widget="w-copy"] .preset-tile-label');
      await p.page.click('#preset-field-shortcut');
      await p.page.waitForSelector('#preset-key-search');
      await p.page.waitForTimeout(100);
      found['key chooser'] = await wordsBroken(p, '.preset-chooser-head .preset-heading, .preset-tool-label', lang);
      for (const [name, list] of Object.entries(found)) assert.deepEqual(list, [], `${lang}, ${name}`);
      await p.close();
    });
  }

  await t.test('About\'s update text keeps its words whole in every language', async () => {
    const cards = [
      S.fx.updates({ channel: 'direct', current: '1.1.0', available: '1.2.0', trust: 'updater' }),
      S.fx.updates({ channel: 'direct', current: '1.1.0', available: '1.2.0', trust: 'updater', installs: false }),
    ];
    for (const [lang, viewport, updates] of LANGS.flatMap((l) => [SMALL, { width: 960, height: 720 }, { width: 1280, height: 800 }]
      .flatMap((v) => cards.map((c) => [l, v, c])))) {
      {
        const p = await S.open(h, { viewport, lang, updates });
        await p.go('about');
        await p.page.waitForSelector('.update-row .row-desc');
        assert.deepEqual(await wordsBroken(p, '.row-title, .row-desc', lang), [], `${lang} at ${viewport.width}`);
        await p.close();
      }
    }
  });
});
