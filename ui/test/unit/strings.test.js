import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Strings, ui, table, strings, use } from './load.js';

// Every language that has a text table.
const LANGUAGES = fs.readdirSync(path.join(ui, 'i18n')).filter((f) => f.endsWith('.json')).map((f) => f.slice(0, -5));

test('load takes the reply and falls back to English, then to the key', () => {
  Strings.load({ lang: 'ja', strings: { 'only.ja': 'ja text', 'both': 'ja both' }, en: { 'both': 'en both', 'only.en': 'en text' } });
  assert.equal(Strings.lang(), 'ja');
  assert.equal(Strings.t('both'), 'ja both');
  assert.equal(Strings.t('only.en'), 'en text');
  assert.equal(Strings.t('missing.key'), 'missing.key');
  assert.deepEqual(Strings.keys(), ['both', 'only.en']);
});

test('load without a language or an English table', () => {
  const cases = [
    { payload: {}, lang: 'en', key: 'a', text: 'a' },
    { payload: null, lang: 'en', key: 'a', text: 'a' },
    { payload: { strings: { a: 'A' } }, lang: 'en', key: 'a', text: 'A' },
    { payload: { lang: 'ru', en: { a: 'A' } }, lang: 'ru', key: 'a', text: 'A' },
  ];
  for (const c of cases) {
    Strings.load(c.payload);
    assert.equal(Strings.lang(), c.lang, JSON.stringify(c.payload));
    assert.equal(Strings.t(c.key), c.text, JSON.stringify(c.payload));
  }
});

test('ensure fetches only when the language differs or nothing is loaded', async () => {
  Strings.load({});
  const asked = [];
  const invoke = (cmd, args) => { asked.push(cmd); return Promise.resolve(strings('es')); };
  await Strings.ensure(invoke, 'es');
  assert.deepEqual(asked, ['get_strings']);
  await Strings.ensure(invoke, 'es');
  assert.deepEqual(asked, ['get_strings']);
  await Strings.ensure(invoke, 'ar');
  assert.equal(asked.length, 2);
  assert.equal(Strings.lang(), 'es');
});

test('the macOS twin is used on macOS only', () => {
  use('en', 'windows');
  assert.equal(Strings.t('advice.stale.body'),
    'This PC still holds it, and an old pairing can block a new one. Remove it here, then add this PC again from the phone.');
  assert.equal(Strings.t('phones.add.button'), 'Add phone');
  use('en', 'macos');
  assert.equal(Strings.t('phones.add.button'), 'Add Phone');
  assert.match(Strings.t('advice.stale.body'), /System Settings/);
  // A language without the twin takes its own plain key before English's twin.
  Strings.load({ lang: 'xx', strings: { k: 'xx plain' }, en: { k: 'en plain', 'k.mac': 'en mac' } });
  Strings.setup('macos');
  assert.equal(Strings.t('k'), 'xx plain');
  Strings.load({ lang: 'xx', strings: {}, en: { k: 'en plain', 'k.mac': 'en mac' } });
  Strings.setup('macos');
  assert.equal(Strings.t('k'), 'en mac');
});

test('the Linux twin is used on Linux only, and never the other system\'s', () => {
  const twins = { k: 'plain', 'k.linux': 'linux', 'k.mac': 'mac', only: 'only plain', 'device.win': 'this PC' };
  const cases = [['windows', 'k', 'plain'], ['linux', 'k', 'linux'], ['macos', 'k', 'mac'], ['linux', 'only', 'only plain']];
  for (const [platform, key, text] of cases) {
    Strings.load({ lang: 'en', en: twins });
    Strings.setup(platform);
    assert.equal(Strings.t(key), text, platform + ' ' + key);
  }
  // A language without the twin takes its own plain key before English's twin.
  Strings.load({ lang: 'xx', strings: { k: 'xx plain' }, en: twins });
  Strings.setup('linux');
  assert.equal(Strings.t('k'), 'xx plain');
  Strings.load({ lang: 'xx', strings: { 'k.linux': 'xx linux' }, en: twins });
  Strings.setup('linux');
  assert.equal(Strings.t('k'), 'xx linux');
  // The shipped tables: every language has every twin of English, so no Windows text shows.
  for (const lang of LANGUAGES) {
    use(lang, 'linux');
    const own = table(lang);
    for (const key of Object.keys(table('en')).filter((k) => k.endsWith('.linux'))) {
      assert.equal(Strings.t(key.slice(0, -'.linux'.length)), own[key].includes('{') ? Strings.t(key) : own[key], lang + ' ' + key);
    }
  }
});

