// The text lookup of both windows. Holds the English table and the table of the
// current language (both from get_strings), fills "{name}" placeholders and picks plural
// forms. Touches no DOM except the document's language and direction in load, so it runs
// unchanged under node.

var english = {};
var current = {};
var code = 'en';
var loaded = false;
var shared = { mac: false, twin: null, device: undefined, Device: undefined };
var rules = null;

function own(table, key) {
  return table && Object.prototype.hasOwnProperty.call(table, key) && typeof table[key] === 'string';
}

// The text of a key without placeholders: the platform's twin first (".mac" on macOS,
// ".linux" on Linux), then the key in the current language, then English's twin, then the
// key in English, then the key itself.
function raw(key, useTwin) {
  if (useTwin && shared.twin) {
    var twin = key + shared.twin;
    if (own(current, twin)) return current[twin];
    if (own(current, key)) return current[key];
    if (own(english, twin)) return english[twin];
  }
  if (own(current, key)) return current[key];
  if (own(english, key)) return english[key];
  return key;
}

// Replaces every {word} with its value, taken as written: a value holding "$&" or
// "{device}" is not read again. A placeholder without a value stays as it is.
function fill(text, params) {
  if (text.indexOf('{') < 0) return text;
  return text.replace(/\{(\w+)\}/g, function (whole, name) {
    if (params && Object.prototype.hasOwnProperty.call(params, name) && params[name] !== undefined &&
        params[name] !== null) {
      return String(params[name]);
    }
    if ((name === 'device' || name === 'Device') && shared[name] !== undefined) return shared[name];
    return whole;
  });
}

function t(key, params) {
  return fill(raw(String(key), true), params);
}

// The plural category of a whole count of 0 or more in each language that has a table, as
// the engine's locale data gives it. Every count the pages show is such a count, and the
// first Intl.PluralRules that a page makes costs it about 15-20 ms of locale data, inside
// the first draw. Anything else (a fraction, a negative, another language) asks Intl.
function one(n) { return n === 1 ? 'one' : 'other'; }
function millions(n) { return n !== 0 && n % 1000000 === 0 ? 'many' : 'other'; }
var WHOLE = {
  en: one,
  tr: one,
  ja: function () { return 'other'; },
  ko: function () { return 'other'; },
  es: function (n) { return n === 1 ? 'one' : millions(n); },
  pt: function (n) { return n <= 1 ? 'one' : millions(n); },
  ru: function (n) {
    var last = n % 10, two = n % 100;
    if (last === 1 && two !== 11) return 'one';
    if (last >= 2 && last <= 4 && (two < 12 || two > 14)) return 'few';
    return 'many';
  },
  ar: function (n) {
    var two = n % 100;
    if (n <= 2) return ['zero', 'one', 'two'][n];
    if (two >= 3 && two <= 10) return 'few';
    return two >= 11 ? 'many' : 'other';
  }
};

function intlRules() {
  if (!rules || rules.code !== code) {
    var made;
    try {
      made = new Intl.PluralRules(code);
    } catch (e) {
      made = new Intl.PluralRules('en');
    }
    rules = { code: code, rules: made };
  }
  return rules.rules;
}

function category(n) {
  var whole = Object.prototype.hasOwnProperty.call(WHOLE, code) ? WHOLE[code] : null;
  if (whole && Number.isSafeInteger(n) && n >= 0) return whole(n);
  return intlRules().select(n);
}

function count(key, n, params) {
  var formKey = key + '.' + category(n);
  if (!own(current, formKey) && !own(english, formKey)) formKey = key + '.other';
  var all = {};
  if (params) Object.keys(params).forEach(function (name) { all[name] = params[name]; });
  all.count = n;
  return t(formKey, all);
}

function load(payload) {
  var reply = payload || {};
  code = typeof reply.lang === 'string' && reply.lang ? reply.lang : 'en';
  english = reply.en && typeof reply.en === 'object' ? reply.en : reply.strings && typeof reply.strings === 'object' ? reply.strings : {};
  current = reply.strings && typeof reply.strings === 'object' ? reply.strings : english;
  loaded = Object.keys(english).length > 0;
  rules = null;
  var doc = globalThis.document;
  if (doc && doc.documentElement) {
    doc.documentElement.lang = code;
    doc.documentElement.dir = code === 'ar' ? 'rtl' : 'ltr';
  }
}

function ensure(invoke, wanted) {
  var want = wanted || 'en';
  if (loaded && want === code) return Promise.resolve();
  return Promise.resolve(invoke('get_strings', {})).then(load);
}

function setup(platform) {
  shared.mac = platform === 'macos';
  shared.twin = shared.mac ? '.mac' : platform === 'linux' ? '.linux' : null;
  shared.device = raw(shared.mac ? 'device.mac' : 'device.win', false);
  shared.Device = raw(shared.mac ? 'device.title.mac' : 'device.title.win', false);
}

function lang() { return code; }
function keys() { return Object.keys(english); }

export { load, ensure, lang, setup, t, count, keys };
