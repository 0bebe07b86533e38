// The settings window: its frame and life cycle, the sidebar of sections, the pages other
// than the phones page (phones.js) and the dialog layer (dialogs.js), the command wrapper,
// the refresh rules, the keyboard and mouse rules and the live input list.
import * as start from './start.js';
import * as S from './strings.js';
import * as M from './model.js';
import * as U from './ui.js';
import * as Phones from './phones.js';
import * as Dialogs from './dialogs.js';
import * as Fix from './uinput-fix.js';

var shell = window.MVShell;
var h = U.h;
var fill = U.fill;
var icon = U.icon;

var sidebar = document.getElementById('sidebar');
var content = document.getElementById('content');
var layer = document.getElementById('layer');

var POLL_MS = 15000;
var POLL_REDRAW_MS = 60000;
var TEXT_JOIN_MS = 2000;
var TEXT_KEEP = 60;
var INPUT_ROWS = 12;
var INPUT_KINDS = ['keyboard', 'text', 'mouse', 'media', 'gamepad'];

// Window state: the view and the update status are replaced whole on every fetch.
var st = {
  view: null,
  updates: null,
  section: 'phones',
  menuFor: null,
  sheet: null,
  error: '',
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
var pageSig = '';
var shellSig = ''; // the phones page shown, without its rows
var sideSig = '';
var sideKey = '';
var editor = null;     // the preset editor, once its script registers
var presetPage = null; // the element the preset editor draws into
var editorLoad = null; // the preset editor's scripts on their way, until they ran or failed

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

// ---- fetching -------------------------------------------------------------------------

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
      render();
      if (!st.updates && !updatesAsked) refreshUpdates();
    });
  }).catch(function (e) {
    if (!draws.current(ticket)) return;
    st.error = reason(e);
    render();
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
      render();
    });
  return asked;
}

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

function addShown() { return !!(st.view && st.view.add_open); }
function phoneSheetOpen() { return st.sheet !== null; }

function quietRefresh() {
  if (document.hidden || !st.view) return Promise.resolve();
  if (phoneSheetOpen() || st.menuFor !== null || st.view.add_open || st.view.sas) return Promise.resolve();
  var ticket = draws.start();
  return invoke('get_view').then(function (reply) {
    if (!reply || !draws.current(ticket)) return;
    if (editor && editor.quietPoll && st.section === 'presets') editor.quietPoll(reply);
    var text = JSON.stringify(reply);
    var now = Date.now();
    if (text === st.drawnView && now - st.drawnAt < POLL_REDRAW_MS) return;
    return S.ensure(invoke, reply.lang).then(function () {
      if (!draws.current(ticket)) return;
      take(reply);
      st.drawnView = text;
      st.drawnAt = now;
      render();
    });
  }).catch(function () {});
}

// ---- the preset editor's modules ------------------------------------------------------

// The preset editor is most of the window's script, and only its own section uses it, so
// its modules load when Presets first opens instead of before the first draw. Its rules are
// asked for beside it, so that the two are fetched at once rather than one after the other.
// A failure is shown in the error line, and opening the section again tries again: a module
// that failed stays failed at its address, so the next try asks at a new one. Resolves with
// the editor, or null when its modules could not load; never rejects.
var editorTries = 0;
function loadEditor() {
  if (editor) return Promise.resolve(editor);
  if (editorLoad) return editorLoad;
  var again = editorTries++ > 0 ? '?try=' + editorTries : '';
  var load = editorLoad = Promise.all([import('./preset-rules.js'), import('./presets.js' + again)]).then(function (modules) {
    editor = modules[1].hooks;
    editorLoad = null;
    if (st.view) render();
    return editor;
  }).catch(function () {
    if (editorLoad === load) editorLoad = null;
    if (st.section === 'presets') {
      st.error = t('presets.load_failed');
      render();
    }
    return null;
  });
  return load;
}

// ---- sections -------------------------------------------------------------------------

function sections() { return st.view ? M.sections(st.view, st.updates) : []; }
function isSection(id) { return sections().some(function (s) { return s.id === id; }); }

