// Both pages under the real policy: their scripts run, markup is refused unless it goes
// through the one policy, and the fake bridge answers them.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { launch } = require('./harness.js');
const { view, updates } = require('../fixtures/fixtures.js');

test('both pages under the real policy', async (t) => {
  const h = await launch();
  t.after(() => h.close());
  for (const name of ['index.html', 'flyout.html']) {
    await t.test(name, async () => {
      const p = await open(h, name);
      // The scripts are modules: the page's globals are the bridge's and nothing else.
      const globals = await p.page.evaluate(() => ({
        ours: Object.getOwnPropertyNames(window).filter((n) => /^(MV|__mv)/.test(n)).sort(),
        policy: window.trustedTypes ? true : false,
      }));
      assert.deepEqual(globals, { ours: ['MVShell', '__mvFake'], policy: true });
      const sinks = await p.page.evaluate(async () => {
        const Markup = await import('/js/shared/markup.js');
        const out = {};
        const div = document.createElement('div');
        try { div.innerHTML = '<b>x</b>'; out.plain = 'set'; } catch (e) { out.plain = e.name; }
        try { div.innerHTML = Markup.html('<svg viewBox="0 0 1 1"><rect width="1" height="1"/></svg>'); out.drawing = div.firstChild.nodeName; } catch (e) { out.drawing = e.name; }
        try { Markup.html('<img src=x onerror=alert(1)>'); out.hostile = 'made'; } catch (e) { out.hostile = e.name; }
        try { window.trustedTypes.createPolicy('other', { createHTML: (s) => s }); out.other = 'made'; } catch (e) { out.other = e.name; }
        try { const s = document.createElement('script'); s.textContent = 'window.__inline = 1'; document.body.append(s); out.inline = window.__inline ? 'ran' : 'refused'; } catch (e) { out.inline = e.name; }
        return out;
      });
      assert.deepEqual(sinks, { plain: 'TypeError', drawing: 'svg', hostile: 'TypeError', other: 'TypeError', inline: 'TypeError' });
      // Script URLs: the one policy makes none, so no script element takes a URL, not even one
      // of our own; the modules import one another instead.
      const urls = await p.page.evaluate(() => {
        const tries = ['js/settings/presets/presets.js', '/js/app.js', 'https://example.com/x.js', 'data:text/javascript,1'];
        const out = {};
        tries.forEach((u) => {
          try { document.createElement('script').src = u; out[u] = 'set'; } catch (e) { out[u] = e.name; }
        });
        return out;
      });
      assert.deepEqual(urls, Object.fromEntries(['js/settings/presets/presets.js', '/js/app.js', 'https://example.com/x.js', 'data:text/javascript,1'].map((u) => [u, 'TypeError'])));
      const problems = (await p.problems()).filter((x) => !/trusted|TrustedScript|TrustedHTML|Content Security Policy|require-trusted-types|trusted-types/i.test(x));
      assert.deepEqual(problems, []);
      await p.close();
    });
  }
});

async function open(h, name) {
  return h.open(name, { view: view({}), updates: updates({}) });
}
