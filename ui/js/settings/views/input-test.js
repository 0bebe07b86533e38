// The input test: the live list of what the phones send, asked for only while the section
// shows in a visible window with nothing over it.
import * as M from '../../shared/model.js';
import * as U from '../../shared/ui.js';
import { st, t, invoke, changed, pageChanged } from '../state/window-state.js';
import { header, row } from '../controls/controls.js';

var h = U.h;

var TEXT_JOIN_MS = 2000;
var TEXT_KEEP = 60;
var INPUT_ROWS = 12;
var INPUT_KINDS = ['keyboard', 'text', 'mouse', 'media', 'gamepad'];

function inputList() {
  if (!st.inputs.length) {
    return h('div', { id: 'input-list', class: 'input-list' },
      row({ icon: 'keyboard', title: t('input.empty'), desc: t('input.empty.body'), short: true }));
  }
  return h('div', { id: 'input-list', class: 'input-list card', role: 'log' }, st.inputs.map(function (entry, n) {
    var kind = INPUT_KINDS.indexOf(entry[0]) >= 0 ? entry[0] : 'keyboard';
    return h('div', { class: 'input-row' + (n === 0 ? ' newest' : '') },
      h('span', { class: 'input-kind', text: t('input.kind.' + kind) }),
      h('span', { class: 'input-text', dir: 'auto', text: entry[1] }));
  }));
}

function inputPage() {
  return [header('input'), inputList(), h('p', { class: 'small-line', text: t('input.note') })];
}

// The last `n` UTF-16 code units of a text, never starting inside a surrogate pair.
function tailUnits(text, n) {
  if (text.length <= n) return text;
  var cut = text.slice(text.length - n);
  var first = cut.charCodeAt(0);
  if (first >= 0xdc00 && first <= 0xdfff) cut = cut.slice(1);
  return cut;
}

function onInput(payload) {
  if (!st.monitoringInput || document.hidden || !Array.isArray(payload)) return;
  var now = Date.now();
  payload.forEach(function (pair) {
    if (!Array.isArray(pair) || pair.length < 2) return;
    var kind = String(pair[0]);
    var text = String(pair[1]);
    var newest = st.inputs[0];
    if (kind === 'text' && newest && newest[0] === 'text' && now - st.textAt < TEXT_JOIN_MS) {
      newest[1] = tailUnits(newest[1] + text, TEXT_KEEP);
    } else {
      st.inputs.unshift([kind, kind === 'text' ? tailUnits(text, TEXT_KEEP) : text]);
    }
    if (kind === 'text') st.textAt = now;
  });
  if (st.inputs.length > INPUT_ROWS) st.inputs.length = INPUT_ROWS;
  replaceInputList();
}

function replaceInputList() {
  var old = document.getElementById('input-list');
  if (old) {
    old.replaceWith(inputList());
    pageChanged();
  } else if (st.section === 'input') {
    changed();
  }
}

function clearInput() {
  st.inputs = [];
  st.textAt = 0;
  if (st.section === 'input') replaceInputList();
}

function syncInputMonitor() {
  var v = st.view;
  var wanted = !!(v && st.section === 'input' && v.window_visible && v.input_allowed && !st.sheet &&
    !v.sas && !M.addDialog(v) && !document.hidden);
  if (wanted === st.monitoringInput) return;
  st.monitoringInput = wanted;
  if (!wanted) clearInput();
  invoke('set_input_monitor', { enabled: wanted }).catch(function () {});
}

export { inputPage, onInput, clearInput, syncInputMonitor };
