// Where the focus goes in the preset editor: an element by its id, a tile's label, a chooser's
// first control, and back to what opened a chooser once it closes.
import { S, changed, closePicker } from '../state/preset-state.js';

function focusId(id) {
  var node = id ? document.getElementById(id) : null;
  if (!node || node.disabled) return false;
  node.focus();
  return true;
}

function focusTile(id) {
  var tile = id !== null ? document.querySelector('.preset-tile[data-widget="' + CSS.escape(String(id)) + '"] .preset-tile-label') : null;
  if (tile) tile.focus();
  return !!tile;
}

// The control that opens the chooser: the focus goes back to it when the chooser closes.
function chooserOpener(picker) {
  if (!picker) return null;
  if (picker.presetIcon) return 'preset-settings-icon';
  if (picker.volume) return 'preset-volume-' + picker.volume;
  if (picker.kind === 'action') return 'preset-field-shortcut';
  if (picker.widgetId !== null && picker.widgetId !== undefined) return 'preset-field-' + picker.kind;
  return 'preset-add-heading';
}
function closeChooser() {
  var back = chooserOpener(S.picker);
  // A field of the chooser keeps the inspector from being redrawn while it has the focus.
  var at = document.activeElement;
  if (at && at.closest && at.closest('.preset-chooser')) at.blur();
  closePicker();
  changed();
  if (!focusId(back)) focusId('preset-add-heading');
}
// Into a chooser just drawn: its first control.
function focusChooser(id) {
  var box = document.getElementById(id);
  if (!box) return;
  var first = box.querySelector('button:not([disabled]), input:not([disabled]):not([hidden]), select, textarea');
  // Still loading: the chooser itself holds the focus until its choices come.
  if (!first && box.matches('.preset-chooser')) box.tabIndex = -1;
  (first || box).focus();
}

export { focusId, focusTile, closeChooser, focusChooser };
