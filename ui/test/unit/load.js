// The DOM-free modules as the pages import them, and the text tables as get_strings answers
// them.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as Strings from '../../js/shared/strings.js';
import * as Model from '../../js/shared/model.js';
import * as Devices from '../../js/shared/devices.js';
import * as Markup from '../../js/shared/markup.js';

const ui = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

function table(code) {
  return JSON.parse(fs.readFileSync(path.join(ui, 'i18n', code + '.json'), 'utf8'));
}

// The reply of get_strings for a language.
function strings(code) {
  return { lang: code, strings: table(code), en: table('en') };
}

// Loads a language and sets the platform, as a window does after fetching the view.
function use(code, platform) {
  Strings.load(strings(code));
  Strings.setup(platform || 'windows');
}

export { Strings, Model, Devices, Markup, ui, table, strings, use };
