// The About section: the update card, automatic checks, the build's trust, the program's
// links and Quit.
import * as M from '../../shared/model.js';
import * as U from '../../shared/ui.js';
import { st, t, invoke, reason, changed } from '../state/window-state.js';
import { run, refreshUpdates } from '../state/refresh.js';
import { header, row, toggle, button } from '../controls/controls.js';

var h = U.h;
var icon = U.icon;

function updateAction(card) {
  var u = st.updates;
  st.updateBusy = true;
  st.updateNote = t(card.action === 'install' ? 'about.downloading' : 'about.checking');
  changed();
  var call = card.action === 'install' ? invoke('install_update', { version: u.available }) : invoke('check_update');
  return call.then(function () { st.updateNote = ''; }, function (e) { st.updateNote = reason(e); })
    .then(function () { st.updateBusy = false; return refreshUpdates(); });
}

function aboutPage() {
  var u = st.updates;
  var card = M.updateCard(u);
  var rows = [header('about')];
  if (card) {
    rows.push(h('div', { class: 'card row update-row' },
      h('span', { class: 'row-icon' }, icon('update', 20)),
      h('div', { class: 'row-text' },
        h('div', { class: 'row-title' }, U.words(card.title)),
        h('div', { class: 'row-desc' }, U.words(st.updateNote || card.body))),
      card.action ? h('div', { class: 'row-control' }, button(card.button, { id: 'update-action', accent: !!card.accent, busy: st.updateBusy, onclick: function () { updateAction(card); } })) : null));
  }
  if (u && u.channel === 'direct') {
    rows.push(row({ icon: 'download', title: t('about.automatic'), desc: t('about.automatic.body'),
      control: toggle(!!u.automatic, t('about.automatic'), function (on) {
        invoke('set_update_checks', { enabled: on }).catch(function (e) { st.updateNote = reason(e); }).then(refreshUpdates);
      }, 'update-checks') }));
  }
  if (u && u.trust) {
    rows.push(row({ icon: 'lock', cls: 'trust-row', title: t('about.trust.' + u.trust, { publisher: u.publisher ? U.iso(u.publisher) : '' }), desc: t('about.trust.' + u.trust + '.body') }));
  }
  rows.push(h('div', { class: 'card row app-row' },
    h('img', { class: 'app-icon', src: 'icon.png', alt: '', width: 22, height: 22 }),
    h('div', { class: 'row-text' },
      h('div', { class: 'row-title', text: t('about.app', { version: u && u.current ? U.ltr(u.current) : '' }) }),
      h('div', { class: 'row-desc' }, U.words(t('about.copyright')))),
    h('div', { class: 'row-control links' },
      h('button', { class: 'link', type: 'button', id: 'about-website', onclick: function () { run('open_link', { id: 'website' }); } }, t('about.website')),
      h('button', { class: 'link', type: 'button', id: 'about-privacy', onclick: function () { run('open_link', { id: 'privacy' }); } }, t('about.privacy')))));
  rows.push(h('div', { class: 'quit-line' }, button(t('about.quit'), { id: 'quit', onclick: function () { invoke('quit_app').catch(function () {}); } })));
  return rows;
}

export { aboutPage };
