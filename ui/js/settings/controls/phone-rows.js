// The phone rows as the phones page and the dialogs share them: a row found by its id, what
// may be done with it, the actions that open a dialog or the system's Bluetooth settings, and
// where the focus goes when the row that had it left the list.
import * as M from '../../shared/model.js';

var REMOVE_LABEL = { all: 'phones.remove', wifi: 'phones.remove.wifi', bt: 'phones.remove.bt' };

// A phone may lose its Bluetooth pairing here only when the system lets us do it.
function canUnpair(view, bt) {
  return !!bt && view.bt_manage !== false && !bt.ambiguous && bt.can_unpair !== false;
}

function rows(api) { return M.allPhones(api.view(), Date.now()); }

function findRow(api, id) {
  var list = rows(api);
  for (var i = 0; i < list.length; i++) if (list[i].id === id) return list[i];
  return null;
}

function btWay(row) {
  var ways = row.ways || [];
  for (var i = 0; i < ways.length; i++) if (ways[i].kind === 'bt') return ways[i];
  return null;
}

function openAdd(api) {
  api.st.menuFor = null;
  return api.run('set_add_open', { open: true });
}

function openSheet(api, sheet) {
  api.st.menuFor = null;
  api.st.sheet = sheet;
  api.render();
}

// Opens the system's Bluetooth settings for the add-Bluetooth dialog `sheet`, which says they
// are open only once the launcher has opened them; a failure shows in the dialog itself, with
// what the launcher tried, and the dialog offers to try again.
function openBluetoothFor(api, sheet) {
  sheet.settings = 'opening';
  sheet.error = '';
  api.render();
  return api.invoke('open_bluetooth_settings').then(function () {
    sheet.settings = 'open';
  }, function (e) {
    sheet.settings = 'failed';
    sheet.error = api.reason(e);
  }).then(function () {
    if (api.st.sheet === sheet) api.render();
  });
}

function moreButton(id) {
  return document.querySelector('[data-key="more:' + CSS.escape(String(id)) + '"]');
}

// The rows that left the list, each with the row that took its place for the focus: the next
// one that stayed, else the one before, else none (the Add button then).
var leftFor = {};
var shownIds = [];

// Called with the ids of the rows drawn, in their order.
function noteLeaving(ids) {
  shownIds.forEach(function (id, i) {
    if (ids.indexOf(id) >= 0) return;
    var after = shownIds.slice(i + 1).filter(function (x) { return ids.indexOf(x) >= 0; });
    var before = shownIds.slice(0, i).filter(function (x) { return ids.indexOf(x) >= 0; });
    leftFor[id] = after.length ? after[0] : before.length ? before[before.length - 1] : null;
  });
  ids.forEach(function (id) { delete leftFor[id]; });
  shownIds = ids;
}

// Where the focus goes when what had it belonged to a row that is gone: that row's
// neighbour's "⋯", or the Add button when no row is left. Null when the key is not a row's.
function standIn(key) {
  var m = key && key.key ? /^(?:more|way|recommend):([^:]+)/.exec(key.key) : null;
  if (!m) return null;
  var id = m[1];
  for (var hops = 0; id !== null && Object.prototype.hasOwnProperty.call(leftFor, id) && hops < 100; hops++) id = leftFor[id];
  return (id !== null && moreButton(id)) || document.getElementById('add-phone');
}

export { REMOVE_LABEL, canUnpair, rows, findRow, btWay, openAdd, openSheet, openBluetoothFor, moreButton, noteLeaving, standIn };