// Section change. `how.native` marks a navigate from the native side: that one never
// closes the Add dialog (the tray opens Add right after it) and keeps a typed report.
function go(id, how) {
  var native = !!(how && how.native);
  if (st.view && !isSection(id)) id = 'phones';
  if (id === 'help') { st.check = null; st.checkWanted = true; }
  if (!native && addShown()) invoke('set_add_open', { open: false }).catch(function () {});
  var entering = id === 'presets' && st.section !== 'presets';
  var leaving = st.section === 'presets' && id !== 'presets';
  st.section = id;
  // The presets section closes its menus, dialog and chooser and stops its watch.
  if (leaving && editor && editor.leave) editor.leave(id);
  if (entering && editor && editor.enter) editor.enter();
  st.menuFor = null;
  if (!(native && st.sheet && st.sheet.kind === 'report')) st.sheet = null;
  st.error = '';
  render();
  if (!layer.firstChild) content.focus({ preventScroll: true });
  // Presets draws once its scripts are in; the promise tells when (or that they failed).
  if (id === 'presets' && !editor) return loadEditor();
  return Promise.resolve(editor);
}

// ---- drawing --------------------------------------------------------------------------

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

// How long the first draw came after the page's start, and the script time of the last draw.
// `ready`: this script ran (the scripts before it are in); `fetched`: the first view and texts
// are in; `first`: the first draw is done, all after the page's start.
var timing = { ready: performance.now(), fetched: null, first: null, firstScript: null, last: null };

function render() {
  if (!st.view) return;
  var began = performance.now();
  if (editor && editor.sync) editor.sync(st.view);
  var restore = focusMemo();
  renderSidebar();
  renderPage();
  renderLayer();
  restore();
  syncInputMonitor();
  var ended = performance.now();
  timing.last = ended - began;
  if (timing.first === null) { timing.first = ended; timing.firstScript = timing.last; }
}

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

function openReport() {
  st.sheet = { kind: 'report', state: 'form', pick: null, note: '', replyEmail: '', error: '', code: '' };
  st.menuFor = null;
  render();
}

function renderPage() {
  var a = document.activeElement;
  if (a && a.id === 'pc-name' && content.contains(a)) return;
  if (!isSection(st.section)) st.section = 'phones';
  document.body.classList.toggle('preset-workspace', st.section === 'presets');
  if (st.section === 'presets' && editor && editor.render) {
    if (!presetPage || presetPage.parentNode !== content) {
      presetPage = h('div', { class: 'page', 'data-page': 'presets', id: 'presets-root' });
      fill(content, presetPage);
      pageSig = '';
    }
    editor.render(presetPage, api);
    return;
  }
  presetPage = null;
  if (st.section === 'presets' && !st.error) {
    // Its scripts are on their way: the section's frame with the editor's own waiting line.
    loadEditor();
    var waiting = h('div', { class: 'page', 'data-page': 'presets', 'aria-busy': 'true' },
      h('p', { class: 'preset-status', role: 'status', text: t('presets.loading') }));
    var waitSig = waiting.outerHTML;
    if (waitSig !== pageSig || !content.firstChild) fill(content, waiting);
    pageSig = waitSig;
    shellSig = '';
    return;
  }
  var body = pageContent(st.section);
  var page = h('div', { class: 'page', 'data-page': st.section },
    st.view.listening === false ? h('div', { class: 'alert-line', role: 'alert', text: t('check.listening.retry') }) : null,
    body,
    st.error ? h('div', { class: 'alert-line', id: 'error', role: 'alert', text: st.error }) : null);
  if (st.section === 'phones') {
    var done = Phones.commit(content, page, pageSig, shellSig);
    pageSig = done.sig;
    shellSig = done.shell;
  } else {
    var sig = page.outerHTML;
    if (sig !== pageSig || !content.firstChild) fill(content, page);
    pageSig = sig;
    shellSig = '';
  }
  // The connection check runs once per visit of the Help page, then only from its button.
  if (st.section === 'help' && st.checkWanted && !st.checking) {
    st.checkWanted = false;
    Promise.resolve().then(runCheck);
  }
}

function pageContent(id) {
  switch (id) {
    case 'phones': return Phones.render(api);
    case 'general': return generalPage();
    case 'network': return networkPage();
    case 'gamepad': return gamepadPage();
    case 'input': return inputPage();
    case 'help': return helpPage();
    case 'about': return aboutPage();
    case 'presets': return [header('presets')];
    default: return [header(id)];
  }
}

