import test from 'node:test';
import assert from 'node:assert/strict';
import { Devices, Markup } from './load.js';

test('device kind from model and name', () => {
  const cases = [
    ['SM-F956B', '', 'fold'], ['SM-X710', '', 'tablet'], ['SM-T220', '', 'tablet'], ['SM-XA', '', 'android'],
    ['Pixel 9', '', 'android'], ['', "Bob's iPad", 'ipad'], ['iPhone16,1', '', 'iphone'], ['', 'iOS device', 'iphone'],
    ['', 'Kiosk', 'android'], ['Pixel Fold', '', 'fold'], ['', 'Galaxy Tab S9', 'tablet'], ['', 'Table', 'android'],
    ['', 'my tablet', 'tablet'], [null, null, 'android'], ['IPAD', 'iPhone', 'ipad'],
  ];
  for (const [model, name, kind] of cases) assert.equal(Devices.kind(model, name), kind, `${model} / ${name}`);
  assert.deepEqual(Devices.kinds, ['iphone', 'android', 'ipad', 'tablet', 'fold']);
});

test('device pictures: distinct gradient ids, classes, accepted by the markup policy', () => {
  const seen = new Set();
  for (const kind of [...Devices.kinds, 'unknown']) {
    for (const on of [false, true]) {
      const svg = Devices.svg(kind, on);
      const ids = [...svg.matchAll(/ id="([^"]+)"/g)].map((m) => m[1]);
      assert.equal(ids.length, 3);
      for (const id of ids) {
        assert.ok(!seen.has(id), `id ${id} used twice`);
        seen.add(id);
        assert.ok(svg.includes(`url(#${id})`), `${id} is referenced`);
      }
      const shown = kind === 'unknown' ? 'android' : kind;
      assert.match(svg, new RegExp(`class="device ${shown}${on ? ' on' : ''}"`));
      assert.match(svg, /viewBox="0 0 40 48"/);
      assert.match(svg, /aria-hidden="true"/);
      assert.ok(Markup.check(svg), `${kind} passes the markup policy`);
    }
  }
});

test('device picture measures', () => {
  const body = (svg) => /<rect x="([\d.]+)" y="([\d.]+)" width="([\d.]+)" height="([\d.]+)" rx="([\d.]+)"/.exec(svg).slice(1).map(Number);
  assert.deepEqual(body(Devices.svg('iphone')), [8, 1, 24, 46, 6.5]);
  assert.deepEqual(body(Devices.svg('ipad')), [3, 1, 34, 46, 4.5]);
  assert.deepEqual(body(Devices.svg('fold')), [2, 2, 36, 44, 4]);
  assert.match(Devices.svg('android', true), /var\(--accent\)/);
  assert.doesNotMatch(Devices.svg('android', false), /var\(--accent\)/);
});

test('the markup policy accepts drawings only', () => {
  const qr = '<?xml version="1.0" encoding="UTF-8"?>\n<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="16" height="16" viewBox="0 0 16 16" shape-rendering="crispEdges"><rect x="0" y="0" width="16" height="16" fill="#ffffff"/><path fill="#121212" d="M0,0h8v8h-8z"/></svg>\n';
  const cases = [
    [qr, true],
    ['<svg viewBox="0 0 1 1"><path d="M0 0"/></svg>', true],
    ['<svg><g><circle r="1"/></g></svg>', true],
    ['<img src=x onerror=alert(1)>', false],
    ['hello', false],
    ['', false],
    [null, false],
    ['<svg onload="alert(1)"></svg>', false],
    ['<svg><script>alert(1)</script></svg>', false],
    ['<svg><foreignObject><div></div></foreignObject></svg>', false],
    ['<svg><a href="javascript:alert(1)"><rect/></a></svg>', false],
    ['<svg><use href="#x"/></svg>', false],
    ['<svg><rect xlink:href="x"/></svg>', false],
    ['<svg><rect fill="url(https://x/y)"/></svg>', false],
    ['<svg><rect style="background:url(x)"/></svg>', false],
    ['<svg><rect/></svg><img src=x>', false],
    ['<svg><rect x=1 /></svg>', false],
    ['<svg><!-- c --></svg>', false],
    ['<svg><rect fill="&quot;"/></svg>', false],
    ['<svg>text</svg>', true],
    ['<svg><rect/>x<y</svg>', false],
  ];
  for (const [markup, ok] of cases) {
    assert.equal(Markup.check(markup), ok, String(markup));
    if (ok) assert.equal(Markup.html(markup), markup);
    else assert.throws(() => Markup.html(markup), TypeError);
  }
});
