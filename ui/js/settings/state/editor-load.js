// The preset editor's modules. The editor is most of the window's script, and only its own
// section uses it, so its modules load when Presets first opens instead of before the first
// draw.
import { st, t, changed } from './window-state.js';

// The editor's modules, as the entry module gives them (`setModules`): a function (again)
// that imports them, the editor's own at a new address when `again` is not empty, and
// resolves with the editor's hooks.
var modules = null;
function setModules(load) { modules = load; }

var loaded = null;  // the preset editor, once its module ran
var loading = null; // the preset editor's modules on their way, until they ran or failed
var tries = 0;

function editor() { return loaded; }

// A failure is shown in the error line, and opening the section again tries again: a module
// that failed stays failed at its address, so the next try asks at a new one. Resolves with
// the editor, or null when its modules could not load; never rejects.
function loadEditor() {
  if (loaded) return Promise.resolve(loaded);
  if (loading) return loading;
  var again = tries++ > 0 ? '?try=' + tries : '';
  var load = loading = modules(again).then(function (hooks) {
    loaded = hooks;
    loading = null;
    if (st.view) changed();
    return loaded;
  }).catch(function () {
    if (loading === load) loading = null;
    if (st.section === 'presets') {
      st.error = t('presets.load_failed');
      changed();
    }
    return null;
  });
  return load;
}

export { setModules, editor, loadEditor };
