// The settings window's state, its frame and its call into the native side. The view and the
// update status are replaced whole on every fetch; the rest is what the user is doing.
import * as S from '../../shared/strings.js';
import * as M from '../../shared/model.js';
import * as U from '../../shared/ui.js';

var shell = window.MVShell;

var sidebar = document.getElementById('sidebar');
var content = document.getElementById('content');
var layer = document.getElementById('layer');

var st = {
  view: null,
  updates: null,
  section: 'phones',
  menuFor: null,
  menuUp: false, // the open row menu opens upward, for want of room below
  sheet: null,
  error: '',
  viewError: '', // why the first view could not be fetched, while there is none
  nameNote: false, // the PC name field was emptied: the page says why the name came back
  monitoringInput: false,
  updateNote: '',
  updateBusy: false,
  left: 0,
  check: null,
  checking: false,
  checkWanted: false,
  inputs: [],
  textAt: 0,
  drawnView: '',
  drawnAt: 0
};
var draws = M.draws();

// How long the first draw came after the page's start, and the script time of the last draw.
// `ready`: the entry module ran (the modules it imports are in); `fetched`: the first view
// and texts are in; `first`: the first draw is done, all after the page's start.
var timing = { ready: null, fetched: null, first: null, firstScript: null, last: null };

function t(key, params) { return S.t(key, params); }
// The pairing countdown, its time an isolated left-to-right run ("2:05").
function timerText(left) {
  var n = Math.max(0, Math.floor(left || 0));
  var secs = n % 60;
  return t('add.timer', { time: U.ltr(Math.floor(n / 60) + ':' + (secs < 10 ? '0' : '') + secs) });
}
function invoke(cmd, args) {
  if (!shell) return Promise.reject('bridge unavailable');
  return shell.invoke(cmd, args || {});
}
function reason(e) { return e && e.message ? e.message : String(e); }

// The way back up: the entry module registers the window's draw, and whatever changed the
// state asks for it. `part` names what changed when that is less than the whole window:
// 'layer', the dialog layer alone.
var redraws = [];
function onChange(fn) { redraws.push(fn); }
function changed(part) { redraws.forEach(function (fn) { fn(part); }); }

// The page part as last drawn, which the next draw compares against: its markup, and for the
// phones page that markup without its rows.
var drawn = { page: '', shell: '' };
// A part of the page was replaced in place (the live input list): what is shown now is the
// page drawn, so the next draw compares against it.
function pageChanged() {
  drawn.page = content.firstChild ? content.firstChild.outerHTML : '';
}

export { shell, sidebar, content, layer, st, draws, timing, t, timerText, invoke, reason, onChange, changed, drawn, pageChanged };
