// The General section: start with the system, the tray, the PC's name, the language, the
// notifications and the usage data.
import { st, t, changed } from '../state/window-state.js';
import * as U from '../../shared/ui.js';
import { run } from '../state/refresh.js';
import { header, row, toggle, groupLabel } from '../controls/controls.js';

var h = U.h;

// A desktop without a tray host shows no icon at all: say so, and where the window is.
function trayDescription(v) {
  if (v.tray_host === false) return 'general.tray.none';
  return v.place === 'tray' ? 'general.tray.body' : 'general.tray.hidden';
}

// After a rename the field shows the name as stored, whether or not the page was drawn
// again: the name cleaned, or the computer's own name for an emptied field, which would
// otherwise stay blank while the name did not change.
function putNameBack() {
  var field = document.getElementById('pc-name');
  if (field && field !== document.activeElement && st.view) field.value = st.view.name;
}

// The name's row; after the field was emptied, with the reason the name came back.
function nameRow(field) {
  var el = row({ icon: 'monitor', title: t('general.name'), titleId: 'pc-name-title', desc: t('general.name.body'), control: field });
  if (st.nameNote) el.querySelector('.row-text').appendChild(h('div', { class: 'row-desc name-note', id: 'pc-name-note', role: 'status', text: t('general.name.empty') }));
  return el;
}

function generalPage() {
  var v = st.view;
  var langs = v.languages || [];
  var systemName = (langs.filter(function (l) { return l.code === v.system_lang; })[0] || { name: 'English' }).name;
  var choice = v.lang_choice && v.lang_choice !== 'system' && langs.some(function (l) { return l.code === v.lang_choice; }) ? v.lang_choice : 'system';
  var nameField = h('input', {
    id: 'pc-name', type: 'text', class: 'field', value: v.name, placeholder: v.system_name, maxlength: 64, dir: 'auto',
    spellcheck: 'false', autocomplete: 'off', 'aria-labelledby': 'pc-name-title', 'aria-describedby': st.nameNote ? 'pc-name-note' : null,
    onkeydown: function (e) {
      if (e.key === 'Enter') { e.preventDefault(); e.target.blur(); }
      else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); e.target.value = st.view.name; e.target.blur(); }
    },
    onchange: function (e) {
      var typed = e.target.value;
      if (typed === st.view.name) return;
      // An empty name gives the computer's own name back: the page says so.
      st.nameNote = typed.trim() === '';
      run('set_pc_name', { name: typed }).then(function (stored) {
        // Refused: the error line says why, and the name did not come back from anywhere.
        if (stored === undefined && st.nameNote) {
          st.nameNote = false;
          changed();
        }
        putNameBack();
      });
    },
    onblur: function () { setTimeout(changed, 0); }
  });
  var select = langs.length ? h('select', {
    id: 'app-language', class: 'field select', 'aria-labelledby': 'app-language-title',
    onchange: function (e) { run('set_language', { choice: e.target.value }); }
  }, h('option', { value: 'system', selected: choice === 'system', text: t('general.language.system', { language: systemName }) }),
  langs.map(function (l) { return h('option', { value: l.code, lang: l.code, selected: choice === l.code, text: l.name }); })) : null;
  return [
    header('general'),
    row({ icon: 'power', title: t('general.autostart'), desc: t('general.autostart.body'),
      control: toggle(!!v.autostart, t('general.autostart'), function (on) { run('set_autostart', { on: on }); }, 'autostart') }),
    v.platform !== 'macos' ? row({ icon: 'taskbar', title: t('general.tray'), desc: t(trayDescription(v)),
      control: toggle(v.place === 'tray', t('general.tray'), function (on) { run('set_place', { place: on ? 'tray' : 'hidden' }); }, 'tray-place') }) : null,
    nameRow(nameField),
    select ? row({ icon: 'language', title: t('general.language'), titleId: 'app-language-title', desc: t('general.language.body'), control: select }) : null,
    v.notifications !== null && v.notifications !== undefined ? row({ icon: 'bell', title: t('general.notifications'), desc: t('general.notifications.body'),
      control: toggle(!!v.notifications, t('general.notifications'), function (on) { run('set_notifications', { on: on }); }, 'notifications') }) : null,
    groupLabel('general.group.privacy'),
    row({ icon: 'chart', title: t('general.telemetry'), desc: t('general.telemetry.body'),
      control: toggle(!!v.telemetry, t('general.telemetry'), function (on) { run('set_telemetry', { on: on }); }, 'telemetry') })
  ];
}

export { generalPage };
