// The window's keyboard and mouse rules: Escape closes the innermost thing open, the arrows
// move through the sidebar's sections, Tab stays inside a dialog, a click closes a row's
// menu, and only text fields and selected text have a context menu.
import * as M from '../shared/model.js';
import * as Later from './state/later.js';
import { st, sidebar, layer, changed } from './state/window-state.js';
import { run } from './state/refresh.js';
import { sections, go } from './state/sections.js';
import { editor } from './state/editor-load.js';

function closeMenuAndSheet() {
  var menuOpen = st.menuFor !== null;
  var opener = menuOpen ? st.menuFor : null;
  st.menuFor = null;
  st.sheet = null;
  changed();
  if (opener !== null) {
    var btn = document.querySelector('[data-key="more:' + CSS.escape(opener) + '"]');
    if (btn) btn.focus({ preventScroll: true });
  }
}

function onEscape(e) {
  var v = st.view;
  if (!v) return;
  if (v.sas) { e.preventDefault(); run('answer_sas', { request: v.sas.request, allow: false }); return; }
  if (M.addDialog(v)) { e.preventDefault(); run('set_add_open', { open: false }); return; }
  var ed = editor();
  if (ed && ed.escape && ed.escape(e)) { e.preventDefault(); return; }
  if (st.sheet || st.menuFor !== null) { e.preventDefault(); closeMenuAndSheet(); }
}

function onArrow(e) {
  var target = e.target;
  if (!(target instanceof Element) || !target.classList.contains('nav') || !sidebar.contains(target)) return;
  var list = sections();
  if (!list.length) return;
  e.preventDefault();
  var at = -1;
  var sec = target.getAttribute('data-section');
  for (var i = 0; i < list.length; i++) if (list[i].id === sec) at = i;
  if (at < 0) at = target.id === 'ideas-open' ? list.length : list.length - 1;
  var next = e.key === 'ArrowDown' ? (at + 1) % list.length : (at - 1 + list.length) % list.length;
  if (target.id === 'report-open' || target.id === 'ideas-open') next = e.key === 'ArrowDown' ? 0 : list.length - 1;
  go(list[next].id);
  var btn = sidebar.querySelector('[data-section="' + list[next].id + '"]');
  if (btn) btn.focus({ preventScroll: true });
}

// Until the dialogs' part is in, no dialog is shown, so there is nothing to keep Tab in.
function trapTab(e) {
  var dialogs = Later.part('dialogs');
  if (dialogs) dialogs.trapTab(e, layer);
}

function listen() {
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape') onEscape(e);
    else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') onArrow(e);
    else if (e.key === 'Tab') trapTab(e);
  });

  document.addEventListener('click', function (e) {
    var ed = editor();
    if (ed && ed.click) ed.click(e);
    if (st.menuFor !== null) { st.menuFor = null; changed(); }
  });

  // Text fields keep the usual copy and paste menu, and selected text can be copied;
  // everything else has no context menu.
  document.addEventListener('contextmenu', function (e) {
    var target = e.target instanceof Element ? e.target : null;
    if (target && target.closest('input, textarea, [contenteditable]')) return;
    var sel = window.getSelection ? String(window.getSelection()) : '';
    if (sel) return;
    e.preventDefault();
  });
}

export { listen };
