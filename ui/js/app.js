// The settings window's entry module: it wires the window's draw to its state, names the
// parts that load after the first draw, starts the window and listens to the native side.
// Its modules, in layers, each importing only its own layer and those below:
//   shared/               no page: strings, model, markup, ui, devices, first, preset-rules
//   settings/state/       the window's state and its changes: window-state (the state, the
//                         frame, the bridge call, onChange/changed), start (the first
//                         requests), refresh (fetching, the command wrapper), sections,
//                         later (the parts that load after the first draw), editor-load
//   settings/controls/    what the views share: controls, uinput-fix, phone-rows, and api,
//                         what the phones page, the dialogs and the preset editor are handed
//   settings/views/       each draws from the state and calls its changes: phones, sidebar,
//                         no-view, and after the first draw general, network, gamepad,
//                         input-test, help, about and the dialogs
//   settings/             the frame: draw (the views into the window), keys, window-life
//   settings/presets/     the preset editor, loaded when Presets first opens; its own layers
//                         are written at the top of its entry module, presets.js
//   app.js                this module: the draw registered with the state
// The way back up is the state's changed(), never an import.
import * as start from './settings/state/start.js';
import * as S from './shared/strings.js';
import { shell, st, timing, onChange } from './settings/state/window-state.js';
import { refresh, refreshUpdates, updatesPending } from './settings/state/refresh.js';
import { go } from './settings/state/sections.js';
import * as Later from './settings/state/later.js';
import * as EditorLoad from './settings/state/editor-load.js';
import { api } from './settings/controls/api.js';
import { render, renderLayer } from './settings/draw.js';
import * as Keys from './settings/keys.js';
import * as Life from './settings/window-life.js';

onChange(function (part) {
  if (part === 'layer') renderLayer();
  else render();
});

// The parts that the first draw does not show. The first try names its module plainly; a
// retry asks at a new address, since a module that failed to load stays failed at its own.
Later.setParts({
  dialogs: function (again) { return again ? import('./settings/views/dialogs.js' + again) : import('./settings/views/dialogs.js'); },
  general: function (again) { return again ? import('./settings/views/general.js' + again) : import('./settings/views/general.js'); },
  network: function (again) { return again ? import('./settings/views/network.js' + again) : import('./settings/views/network.js'); },
  gamepad: function (again) { return again ? import('./settings/views/gamepad.js' + again) : import('./settings/views/gamepad.js'); },
  input: function (again) { return again ? import('./settings/views/input-test.js' + again) : import('./settings/views/input-test.js'); },
  help: function (again) { return again ? import('./settings/views/help.js' + again) : import('./settings/views/help.js'); },
  about: function (again) { return again ? import('./settings/views/about.js' + again) : import('./settings/views/about.js'); }
});
// The preset editor, with its rules asked for beside it so that the two are fetched at once
// rather than one after the other.
EditorLoad.setModules(function (again) {
  var rules = import('./shared/preset-rules.js');
  var editor = again ? import('./settings/presets/presets.js' + again) : import('./settings/presets/presets.js');
  return Promise.all([rules, editor]).then(function (modules) { return modules[1].hooks; });
});

// The window's scripts are all in.
timing.ready = performance.now();

Keys.listen();
Life.listen();

// What the tests and figures read of the window, through an import of this module.
var app = Object.freeze({
  go: function (id) { return go(id); },
  refresh: refresh,
  state: function () { return { section: st.section, menuFor: st.menuFor, sheet: st.sheet, error: st.error }; },
  timing: function () { return Object.assign({}, timing); },
  api: api
});

if (shell) {
  shell.listen('navigate', function (e) { go(String(e && e.payload), { native: true }); });
  shell.listen('update-changed', function () { refreshUpdates(); });
  // Input is monitored only while the input test's section is drawn, so its part is in.
  shell.listen('input', function (e) { var input = Later.part('input'); if (input) input.onInput(e && e.payload); });
  shell.listen('input-reset', function () { var input = Later.part('input'); if (input) input.clearInput(); });
  shell.listen('input-hidden', function () {
    st.monitoringInput = false;
    var input = Later.part('input');
    if (input) input.clearInput();
  });
}
// The start script asked for the view, the texts and the update status at once; the first
// draw waits for the view and the texts only (the update status can take long while a
// check runs) and takes the update status with it when it is already in.
var texts = start.take('get_strings').then(S.load, function () {});
refreshUpdates(start.take('update_status'));
refresh(texts, start.take('get_view')).then(function () { if (!st.updates && !updatesPending()) return refreshUpdates(); });
// Only after that first fetch: a "changed" that came before app.js ran fetches again now, and
// being the later fetch, it is the one drawn.
if (shell) start.onChange(function () { refresh(); });

export { app };
