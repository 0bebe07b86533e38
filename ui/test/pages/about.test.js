// The About page as each install of this system shows it: the Debian package (updated by the
// system's package manager, its maintainer as the packager), the per-user install (updated by
// the program itself) and a build without an update key. Nothing there speaks of another
// system's store or package format, in any language; screenshots in light, dark and Arabic.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { launch } = require('./harness.js');
const S = require('./settings-support.js');

const LANGS = ['en', 'es', 'pt', 'tr', 'ru', 'ar', 'ja', 'ko'];
const MAINTAINER = 'Mirevo <packages@mirevo.example>';
const INSTALLS = {
  package: S.fx.updates({ channel: 'msix', current: '1.1.0', publisher: MAINTAINER, trust: 'package' }),
  'per-user': S.fx.updates({ channel: 'direct', current: '1.1.0', trust: 'updater' }),
  'per-user-update': S.fx.updates({ channel: 'direct', current: '1.1.0', available: '1.2.0', trust: 'updater' }),
  local: S.fx.updates({ channel: 'local', current: '1.1.0', trust: 'none' }),
  // A build tree or an archive only unpacked, with an update key: it checks, it cannot install.
  'unpacked-update': S.fx.updates({ channel: 'direct', current: '1.1.0', available: '1.2.0', trust: 'updater', installs: false }),
};
// Words of the other system, as each table writes them.
const FOREIGN = /Windows|Store|MSIX|Tienda|Loja|Mağaza|Магазин|المتجر|ストア|스토어/;

async function about(h, updates, extra) {
  const p = await S.open(h, Object.assign({ updates }, extra || {}));
  await p.go('about');
  await p.page.waitForSelector('.page[data-page="about"] .app-row');
  return p;
}

async function rows(p) {
  return p.page.$$eval('.page[data-page="about"] .row-text', (els) => els.map((e) => e.innerText.replace(/[\u2066-\u2069]/g, '')));
}

test('about page of each install', async (t) => {
  const h = await launch();
  t.after(() => h.close());
  console.log('screenshots in', h.shots);

  await t.test('the package says who packaged it and that the package manager updates it', async () => {
    const p = await about(h, INSTALLS.package);
    const text = await rows(p);
    assert.deepEqual(text.slice(0, 2), [
      "Installed as a system package\nUpdated by your system's package manager.",
      `Packaged by ${MAINTAINER}\nYour system's package manager installed this package and keeps track of its files.`,
    ]);
    // No update button and no automatic checks: the package manager updates the package.
    assert.equal(await p.count('#update-action'), 0);
    assert.equal(await p.count('#update-checks'), 0);
    assert.match(text[2], /^Mirevo 1\.1\.0\n/);
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  await t.test('the per-user install updates itself', async () => {
    const p = await about(h, INSTALLS['per-user-update']);
    const text = await rows(p);
    assert.equal(text[0], 'Mirevo 1.2.0 is available\nInstalling takes a moment, and Mirevo restarts on its own.');
    assert.equal(await p.text('#update-action'), 'Install update');
    assert.ok(text.some((r) => r.startsWith('Updates from the Mirevo website\n')), text.join(' | '));
    await p.close();
  });

  await t.test('a copy that cannot install says so instead of offering the install', async () => {
    const p = await about(h, INSTALLS['unpacked-update']);
    const text = await rows(p);
    assert.equal(text[0], "Mirevo 1.2.0 is available\nThis copy of Mirevo can look for updates but can't install them. " +
      'Download the new version from the Mirevo website.');
    assert.equal(await p.count('#update-action'), 0);
    // It still checks once a day.
    assert.equal(await p.count('#update-checks'), 1);
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  await t.test('no text of another system in any language', async () => {
    for (const lang of LANGS) {
      for (const [name, updates] of Object.entries(INSTALLS)) {
        const p = await about(h, updates, { lang });
        const text = (await rows(p)).join('\n');
        assert.doesNotMatch(text, FOREIGN, `${lang} ${name}: ${text}`);
        assert.doesNotMatch(text, /\{\w+\}/, `${lang} ${name}: ${text}`);
        await p.close();
      }
    }
  });

  for (const [lang, scheme] of [['en', 'light'], ['en', 'dark'], ['ar', 'light']]) {
    await t.test(`screenshots ${lang} ${scheme}`, async () => {
      for (const name of ['package', 'per-user', 'unpacked-update']) {
        const p = await about(h, INSTALLS[name], { lang, colorScheme: scheme });
        await p.shot(`about-${name}-${lang}-${scheme}`);
        if (scheme === 'light') assert.deepEqual(await p.axe(), [], `${name} ${lang}`);
        await p.close();
      }
    });
  }
});