function renderLayer() { Dialogs.render(api, layer); }

// ---- shared controls ------------------------------------------------------------------

function header(id) {
  var s = sections().filter(function (x) { return x.id === id; })[0];
  return h('div', { class: 'page-head' },
    h('div', { class: 'plate' }, s ? icon(s.icon, 20) : null),
    h('div', { class: 'page-head-text' },
      h('h1', { class: 'page-title', text: t(id + '.title') }),
      h('p', { class: 'page-sub', text: t(id + '.subtitle') })));
}

function row(opts) {
  return h('div', { class: 'card row' + (opts.short ? ' short' : '') + (opts.cls ? ' ' + opts.cls : ''), 'data-key': opts.key || null },
    opts.icon ? h('span', { class: 'row-icon' }, icon(opts.icon, 20)) : null,
    opts.mark || null,
    h('div', { class: 'row-text' },
      h('div', { class: 'row-title', id: opts.titleId || null, text: opts.title }),
      opts.desc ? h('div', { class: 'row-desc' + (opts.descCls ? ' ' + opts.descCls : ''), text: opts.desc }) : null),
    opts.control ? h('div', { class: 'row-control' }, opts.control) : null);
}

function toggle(on, label, onChange, id) {
  return h('span', { class: 'switch' },
    h('span', { class: 'switch-state', text: t(on ? 'on' : 'off') }),
    h('button', {
      class: 'switch-track', type: 'button', role: 'switch', id: id || null, 'data-key': id ? null : 'switch:' + label,
      'aria-checked': on ? 'true' : 'false', 'aria-label': label,
      onclick: function () { onChange(!on); }
    }));
}

function button(text, opts) {
  opts = opts || {};
  return h('button', {
    type: 'button', id: opts.id || null, class: 'btn' + (opts.accent ? ' accent' : '') + (opts.danger ? ' danger' : '') + (opts.cls ? ' ' + opts.cls : ''),
    disabled: !!opts.disabled, 'data-key': opts.key || null, 'aria-label': opts.label || null,
    onclick: opts.onclick ? function (e) { e.stopPropagation(); opts.onclick(e); } : null
  }, opts.icon ? icon(opts.icon, 16) : null, text);
}

function groupLabel(key) { return h('h2', { class: 'group-label', text: t(key) }); }

function linkRow(iconName, title, desc, id) {
  return h('button', { class: 'card row link-row', type: 'button', 'data-key': 'link:' + id, onclick: function () { run('open_link', { id: id }); } },
    h('span', { class: 'row-icon' }, icon(iconName, 20)),
    h('span', { class: 'row-text' }, h('span', { class: 'row-title', text: title }), h('span', { class: 'row-desc', text: desc })),
    h('span', { class: 'row-go', 'aria-hidden': 'true', text: '↗' }));
}

function publicBar() {
  return h('div', { class: 'bar warn-bar', role: 'alert', 'data-bar': 'public' },
    U.mark('warning', null, 20),
    h('div', { class: 'bar-text' },
      h('strong', { text: t('public.title') }),
      h('span', { text: t('public.body') })),
    button(t('public.button'), { key: 'public-button', onclick: function () { run('open_network_settings'); } }));
}

// ---- general --------------------------------------------------------------------------

// A desktop without a tray host shows no icon at all: say so, and where the window is.
function trayDescription(v) {
  if (v.tray_host === false) return 'general.tray.none';
  return v.place === 'tray' ? 'general.tray.body' : 'general.tray.hidden';
}

