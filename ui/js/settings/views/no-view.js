// The window before any view came: when the first get_view fails, the page says so, shows the
// native side's reason and offers to try again, instead of staying blank. A window focus or a
// "changed" tries again too.
import * as U from '../../shared/ui.js';
import { st, content, t } from '../state/window-state.js';

var h = U.h;
var trying = false;
var shownSig = '';

// The texts come with the first answers; when those failed too, the page still reads.
var ENGLISH = {
  'window.failed.title': "Mirevo's settings couldn't be loaded",
  'window.failed.retry': 'Try again'
};
function text(key) {
  var found = t(key);
  return found === key ? ENGLISH[key] : found;
}

// Draws the failure; `retry` fetches the view again and resolves once that fetch is drawn.
function renderNoView(retry) {
  var page = h('div', { class: 'page no-view', 'data-page': 'unavailable' },
    h('div', { class: 'page-head' },
      h('div', { class: 'page-head-text' },
        h('h1', { class: 'page-title', text: text('window.failed.title') }))),
    h('div', { class: 'alert-line', id: 'view-error', role: 'alert', dir: 'auto', text: st.viewError }),
    h('div', { class: 'no-view-actions' },
      h('button', { type: 'button', class: 'btn accent', id: 'view-retry', onclick: function () {
        // One try at a time; the button keeps its focus, and a new failure is drawn in place.
        if (trying) return;
        trying = true;
        retry().then(function () { trying = false; });
      } }, text('window.failed.retry'))));
  var sig = page.outerHTML;
  if (sig === shownSig && content.firstChild) return;
  var focused = document.activeElement && document.activeElement.id === 'view-retry';
  shownSig = sig;
  U.fill(content, page);
  if (focused) document.getElementById('view-retry').focus({ preventScroll: true });
}

export { renderNoView };
