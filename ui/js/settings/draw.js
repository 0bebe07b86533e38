// Drawing the window: the sidebar, the page of the current section and the dialog layer,
// each replaced only when it changed, with the focus put back after; before any view, the
// page that says why there is none. The Phones page is drawn from here; the other sections
// and the dialogs are parts that load after the first draw (state/later.js), and a draw that
// comes before one of them is in shows the section's frame or no dialog until it is.
import * as U from '../shared/ui.js';
import * as M from '../shared/model.js';
import * as Phones from './views/phones.js';
import * as Later from './state/later.js';
import { st, content, layer, timing, t, drawn } from './state/window-state.js';
import { refresh } from './state/refresh.js';
import { isSection } from './state/sections.js';
import { editor, loadEditor } from './state/editor-load.js';
import { renderSidebar } from './views/sidebar.js';
import { renderNoView } from './views/no-view.js';
import { header } from './controls/controls.js';
import { api } from './controls/api.js';

var h = U.h;
var fill = U.fill;

var presetPage = null; // the element the preset editor draws into

// Remembers the focused element by id or key so that a redraw can put the focus back.
function focusMemo() {
  var a = document.activeElement;
  var key = U.focusKey(a);
  if (!key) return function () {};
  return function () {
    if (document.activeElement && document.activeElement !== document.body && document.contains(a)) return;
    var target = U.findKey(key);
    if (target && !target.closest('[inert]')) target.focus({ preventScroll: true });
  };
}

function render() {
  if (!st.view) {
    if (st.viewError) renderNoView(refresh);
    return;
  }
  var began = performance.now();
  var ed = editor();
  if (ed && ed.sync) ed.sync(st.view);
  var restore = focusMemo();
  renderSidebar();
  renderPage();
  renderLayer();
  restore();
  var input = Later.part('input');
  if (input) input.syncInputMonitor();
  var ended = performance.now();
  timing.last = ended - began;
  if (timing.first === null) {
    timing.first = ended;
    timing.firstScript = timing.last;
    Later.afterFirstDraw();
  }
}

function renderPage() {
  var a = document.activeElement;
  if (a && a.id === 'pc-name' && content.contains(a)) return;
  if (!isSection(st.section)) st.section = 'phones';
  document.body.classList.toggle('preset-workspace', st.section === 'presets');
  var ed = editor();
  if (st.section === 'presets' && ed && ed.render) {
    if (!presetPage || presetPage.parentNode !== content) {
      presetPage = h('div', { class: 'page', 'data-page': 'presets', id: 'presets-root' });
      fill(content, presetPage);
      drawn.page = '';
    }
    ed.render(presetPage, api);
    return;
  }
  presetPage = null;
  if (st.section === 'presets' && !st.error) {
    // Its scripts are on their way: the section's frame with the editor's own waiting line.
    loadEditor();
    var waiting = h('div', { class: 'page', 'data-page': 'presets', 'aria-busy': 'true' },
      h('p', { class: 'preset-status', role: 'status', text: t('presets.loading') }));
    var waitSig = waiting.outerHTML;
    if (waitSig !== drawn.page || !content.firstChild) fill(content, waiting);
    drawn.page = waitSig;
    drawn.shell = '';
    return;
  }
  var body = pageContent(st.section);
  // A section whose part is on its way shows its frame, and all of it once the part is in.
  var busy = !body;
  var page = h('div', { class: 'page', 'data-page': busy ? null : st.section, 'aria-busy': busy ? 'true' : null },
    st.view.listening === false ? h('div', { class: 'alert-line', role: 'alert', text: t('check.listening.retry') }) : null,
    busy ? header(st.section) : body,
    st.error ? h('div', { class: 'alert-line', id: 'error', role: 'alert', text: st.error }) : null);
  if (st.section === 'phones') {
    var done = Phones.commit(content, page, drawn.page, drawn.shell);
    drawn.page = done.sig;
    drawn.shell = done.shell;
  } else {
    var sig = page.outerHTML;
    if (sig !== drawn.page || !content.firstChild) fill(content, page);
    drawn.page = sig;
    drawn.shell = '';
  }
  // The connection check runs once per visit of the Help page, then only from its button.
  if (st.section === 'help' && !busy && st.checkWanted && !st.checking) {
    st.checkWanted = false;
    Promise.resolve().then(Later.part('help').runCheck);
  }
}

// Each section's page, drawn by its part; null while that part is on its way.
var PAGES = {
  general: 'generalPage', network: 'networkPage', gamepad: 'gamepadPage', input: 'inputPage',
  help: 'helpPage', about: 'aboutPage'
};

function pageContent(id) {
  if (id === 'phones') return Phones.render(api);
  if (!Object.prototype.hasOwnProperty.call(PAGES, id)) return [header(id)];
  var part = Later.part(id);
  if (!part) {
    Later.need(id);
    return null;
  }
  return part[PAGES[id]]();
}

// Whether a dialog is to show, as the dialog layer picks it; until its part is in, the layer
// holds no dialog of its own (the presets section draws its dialog only through the layer).
function dialogWanted() {
  var view = st.view;
  if (view.sas || M.addDialog(view) || st.sheet) return true;
  var ed = editor();
  return !!(ed && ed.dialog && st.section === 'presets');
}

function renderLayer() {
  var dialogs = Later.part('dialogs');
  if (dialogs) dialogs.render(api, layer);
  else if (dialogWanted()) Later.need('dialogs');
}

export { render, renderLayer };