function generalPage() {
  var v = st.view;
  var langs = v.languages || [];
  var systemName = (langs.filter(function (l) { return l.code === v.system_lang; })[0] || { name: 'English' }).name;
  var choice = v.lang_choice && v.lang_choice !== 'system' && langs.some(function (l) { return l.code === v.lang_choice; }) ? v.lang_choice : 'system';
  var nameField = h('input', {
    id: 'pc-name', type: 'text', class: 'field', value: v.name, placeholder: v.system_name, maxlength: 64,
    spellcheck: 'false', autocomplete: 'off', 'aria-labelledby': 'pc-name-title',
    onkeydown: function (e) {
      if (e.key === 'Enter') { e.preventDefault(); e.target.blur(); }
      else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); e.target.value = st.view.name; e.target.blur(); }
    },
    onchange: function (e) { if (e.target.value !== st.view.name) run('set_pc_name', { name: e.target.value }); },
    onblur: function () { setTimeout(render, 0); }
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
    row({ icon: 'monitor', title: t('general.name'), titleId: 'pc-name-title', desc: t('general.name.body'), control: nameField }),
    select ? row({ icon: 'language', title: t('general.language'), titleId: 'app-language-title', desc: t('general.language.body'), control: select }) : null,
    v.notifications !== null && v.notifications !== undefined ? row({ icon: 'bell', title: t('general.notifications'), desc: t('general.notifications.body'),
      control: toggle(!!v.notifications, t('general.notifications'), function (on) { run('set_notifications', { on: on }); }, 'notifications') }) : null,
    groupLabel('general.group.privacy'),
    row({ icon: 'chart', title: t('general.telemetry'), desc: t('general.telemetry.body'),
      control: toggle(!!v.telemetry, t('general.telemetry'), function (on) { run('set_telemetry', { on: on }); }, 'telemetry') })
  ];
}

// ---- network --------------------------------------------------------------------------

// Linux has no network category: its row is left out unless the system named one.
function knowsProfile(v) {
  if (v.platform !== 'linux') return true;
  return !!(v.network && v.network.profile && v.network.profile !== 'unknown');
}

function networkPage() {
  var v = st.view;
  var net = v.network;
  var profile = net && net.profile ? net.profile : 'unknown';
  var profileValue = net ? t('network.profile.' + profile) : t('network.address.none');
  if (net) profileValue = U.iso(net.adapter) + ' · ' + profileValue;
  var address = v.addresses && v.addresses.length ? v.addresses[0] : null;
  return [
    header('network'),
    v.network_public ? publicBar() : null,
    knowsProfile(v) ? row({ icon: 'wifi', title: t('network.profile'), desc: t('network.profile.body'),
      control: h('span', { class: 'row-value' + (net && profile === 'public' ? ' warn' : ''), id: 'network-profile', text: profileValue }) }) : null,
    row({ icon: 'pin', title: t('network.address'), desc: t('network.address.body'),
      control: h('span', { class: 'row-value' + (address ? ' selectable' : ''), id: 'network-address', dir: address ? 'ltr' : null, text: address || t('network.address.none') }) }),
    h('p', { class: 'safe-line' }, icon('lock', 14), h('span', { text: t('network.safe') }))
  ];
}

// ---- gamepad --------------------------------------------------------------------------

// Where the pad is a uinput device there is no driver: the page says whether games can see
// the pad, and while they cannot, how to let Mirevo make it.
function uinputGamepadPage(g) {
  var ready = g.uinput === 'ready';
  return [
    header('gamepad'),
    groupLabel('gamepad.how'),
    row({ icon: 'wifi', title: t('gamepad.wifi'), desc: t(ready ? 'gamepad.on' : 'gamepad.off'),
      control: h('span', { class: 'row-value' + (ready ? '' : ' warn'), id: 'gamepad-state', text: t(ready ? 'gamepad.installed' : 'gamepad.missing') }) }),
    ready ? null : h('div', { class: 'card fix-card' }, Fix.uinputFix(t, g.uinput, { id: 'uinput-fix', title: true })),
    row({ icon: 'bluetooth', title: t('gamepad.bt'), desc: t('gamepad.bt.body') }),
    h('p', { class: 'small-line', text: t('gamepad.test.where') }),
    groupLabel('gamepad.know'),
    h('ul', { class: 'notes' },
      h('li', { text: t('gamepad.know.permission') }),
      h('li', { text: t('gamepad.know.anticheat') }))
  ];
}

