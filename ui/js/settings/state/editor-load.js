// The preset editor's modules. The editor is most of the window's script, and only its own
// section uses it, so its modules load when Presets first opens instead of before the first
// draw. Its rules are asked for beside it, so that the two are fetched at once rather than
// one after the other.
import { st, t } from './window-state.js';
import { render } from '../draw.js';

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
  var load = loading = Promise.all([import('../../shared/preset-rules.js'), import('../presets/presets.js' + again)]).then(function (modules) {
    loaded = modules[1].hooks;
    loading = null;
    if (st.view) render();
    return loaded;
  }).catch(function () {
    if (loading === load) loading = null;
    if (st.section === 'presets') {
      st.error = t('presets.load_failed');
      render();
    }
    return null;
  });
  return load;
}

export { editor, loadEditor };
