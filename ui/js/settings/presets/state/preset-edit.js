// The preset editor's edit path to the native side: the one awaited edit, the live
// interactions and their coalescing.
import * as R from '../../../shared/preset-rules.js';
import { S, changed, closePicker, counter, editableDoc, held, hidePlacementNotice, host, invoke, online, paletteItems, refreshPresets, slot, snap } from './preset-state.js';

// ---- The edit path.

var LIVE_FOLLOW_UPS = ['save', 'update_key', 'update_volume'];

function editPreset(kind, fields, revision) {
  var doc = S.doc;
  var rev = revision !== undefined ? revision : doc && doc.revision;
  var allowed = kind === 'activate' ? (!S.editing && snap().browse_supported === true) : S.editing;
  if (!allowed || !online()) return false;
  if (S.problem) return false;
  if (slot.pending) {
    // One edit waits behind a pending show-label change, and a save behind a typed field's
    // change (the field commits as Save is clicked); each is sent after that answer.
    if ((slot.pending.showLabel && LIVE_FOLLOW_UPS.indexOf(kind) >= 0) || (slot.pending.typed && kind === 'save')) {
      slot.defer({ kind: kind, fields: fields });
    }
    return false;
  }
  if (!R.isSafeCount(rev)) return false;
  var request = counter.next();
  if (request === null) {
    S.problem = 'unsafe_number';
    changed();
    return false;
  }
  var f = fields || {};
  var item = null;
  if (kind === 'add') {
    var actionKind = R.isObject(f.action) ? f.action.kind : null;
    item = paletteItems().filter(function (p) {
      return p.type === f.widget_type && (p.action || null) === (actionKind || null);
    })[0] || null;
  }
  var showLabel = kind === 'update_key' && f.field === 'show_label';
  var typed = kind === 'update_key' && f.field === 'label';
  slot.begin(request, { showLabel: showLabel, typed: typed, item: item });
  S.status = '';
  hidePlacementNotice();
  var phone = S.phone;
  var operation = Object.assign({ kind: kind, request: request, revision: rev }, f);
  invoke('edit_preset', { phoneId: phone, operation: operation }).then(function (ok) {
    return ok === true ? 'queued' : 'refused';
  }, function (error) {
    console.error('edit_preset failed: ' + String(error));
    return 'rejected';
  }).then(function (outcome) {
    if (!slot.isPending(request)) return;
    if (outcome === 'queued') {
      slot.armed(request, function () {
        S.status = 'send_failed';
        if (host.section() === 'presets') changed();
      });
      return;
    }
    slot.clear();
    S.status = outcome === 'rejected' ? 'edit_rejected' : 'stale';
    refreshPresets();
    changed();
  });
  if (!showLabel) changed();
  return true;
}

function sendPresetInteraction(kind, fields, coalesce) {
  var doc = editableDoc();
  if (!doc || !online() || !R.isSafeCount(doc.revision)) return;
  var op = Object.assign({ kind: kind, request: 0, revision: doc.revision }, fields || {});
  var item = { phone: S.phone, op: op };
  if (coalesce) held.hold(kind, item);
  else held.now(kind, item);
}

// Selects a control on the canvas (none: null), and tells the phone.
function selectPresetWidget(id) {
  if (id === S.widget) {
    if (id === null && S.picker) { closePicker(); changed(); }
    return;
  }
  closePicker();
  S.widget = id;
  sendPresetInteraction('select', { widget_id: id });
  changed();
}

export { editPreset, sendPresetInteraction, selectPresetWidget };