function gamepadPage() {
  var g = st.view.gamepad || {};
  if (typeof g.uinput === 'string') return uinputGamepadPage(g);
  var desc = g.driver ? 'gamepad.on' : g.installable ? 'gamepad.off' : 'gamepad.off.store';
  var control;
  if (g.driver) {
    control = [h('span', { class: 'row-value', text: t('gamepad.installed') }),
      g.installable ? button(t('gamepad.remove'), { id: 'remove-gamepad', disabled: !!g.installing, onclick: function () { run('uninstall_gamepad_driver'); } }) : null];
  } else if (g.installing) {
    control = button(t('gamepad.installing'), { disabled: true, key: 'gamepad-installing' });
  } else if (g.installable) {
    control = button(t('gamepad.install'), { id: 'install-gamepad', accent: true, onclick: function () { run('install_gamepad_driver'); } });
  } else {
    control = h('span', { class: 'row-value', text: t('gamepad.missing') });
  }
  return [
    header('gamepad'),
    groupLabel('gamepad.how'),
    row({ icon: 'wifi', title: t('gamepad.wifi'), desc: t(desc), control: control }),
    row({ icon: 'bluetooth', title: t('gamepad.bt'), desc: t('gamepad.bt.body') }),
    h('p', { class: 'small-line', text: t('gamepad.test.where') }),
    groupLabel('gamepad.know'),
    h('ul', { class: 'notes' },
      h('li', { text: t(g.installable ? 'gamepad.know.permission' : 'gamepad.know.store') }),
      h('li', { text: t('gamepad.know.anticheat') }))
  ];
}

// ---- input test -----------------------------------------------------------------------

function inputList() {
  if (!st.inputs.length) {
    return h('div', { id: 'input-list', class: 'input-list' },
      row({ icon: 'keyboard', title: t('input.empty'), desc: t('input.empty.body'), short: true }));
  }
  return h('div', { id: 'input-list', class: 'input-list card', role: 'log' }, st.inputs.map(function (entry, n) {
    var kind = INPUT_KINDS.indexOf(entry[0]) >= 0 ? entry[0] : 'keyboard';
    return h('div', { class: 'input-row' + (n === 0 ? ' newest' : '') },
      h('span', { class: 'input-kind', text: t('input.kind.' + kind) }),
      h('span', { class: 'input-text', dir: 'auto', text: entry[1] }));
  }));
}

function inputPage() {
  return [header('input'), inputList(), h('p', { class: 'small-line', text: t('input.note') })];
}

// The last `n` UTF-16 code units of a text, never starting inside a surrogate pair.
function tailUnits(text, n) {
  if (text.length <= n) return text;
  var cut = text.slice(text.length - n);
  var first = cut.charCodeAt(0);
  if (first >= 0xdc00 && first <= 0xdfff) cut = cut.slice(1);
  return cut;
}

function onInput(payload) {
  if (!st.monitoringInput || document.hidden || !Array.isArray(payload)) return;
  var now = Date.now();
  payload.forEach(function (pair) {
    if (!Array.isArray(pair) || pair.length < 2) return;
    var kind = String(pair[0]);
    var text = String(pair[1]);
    var newest = st.inputs[0];
    if (kind === 'text' && newest && newest[0] === 'text' && now - st.textAt < TEXT_JOIN_MS) {
      newest[1] = tailUnits(newest[1] + text, TEXT_KEEP);
    } else {
      st.inputs.unshift([kind, kind === 'text' ? tailUnits(text, TEXT_KEEP) : text]);
    }
    if (kind === 'text') st.textAt = now;
  });
  if (st.inputs.length > INPUT_ROWS) st.inputs.length = INPUT_ROWS;
  replaceInputList();
}

function replaceInputList() {
  var old = document.getElementById('input-list');
  if (old) {
    old.replaceWith(inputList());
    pageSig = content.firstChild ? content.firstChild.outerHTML : '';
  } else if (st.section === 'input') {
    render();
  }
}

function clearInput() {
  st.inputs = [];
  st.textAt = 0;
  if (st.section === 'input') replaceInputList();
}

function syncInputMonitor() {
  var v = st.view;
  var wanted = !!(v && st.section === 'input' && v.window_visible && v.input_allowed && !st.sheet &&
    !v.sas && !M.addDialog(v) && !document.hidden);
  if (wanted === st.monitoringInput) return;
  st.monitoringInput = wanted;
  if (!wanted) clearInput();
  invoke('set_input_monitor', { enabled: wanted }).catch(function () {});
}

// ---- help -----------------------------------------------------------------------------

function runCheck() {
  if (st.checking) return Promise.resolve();
  st.checking = true;
  render();
  return invoke('connection_check').then(function (c) { st.check = c || null; }, function () { st.check = null; })
    .then(function () { st.checking = false; render(); });
}

