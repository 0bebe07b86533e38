// The settings window's entry module: it starts the window and listens to the native side.
// The window is made of: window-state.js (state, frame, the bridge call), refresh.js
// (fetching and the command wrapper), sections.js, draw.js and sidebar.js, the phones page
// (phones.js), controls.js, keys.js, window-life.js, and api.js, what the other modules are
// handed. What the first draw does not show loads after it: the other sections (general.js,
// network.js, gamepad.js, input-test.js, help.js, about.js) and the dialog layer (dialogs.js)
// through later.js, the preset editor through editor-load.js.
import * as start from './settings/state/start.js';
import * as S from './shared/strings.js';
import { shell, st, timing } from './settings/state/window-state.js';
import { refresh, refreshUpdates, updatesPending } from './settings/state/refresh.js';
import { go } from './settings/state/sections.js';
import * as Later from './settings/state/later.js';
import * as Keys from './settings/keys.js';
import * as Life from './settings/window-life.js';
import { api } from './settings/controls/api.js';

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
