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
      const globals = await p.page.evaluate(() => ({
        strings: typeof window.MVStrings, model: typeof window.MVModel, markup: typeof window.MVMarkup,
        policy: window.trustedTypes ? true : false,
      }));
      assert.deepEqual(globals, { strings: 'object', model: 'object', markup: 'object', policy: true });
      const sinks = await p.page.evaluate(() => {
        const out = {};
        const div = document.createElement('div');
        try { div.innerHTML = '<b>x</b>'; out.plain = 'set'; } catch (e) { out.plain = e.name; }
        try { div.innerHTML = window.MVMarkup.html('<svg viewBox="0 0 1 1"><rect width="1" height="1"/></svg>'); out.drawing = div.firstChild.nodeName; } catch (e) { out.drawing = e.name; }
        try { window.MVMarkup.html('<img src=x onerror=alert(1)>'); out.hostile = 'made'; } catch (e) { out.hostile = e.name; }
        try { window.trustedTypes.createPolicy('other', { createHTML: (s) => s }); out.other = 'made'; } catch (e) { out.other = e.name; }
        try { const s = document.createElement('script'); s.textContent = 'window.__inline = 1'; document.body.append(s); out.inline = window.__inline ? 'ran' : 'refused'; } catch (e) { out.inline = e.name; }
        return out;
      });
      assert.deepEqual(sinks, { plain: 'TypeError', drawing: 'svg', hostile: 'TypeError', other: 'TypeError', inline: 'TypeError' });
      // Script URLs: exactly our listed scripts, on the page's own origin; nothing else.
      const urls = await p.page.evaluate(() => {
        const tries = ['js/presets.js', 'js/preset-rules.js', 'js/app.js', '/js/presets.js', './js/presets.js',
          'js/../js/presets.js', 'JS/presets.js', 'js/presets.js?x', 'js/presets.js#x', ' js/presets.js',
          'https://example.com/js/presets.js', '//example.com/js/presets.js', 'data:text/javascript,1', 'javascript:1', null];
        const out = {};
        tries.forEach((u) => {
          try { const v = window.MVMarkup.scriptURL(u); out[u] = v instanceof window.TrustedScriptURL ? String(v) : 'untrusted'; } catch (e) { out[u] = e.name; }
        });
        try { document.createElement('script').src = '/js/presets.js'; out.plain = 'set'; } catch (e) { out.plain = e.name; }
        return out;
      });
      const refused = {};
      for (const u of ['js/app.js', '/js/presets.js', './js/presets.js', 'js/../js/presets.js', 'JS/presets.js', 'js/presets.js?x',
        'js/presets.js#x', ' js/presets.js', 'https://example.com/js/presets.js', '//example.com/js/presets.js',
        'data:text/javascript,1', 'javascript:1', 'null', 'plain']) refused[u] = 'TypeError';
      assert.deepEqual(urls, Object.assign({ 'js/presets.js': `${h.origin}/js/presets.js`, 'js/preset-rules.js': `${h.origin}/js/preset-rules.js` }, refused));
      const problems = (await p.problems()).filter((x) => !/trusted|TrustedScript|TrustedHTML|Content Security Policy|require-trusted-types|trusted-types/i.test(x));
      assert.deepEqual(problems, []);
      await p.close();
    });
  }
});

async function open(h, name) {
  return h.open(name, { view: view({}), updates: updates({}) });
}
