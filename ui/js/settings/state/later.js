// The window's parts that its first draw does not show: the sections other than Phones and
// the dialog layer. The first draw waits only for what it draws; these load once its frame
// is on screen, or at once when a draw needs one sooner (a section opened, a dialog to show).
// A draw that needs a part still on its way shows what it can and draws again when the part
// is in, so a click that comes early is not lost, only drawn a moment later.
import { st, changed } from './window-state.js';

// Each part's module, as the entry module gives it (`setParts`): name: function (again),
// which imports the part, at a new address when `again` is not empty.
var PARTS = {};
function setParts(parts) { PARTS = parts; }

var loaded = {};  // name: the part's module, once it ran
var loading = {}; // name: the part's import on its way
var waited = {};  // name: a draw showed less for want of the part
var tries = {};
var redraw = null; // the draw of parts just in, once it is done
var scheduled = false;

function part(name) { return Object.prototype.hasOwnProperty.call(loaded, name) ? loaded[name] : null; }

// The parts that arrive together are drawn in one draw.
function drawAgain() {
  if (!redraw) {
    redraw = new Promise(function (resolve) {
      setTimeout(function () {
        redraw = null;
        if (st.view) changed();
        resolve();
      }, 0);
    });
  }
  return redraw;
}

function fetchPart(name) {
  if (part(name)) return Promise.resolve(loaded[name]);
  if (loading[name]) return loading[name];
  var n = tries[name] = (tries[name] || 0) + 1;
  var load = loading[name] = PARTS[name](n > 1 ? '?try=' + n : '').then(function (module) {
    loaded[name] = module;
    delete loading[name];
    if (!waited[name]) return module;
    delete waited[name];
    return drawAgain().then(function () { return module; });
  }, function (e) {
    if (loading[name] === load) delete loading[name];
    console.warn('settings window: its ' + name + ' part did not load', e);
    return null;
  });
  return load;
}

// Asked by a draw that needs the part now and did without it: the window draws again once
// it is in. Resolves with the part's module once that draw is done, or with null when it
// could not load (the next need tries again); never rejects.
function need(name) {
  if (!Object.prototype.hasOwnProperty.call(PARTS, name)) return Promise.resolve(null);
  if (part(name)) return Promise.resolve(loaded[name]);
  waited[name] = true;
  return fetchPart(name);
}

// Every part, fetched side by side.
function loadAll() {
  return Promise.all(Object.keys(PARTS).map(fetchPart));
}

// Called once the first draw is done: the parts load after its frame has been painted (a
// frame, then a task), or after a short while when no frame comes, as in a page loaded into
// a hidden window.
function afterFirstDraw() {
  if (scheduled) return;
  scheduled = true;
  var started = false;
  var start = function () {
    if (started) return;
    started = true;
    loadAll();
  };
  requestAnimationFrame(function () { setTimeout(start, 0); });
  setTimeout(start, 250);
}

export { setParts, part, need, loadAll, afterFirstDraw };
