// MVStrings: the text lookup of both windows. Holds the English table and the table of the
// current language (both from get_strings), fills "{name}" placeholders and picks plural
// forms through Intl.PluralRules. Touches no DOM except the document's language and
// direction in load, so it runs unchanged under node.
(function (root) {
  'use strict';

  var english = {};
  var current = {};
  var code = 'en';
  var loaded = false;
  var shared = { mac: false, device: undefined, Device: undefined };
  var rules = null;

  function own(table, key) {
    return table && Object.prototype.hasOwnProperty.call(table, key) && typeof table[key] === 'string';
  }

  // The text of a key without placeholders: the ".mac" twin first on macOS, then the key in
  // the current language, then in English, then the key itself.
  function raw(key, useMac) {
    if (useMac && shared.mac) {
      if (own(current, key + '.mac')) return current[key + '.mac'];
      if (own(current, key)) return current[key];
      if (own(english, key + '.mac')) return english[key + '.mac'];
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

  function pluralRules() {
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

  // Brings the engine's locale data in ahead of the first count: the first plural rules a
  // page makes cost far more than later ones (about 20 ms in the program's web view). The
  // settings window calls this while its first replies are on their way, so that its first
  // draw does not pay for it. Changes no text.
  function prepare() {
    try {
      new Intl.PluralRules().select(1);
    } catch (e) { /* the rules are made on first use anyway */ }
  }

  function count(key, n, params) {
    var category = pluralRules().select(n);
    var formKey = key + '.' + category;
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
    var doc = root.document;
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
    shared.device = raw(shared.mac ? 'device.mac' : 'device.win', false);
    shared.Device = raw(shared.mac ? 'device.title.mac' : 'device.title.win', false);
  }

  var api = {
    load: load,
    ensure: ensure,
    lang: function () { return code; },
    setup: setup,
    prepare: prepare,
    t: t,
    count: count,
    keys: function () { return Object.keys(english); }
  };
  root.MVStrings = Object.freeze(api);
  if (typeof module === 'object' && module.exports) module.exports = root.MVStrings;
})(typeof window !== 'undefined' ? window : globalThis);
