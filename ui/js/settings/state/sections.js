// The window's sections and the change from one to another.
import * as M from '../../shared/model.js';
import { st, content, layer, invoke, changed } from './window-state.js';
import { editor, loadEditor } from './editor-load.js';
import * as Later from './later.js';

function sections() { return st.view ? M.sections(st.view, st.updates) : []; }
function isSection(id) { return sections().some(function (s) { return s.id === id; }); }

function addShown() { return !!(st.view && st.view.add_open); }

// Section change. `how.native` marks a navigate from the native side: that one never
// closes the Add dialog (the tray opens Add right after it) and keeps a typed report.
function go(id, how) {
  var native = !!(how && how.native);
  if (st.view && !isSection(id)) id = 'phones';
  if (id === 'help') { st.check = null; st.checkWanted = true; }
  if (!native && addShown()) invoke('set_add_open', { open: false }).catch(function () {});
  var entering = id === 'presets' && st.section !== 'presets';
  var leaving = st.section === 'presets' && id !== 'presets';
  st.section = id;
  var ed = editor();
  // The presets section closes its menus, dialog and chooser and stops its watch.
  if (leaving && ed && ed.leave) ed.leave(id);
  if (entering && ed && ed.enter) ed.enter();
  st.menuFor = null;
  if (!(native && st.sheet && st.sheet.kind === 'report')) st.sheet = null;
  st.error = '';
  st.nameNote = false;
  changed();
  if (!layer.firstChild) content.focus({ preventScroll: true });
  // Presets draws once its scripts are in, and a section whose part is on its way once that
  // part is; the promise tells when (or, for presets, that its scripts failed).
  if (id === 'presets' && !editor()) return loadEditor();
  return Later.need(id).then(function () { return editor(); });
}

// The report dialog, opened from the sidebar's foot.
function openReport() {
  st.sheet = { kind: 'report', state: 'form', pick: null, note: '', replyEmail: '', error: '', code: '' };
  st.menuFor = null;
  changed();
}

export { sections, isSection, go, openReport };
