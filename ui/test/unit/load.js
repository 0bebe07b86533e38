// Loads the DOM-free scripts into node's global object, as a page's script tags would, and
// the text tables as get_strings answers them.
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const ui = path.join(__dirname, '..', '..');
require(path.join(ui, 'js', 'strings.js'));
require(path.join(ui, 'js', 'markup.js'));
require(path.join(ui, 'js', 'model.js'));
require(path.join(ui, 'js', 'devices.js'));

function table(code) {
  return JSON.parse(fs.readFileSync(path.join(ui, 'i18n', code + '.json'), 'utf8'));
}

// The reply of get_strings for a language.
function strings(code) {
  return { lang: code, strings: table(code), en: table('en') };
}

// Loads a language and sets the platform, as a window does after fetching the view.
function use(code, platform) {
  globalThis.MVStrings.load(strings(code));
  globalThis.MVStrings.setup(platform || 'windows');
}

module.exports = {
  MVStrings: globalThis.MVStrings,
  MVModel: globalThis.MVModel,
  MVDevices: globalThis.MVDevices,
  MVMarkup: globalThis.MVMarkup,
  table,
  strings,
  use,
};
