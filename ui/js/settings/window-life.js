// The window's timers, focus and visibility: the pairing countdown, the poll, a fetch when
// the window comes back, and what a hidden window stops.
import { st, timerText, invoke } from './state/window-state.js';
import { refresh, quietRefresh } from './state/refresh.js';
import * as Later from './state/later.js';
import { editor } from './state/editor-load.js';

var POLL_MS = 15000;

// The input test's part; until it is in, its section was never drawn, so nothing is monitored.
function syncInputMonitor() {
  var input = Later.part('input');
  if (input) input.syncInputMonitor();
}
function clearInput() {
  var input = Later.part('input');
  if (input) input.clearInput();
}

function listen() {
  setInterval(function () {
    var v = st.view;
    if (!v || !v.pairing || !v.add_open) return;
    st.left = Math.max(0, st.left - 1);
    var timer = document.getElementById('add-timer');
    if (timer) timer.textContent = timerText(st.left);
    if (st.left === 0) refresh();
  }, 1000);

  setInterval(quietRefresh, POLL_MS);

  window.addEventListener('focus', function () {
    syncInputMonitor();
    refresh();
  });

  document.addEventListener('visibilitychange', function () {
    syncInputMonitor();
    var ed = editor();
    if (ed && ed.visibility && st.view) ed.visibility(document.hidden);
    if (document.hidden) {
      clearInput();
      if (st.view && st.view.add_open) invoke('set_add_open', { open: false }).catch(function () {});
    } else {
      refresh();
    }
  });
}

export { listen };