function checkRow(state, title, detail, fix, selectable) {
  return h('div', { class: 'card row short check-row', 'data-check': state },
    U.mark(state === 'ok' ? 'ok' : state === 'warn' ? 'warn' : 'fail', t('check.state.' + state), 20),
    h('div', { class: 'row-text' },
      h('div', { class: 'row-title', text: title }),
      detail ? h('div', { class: 'row-desc' + (selectable ? ' selectable' : ''), text: detail }) : null),
    fix ? h('div', { class: 'row-control' }, fix) : null);
}

function checkRows(c) {
  var rows = [];
  if (c.listening) rows.push(checkRow('ok', t('check.listening'), c.address ? t('check.listening.body', { address: U.ltr(c.address) }) : null, null, true));
  else rows.push(checkRow('fail', t('check.listening.off'), t('check.listening.retry')));
  var profile = c.network && c.network.profile ? c.network.profile : 'unknown';
  var linux = st.view && st.view.platform === 'linux';
  // Linux names no network category: the network is fine when there is an address.
  if (linux && profile !== 'public') profile = c.address ? 'linux' : 'unknown';
  if (profile === 'linux') rows.push(checkRow('ok', t('check.network.on'), c.network && c.network.adapter ? U.iso(c.network.adapter) : null));
  else if (profile === 'public') rows.push(checkRow('fail', t('check.network.public'), t('public.body'), button(t('public.button'), { key: 'check-public', onclick: function () { run('open_network_settings'); } })));
  else if (profile === 'unknown') rows.push(checkRow('warn', t('check.network.unknown'), t('check.network.unknown.body')));
  else if (profile === 'none') rows.push(checkRow('ok', t('check.network.on')));
  else rows.push(checkRow('ok', t('check.network.private'), c.network.adapter || null));
  var fw = c.firewall;
  // No firewall rule comes with Mirevo on Linux, so none is claimed.
  if ((fw === 'package' || fw === 'installer') && !linux) rows.push(checkRow('ok', t('check.firewall'), t('check.firewall.body')));
  else if (fw === 'allows' || fw === 'off') rows.push(checkRow('ok', t('check.firewall'), t(fw === 'allows' ? 'check.firewall.allows' : 'check.firewall.off')));
  else if (fw === 'blocks') rows.push(checkRow('fail', t('check.firewall.blocks'), t('check.firewall.blocks.body'), button(t('check.firewall.button'), { key: 'check-firewall', onclick: function () { run('open_firewall_settings'); } })));
  if (c.vpn) rows.push(checkRow('warn', t('check.vpn'), t('check.vpn.body', { name: U.iso(c.vpn) })));
  else rows.push(checkRow('ok', t('check.vpn.none')));
  var last = Array.isArray(c.last) ? c.last : null;
  if (!last) rows.push(checkRow('warn', t('check.last.none'), t('check.last.none.body')));
  else if (last[2]) rows.push(checkRow('ok', t('check.last.connected', { name: U.iso(last[0]) })));
  else rows.push(checkRow('ok', t('check.last', { name: U.iso(last[0]) }), last[1] ? M.ago(last[1], Date.now()) : null));
  return rows;
}

function helpPage() {
  return [
    header('help'),
    h('div', { class: 'list-head' },
      groupLabel('check.title'),
      button(t(st.checking ? 'check.running' : 'check.again'), { id: 'check-again', disabled: st.checking, onclick: runCheck })),
    st.check ? h('div', { class: 'check-list' }, checkRows(st.check)) : null,
    groupLabel('help.group.help'),
    linkRow('book', t('help.guides'), t('help.guides.body'), 'guides')
  ];
}

// ---- about ----------------------------------------------------------------------------

