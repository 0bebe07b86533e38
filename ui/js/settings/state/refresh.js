// Fetching the view and the update status, and the command wrapper that fetches again after
// every command. Only the latest started fetch is drawn.
import * as S from '../../shared/strings.js';
import { st, draws, timing, invoke, reason, changed } from './window-state.js';
import { editor } from './editor-load.js';

var POLL_REDRAW_MS = 60000;

function take(view) {
  st.view = view;
  S.setup(view.platform);
  document.body.classList.toggle('mac', view.platform === 'macos');
  document.body.classList.toggle('win', view.platform !== 'macos');
  if (view.accent) {
    document.body.style.setProperty('--sys-accent-light', view.accent.light);
    document.body.style.setProperty('--sys-accent-dark', view.accent.dark);
  }
  if (view.pairing) st.left = view.pairing_left;
}

// Fetches the view (or takes `asked`, a get_view already on its way) and draws it. Only the
// latest started fetch is drawn; a failure is shown in the error line and never escapes as
// a rejection.
function refresh(strings, asked) {
  var ticket = draws.start();
  var fetched = asked || invoke('get_view');
  if (strings) fetched = Promise.all([fetched, strings]).then(function (both) { return both[0]; });
  return fetched.then(function (view) {
    if (!view) return;
    return S.ensure(invoke, view.lang).then(function () {
      if (!draws.current(ticket)) return;
      if (timing.fetched === null) timing.fetched = performance.now();
      take(view);
      st.drawnView = JSON.stringify(view);
      st.drawnAt = Date.now();
      changed();
      if (!st.updates && !updatesAsked) refreshUpdates();
    });
  }).catch(function (e) {
    if (!draws.current(ticket)) return;
    if (st.view) {
      st.error = reason(e);
      changed();
      return;
    }
    // No view yet: the window says why, in its language once the texts are in.
    return Promise.resolve(strings).then(function () {
      if (!draws.current(ticket) || st.view) return;
      st.viewError = reason(e);
      changed();
    });
  });
}

var updatesSeq = 0;
var updatesAsked = null; // the update_status call not yet answered
function refreshUpdates(already) {
  var seq = ++updatesSeq;
  var asked = updatesAsked = (already || invoke('update_status')).then(function (u) { return u || null; }, function () { return null; })
    .then(function (u) {
      if (updatesAsked === asked) updatesAsked = null;
      if (seq !== updatesSeq) return;
      st.updates = u;
      changed();
    });
  return asked;
}
function updatesPending() { return !!updatesAsked; }

// The command wrapper: clears the error, runs the command, keeps a refusal's text and
// always fetches the view again before it returns.
function run(cmd, args) {
  st.error = '';
  return invoke(cmd, args).then(function (reply) { return reply; }, function (e) {
    st.error = reason(e);
    return undefined;
  }).then(function (reply) {
    return refresh().then(function () { return reply; });
  });
}

function phoneSheetOpen() { return st.sheet !== null; }

// The poll: fetches the view, and draws it only when it changed or the last draw is old.
function quietRefresh() {
  if (document.hidden || !st.view) return Promise.resolve();
  if (phoneSheetOpen() || st.menuFor !== null || st.view.add_open || st.view.sas) return Promise.resolve();
  var ticket = draws.start();
  return invoke('get_view').then(function (reply) {
    if (!reply || !draws.current(ticket)) return;
    var ed = editor();
    if (ed && ed.quietPoll && st.section === 'presets') ed.quietPoll(reply);
    var text = JSON.stringify(reply);
    var now = Date.now();
    if (text === st.drawnView && now - st.drawnAt < POLL_REDRAW_MS) return;
    return S.ensure(invoke, reply.lang).then(function () {
      if (!draws.current(ticket)) return;
      take(reply);
      st.drawnView = text;
      st.drawnAt = now;
      changed();
    });
  }).catch(function () {});
}

export { refresh, refreshUpdates, updatesPending, run, quietRefresh };
