// The sidebar: the PC's card, the update button, the sections and the foot's links.
import * as S from '../../shared/strings.js';
import * as U from '../../shared/ui.js';
import { st, sidebar, t } from '../state/window-state.js';
import { sections, go, openReport } from '../state/sections.js';
import { run } from '../state/refresh.js';

var h = U.h;
var fill = U.fill;
var icon = U.icon;

var sideSig = '';
var sideKey = '';

function renderSidebar() {
  var v = st.view;
  var upd = st.updates;
  var presetReady = (v.phones || []).some(function (p) { return (v.preset_phones || []).indexOf(p.id) >= 0; });
  var list = sections();
  // The sidebar is drawn from these alone: unchanged, it is not built again.
  var key = JSON.stringify([S.lang(), v.platform, v.name, upd && upd.available, list, st.section, presetReady]);
  sidebar.setAttribute('aria-label', t('sidebar.label'));
  if (key === sideKey && sidebar.firstChild) return;
  sideKey = key;
  var el = h('div', { class: 'side-inner' },
    h('div', { class: 'pc-card', 'data-mv-drag-region': true },
      h('img', { src: 'icon.png', alt: '', width: 56, height: 56, draggable: 'false' }),
      h('div', { class: 'pc-text' },
        h('div', { class: 'pc-name', dir: 'auto', text: v.name }),
        h('div', { class: 'pc-where', text: t('sidebar.where') }))),
    upd && upd.available ? h('button', { class: 'side-update', type: 'button', 'data-key': 'side-update', onclick: function () { go('about'); } },
      icon('update', 18),
      h('span', { class: 'side-update-text' },
        h('span', { class: 'side-update-title', text: t('sidebar.update') }),
        h('span', { class: 'side-update-version', text: t('sidebar.update.version', { version: U.ltr(upd.available) }) }))) : null,
    h('div', { class: 'nav-list' }, list.map(function (s) {
      return h('button', {
        class: 'nav nav-item' + (s.gap ? ' nav-gap' : ''), type: 'button', 'data-section': s.id, 'data-key': 'nav:' + s.id,
        'aria-current': s.id === st.section ? 'page' : null,
        'data-preset-link': s.id === 'presets' ? (presetReady ? 'ready' : 'offline') : null,
        onclick: function () { go(s.id); }
      }, icon(s.icon, 18), h('span', { class: 'nav-label', text: s.label }),
      s.badge ? h('span', { class: 'badge', role: 'img', 'aria-label': t('sidebar.badge') }) : null);
    })),
    h('div', { class: 'side-foot' },
      h('button', { class: 'nav nav-item foot', id: 'report-open', type: 'button', onclick: openReport }, icon('bug', 18), h('span', { class: 'nav-label', text: t('report.title') })),
      h('button', { class: 'nav nav-item foot', id: 'ideas-open', type: 'button', onclick: function () { run('open_link', { id: 'ideas' }); } }, icon('bulb', 18), h('span', { class: 'nav-label', text: t('sidebar.ideas') }))));
  var sig = el.outerHTML;
  if (sig === sideSig && sidebar.firstChild) return;
  sideSig = sig;
  fill(sidebar, el);
}

export { renderSidebar };