function updateAction(card) {
  var u = st.updates;
  st.updateBusy = true;
  st.updateNote = t(card.action === 'install' ? 'about.downloading' : 'about.checking');
  render();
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
        h('div', { class: 'row-title', text: card.title }),
        h('div', { class: 'row-desc', text: st.updateNote || card.body })),
      card.action ? h('div', { class: 'row-control' }, button(card.button, { id: 'update-action', accent: !!card.accent, disabled: st.updateBusy, onclick: function () { updateAction(card); } })) : null));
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
      h('div', { class: 'row-desc', text: t('about.copyright') })),
    h('div', { class: 'row-control links' },
      h('button', { class: 'link', type: 'button', id: 'about-website', onclick: function () { run('open_link', { id: 'website' }); } }, t('about.website')),
      h('button', { class: 'link', type: 'button', id: 'about-privacy', onclick: function () { run('open_link', { id: 'privacy' }); } }, t('about.privacy')))));
  rows.push(h('div', { class: 'quit-line' }, button(t('about.quit'), { id: 'quit', onclick: function () { invoke('quit_app').catch(function () {}); } })));
  return rows;
}

// ---- keyboard and mouse ---------------------------------------------------------------

function closeMenuAndSheet() {
  var menuOpen = st.menuFor !== null;
  var opener = menuOpen ? st.menuFor : null;
  st.menuFor = null;
  st.sheet = null;
  render();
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
  if (editor && editor.escape && editor.escape(e)) { e.preventDefault(); return; }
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

document.addEventListener('keydown', function (e) {
  if (e.key === 'Escape') onEscape(e);
  else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') onArrow(e);
  else if (e.key === 'Tab') Dialogs.trapTab(e, layer);
});

document.addEventListener('click', function (e) {
  if (editor && editor.click) editor.click(e);
  if (st.menuFor !== null) { st.menuFor = null; render(); }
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

// ---- timers, focus and visibility -----------------------------------------------------

setInterval(function () {
  var v = st.view;
  if (!v || !v.pairing || !v.add_open) return;
  st.left = Math.max(0, st.left - 1);
  var timer = document.getElementById('add-timer');
  if (timer) timer.textContent = timerText(st.left);
  if (st.left === 0) refresh();
}, 1000);

setInterval(quietRefresh, POLL_MS);

window.addEventListener('focus', function () {
  syncInputMonitor();
  refresh();
});

document.addEventListener('visibilitychange', function () {
  syncInputMonitor();
  if (editor && editor.visibility && st.view) editor.visibility(document.hidden);
  if (document.hidden) {
    clearInput();
    if (st.view && st.view.add_open) invoke('set_add_open', { open: false }).catch(function () {});
  } else {
    refresh();
  }
});

// ---- what the other scripts see -------------------------------------------------------

var api = {
  t: t,
  lang: function () { return S.lang(); },
  timer: timerText,
  count: function (key, n, params) { return S.count(key, n, params); },
  h: h, fill: fill, icon: icon,
  st: st,
  view: function () { return st.view; },
  updates: function () { return st.updates; },
  invoke: invoke,
  reason: reason,
  run: run,
  refresh: refresh,
  render: render,
  renderLayer: renderLayer,
  go: go,
  header: header,
  row: row,
  button: button,
  toggle: toggle,
  groupLabel: groupLabel,
  publicBar: publicBar,
  openReport: openReport,
  editor: function () { return editor; }
};

// What the tests and figures read of the window, through an import of this module.
var app = Object.freeze({
  go: function (id) { return go(id); },
  refresh: refresh,
  state: function () { return { section: st.section, menuFor: st.menuFor, sheet: st.sheet, error: st.error }; },
  timing: function () { return Object.assign({}, timing); },
  api: api
});

if (shell) {
  shell.listen('navigate', function (e) { go(String(e && e.payload), { native: true }); });
  shell.listen('update-changed', function () { refreshUpdates(); });
  shell.listen('input', function (e) { onInput(e && e.payload); });
  shell.listen('input-reset', function () { clearInput(); });
  shell.listen('input-hidden', function () { st.monitoringInput = false; clearInput(); });
}
// The start script asked for the view, the texts and the update status at once; the first
// draw waits for the view and the texts only (the update status can take long while a
// check runs) and takes the update status with it when it is already in.
var texts = start.take('get_strings').then(S.load, function () {});
refreshUpdates(start.take('update_status'));
refresh(texts, start.take('get_view')).then(function () { if (!st.updates && !updatesAsked) return refreshUpdates(); });
// Only after that first fetch: a "changed" that came before app.js ran fetches again now, and
// being the later fetch, it is the one drawn.
if (shell) start.onChange(function () { refresh(); });

export { app };