test('placeholders', () => {
  Strings.load({ lang: 'en', en: { 'device.win': 'this PC', 'device.title.win': 'This PC', p: 'A {name} on {device} ({Device}) {missing} {count}' } });
  Strings.setup('windows');
  const cases = [
    [{ name: 'Bob' }, 'A Bob on this PC (This PC) {missing} {count}'],
    [{ name: '$& $1 $$' }, 'A $& $1 $$ on this PC (This PC) {missing} {count}'],
    [{ name: '{device}' }, 'A {device} on this PC (This PC) {missing} {count}'],
    [{ device: 'my box' }, 'A {name} on my box (This PC) {missing} {count}'],
    [{ name: 0, count: 0 }, 'A 0 on this PC (This PC) {missing} 0'],
    [{ name: null }, 'A {name} on this PC (This PC) {missing} {count}'],
    [undefined, 'A {name} on this PC (This PC) {missing} {count}'],
  ];
  for (const [params, text] of cases) assert.equal(Strings.t('p', params), text, JSON.stringify(params));
});

test('"{device}" reads "this PC" in English on Windows, "this Mac" on macOS', () => {
  use('en', 'windows');
  assert.equal(Strings.t('phones.subtitle'), 'Your phones type, click and scroll on this PC over Wi‑Fi or Bluetooth.');
  use('en', 'macos');
  assert.match(Strings.t('phones.subtitle'), /on this Mac over/);
});

test('plural forms follow each language', () => {
  const cases = [
    ['en', 0, 'ago.minutes.other'], ['en', 1, 'ago.minutes.one'], ['en', 2, 'ago.minutes.other'],
    ['ja', 1, 'ago.minutes.other'], ['ja', 2, 'ago.minutes.other'],
    ['ar', 0, 'ago.minutes.zero'], ['ar', 1, 'ago.minutes.one'], ['ar', 2, 'ago.minutes.two'],
    ['ar', 3, 'ago.minutes.few'], ['ar', 11, 'ago.minutes.many'], ['ar', 100, 'ago.minutes.other'],
    ['ru', 1, 'ago.minutes.one'], ['ru', 2, 'ago.minutes.few'], ['ru', 5, 'ago.minutes.many'],
    ['ru', 21, 'ago.minutes.one'],
    ['es', 1, 'ago.minutes.one'], ['es', 1000000, 'ago.minutes.many'],
  ];
  for (const [code, n, key] of cases) {
    use(code);
    const expected = table(code)[key].replace('{count}', String(n));
    assert.equal(Strings.count('ago.minutes', n), expected, `${code} ${n}`);
  }
});

test('the plural forms of whole counts are those of the locale data, in every language', () => {
  // Each form's text names its category, so a count reads back which one was chosen.
  const forms = {};
  for (const c of ['zero', 'one', 'two', 'few', 'many', 'other']) forms['x.' + c] = c;
  const counts = [];
  for (let n = 0; n <= 2500; n++) counts.push(n);
  counts.push(1000000, 1000001, 2000000, 10000000, 1001000, 1000111, 123456789);
  // Fractions, negatives and a language without a table go to the locale data itself.
  const others = [1.5, 0.5, 2.25, -1, -2, 101.1];
  for (const code of LANGUAGES.concat(['fr', 'pl'])) {
    Strings.load({ lang: code, strings: forms, en: forms });
    const intl = new Intl.PluralRules(code);
    for (const n of code === 'fr' || code === 'pl' ? counts.slice(0, 200) : counts.concat(others)) {
      assert.equal(Strings.count('x', n), intl.select(n), `${code} ${n}`);
    }
  }
});

test('a missing plural form takes ".other"', () => {
  Strings.load({ lang: 'ar', strings: { 'x.other': '{count} other' }, en: { 'x.one': 'one', 'x.other': '{count} en' } });
  assert.equal(Strings.count('x', 2), '2 other');
  assert.equal(Strings.count('x', 1), 'one');  // English has "one"; the key falls back to English's text
  assert.equal(Strings.count('x', 5, { count: 9 }), '5 other');
});

test('load sets the document language and direction when a document exists', () => {
  const element = { lang: '', dir: '' };
  globalThis.document = { documentElement: element };
  try {
    use('ar');
    assert.deepEqual(element, { lang: 'ar', dir: 'rtl' });
    use('ko');
    assert.deepEqual(element, { lang: 'ko', dir: 'ltr' });
  } finally {
    delete globalThis.document;
  }
});
