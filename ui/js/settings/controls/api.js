// What the window hands the phones page, the dialogs and the preset editor: its texts, its
// state, its commands and its shared controls.
import * as S from '../../shared/strings.js';
import * as U from '../../shared/ui.js';
import { st, t, timerText, invoke, reason, changed } from '../state/window-state.js';
import { refresh, run } from '../state/refresh.js';
import { go, openReport } from '../state/sections.js';
import { header, row, button, toggle, groupLabel, publicBar } from './controls.js';
import { editor } from '../state/editor-load.js';

var api = {
  t: t,
  lang: function () { return S.lang(); },
  timer: timerText,
  count: function (key, n, params) { return S.count(key, n, params); },
  h: U.h, fill: U.fill, icon: U.icon,
  st: st,
  view: function () { return st.view; },
  updates: function () { return st.updates; },
  invoke: invoke,
  reason: reason,
  run: run,
  refresh: refresh,
  // A change of the state, drawn: the whole window, or only the dialog layer.
  render: function () { changed(); },
  renderLayer: function () { changed('layer'); },
  go: go,
  header: header,
  row: row,
  button: button,
  toggle: toggle,
  groupLabel: groupLabel,
  publicBar: publicBar,
  openReport: openReport,
  editor: editor
};

export { api };
