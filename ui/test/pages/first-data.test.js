// Both pages served with their first answers inside the page, as the program serves them:
// the first draw takes them and asks nothing first; text that looks like markup stays text;
// a damaged element is ignored; a change missed since the serving is caught after the draw.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { launch, stringsReply } = require('./harness.js');
const { view, phone } = require('../fixtures/fixtures.js');

const SLOW = 20000; // a reply that would hold the first draw back for the whole test
const NAME = '</script><b id="injected">bold</b>&amp;';

const pages = [
  { file: 'index.html', drawn: () => document.querySelector('.phone-list .phone-item') !== null,
    viewport: { width: 900, height: 640 } },
  { file: 'flyout.html', drawn: () => Number(document.getElementById('flyout').dataset.drawn || 0) > 0,
    viewport: { width: 330, height: 600 } },
];

function served(lang) {
  const v = view({ phones: [phone({ id: 'p1', name: NAME, connected: true })] });
  if (lang) v.lang = lang;
  return { v, answers: { get_view: v, get_strings: stringsReply(v.lang || 'en') } };
}

test('pages served with their first answers', async (t) => {
  const h = await launch();
  t.after(() => h.close());

  for (const page of pages) {
    await t.test(`${page.file}: drawn from the served answers, nothing asked first`, async () => {
      const { v, answers } = served();
      const p = await h.open(page.file, {
        view: v, viewport: page.viewport, served: answers,
        replies: { get_view: { ok: v, delay: SLOW }, get_strings: { ok: answers.get_strings, delay: SLOW } },
      });
      await p.page.waitForFunction(page.drawn, null, { timeout: 10000 });
      assert.equal(await p.page.$('#mv-first'), null, 'the element goes once read');
      assert.equal(await p.page.$('#injected'), null, 'no markup from the answers');
      const text = await p.page.evaluate(() => document.body.textContent);
      assert.ok(text.includes(NAME), 'the name shows as text');
      assert.deepEqual(await p.problems(), []);
      // Asked again after the draw, for a change missed since the serving; the texts not.
      await p.page.waitForFunction(() => window.__mvFake.calls().some((c) => c.cmd === 'get_view'));
      const asked = (await p.calls()).map((c) => c.cmd);
      assert.ok(!asked.includes('get_strings'), asked.join(' '));
      await p.close();
    });

    await t.test(`${page.file}: a damaged element is ignored and the page asks`, async () => {
      const { v } = served();
      const p = await h.open(page.file, { view: v, viewport: page.viewport, served: '{"get_view": [unfinished' });
      await p.page.waitForFunction(page.drawn, null, { timeout: 10000 });
      const asked = (await p.calls()).map((c) => c.cmd);
      assert.ok(asked.includes('get_view') && asked.includes('get_strings'), asked.join(' '));
      assert.equal(await p.page.$('#mv-first'), null);
      assert.deepEqual(await p.problems(), []);
      await p.close();
    });
  }

  await t.test('the settings window served in Arabic draws right to left', async () => {
    const { v, answers } = served('ar');
    const p = await h.open('index.html', {
      view: v, lang: 'ar', viewport: pages[0].viewport, served: answers,
      replies: { get_view: { ok: v, delay: SLOW }, get_strings: { ok: answers.get_strings, delay: SLOW } },
    });
    await p.page.waitForFunction(pages[0].drawn, null, { timeout: 10000 });
    assert.equal(await p.page.evaluate(() => document.documentElement.dir), 'rtl');
    await p.shot('first-data-settings-ar');
    await p.close();
  });
});
