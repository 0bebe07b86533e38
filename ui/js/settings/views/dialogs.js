// The settings window's dialog layer: one dialog at a time, modal for the keyboard and for
// screen readers, kept in place while its content stays the same.
import * as M from '../../shared/model.js';
import * as U from '../../shared/ui.js';
import * as P from '../controls/phone-rows.js';

var h = U.h;
var focusKey = U.focusKey;
var findKey = U.findKey;

var REPORT_KINDS = ['not_found', 'pairing_fails', 'connects_then_drops', 'input_not_working', 'other'];
var SAS_GUARD_MS = 500;
var ADD_BT_DONE_MS = 4000;
var FOCUSABLE = 'button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), [href], [tabindex]:not([tabindex="-1"])';

var shown = { sig: '', ident: '', opener: null };
var sasShownAt = 0;
var doneTimers = [];

// The frame: a scrim that keeps clicks from the document, the box, an optional "×", the
// body and a foot with at most two actions.
function dialog(api, opts) {
  var titleId = 'dialog-title';
  var box = h('div', {
    class: 'dialog' + (opts.cls ? ' ' + opts.cls : ''), role: opts.role || 'dialog', 'aria-modal': 'true',
    'aria-labelledby': titleId, 'aria-describedby': opts.describedBy || null, tabindex: '-1', 'data-dialog': opts.kind,
    'data-request': opts.request !== undefined ? String(opts.request) : null
  },
  opts.close ? h('button', { type: 'button', class: 'dialog-close', id: 'dialog-close', 'aria-label': api.t('close'), onclick: opts.close }, '×') : null,
  h('div', { class: 'dialog-body' },
    h('h2', { class: 'dialog-title', id: titleId, dir: 'auto', text: opts.title }),
    opts.body),
  opts.actions && opts.actions.length ? h('div', { class: 'dialog-foot' }, opts.actions) : null);
  return h('div', { class: 'scrim', 'data-mv-dialog': opts.kind, onclick: function (e) { e.stopPropagation(); } }, box);
}

function muted(text, id) { return h('p', { class: 'muted', id: id || null, text: text }); }

function closeSheet(api) {
  api.st.sheet = null;
  api.render();
}

// ---- code confirmation ----------------------------------------------------------------

function sasSheet(api, sas) {
  var request = sas.request;
  function answer(allow) {
    var view = api.view();
    if (Date.now() - sasShownAt < SAS_GUARD_MS) return;
    if (!view || !view.sas || view.sas.request !== request) return;
    api.run('answer_sas', { request: request, allow: allow });
  }
  return dialog(api, {
    kind: 'sas', request: request, role: 'alertdialog', describedBy: 'sas-body',
    title: api.t('sas.title', { name: U.iso(sas.name) }),
    body: [
      h('div', { class: 'sas-code code', id: 'sas-code', dir: 'ltr', text: sas.code }),
      muted(api.t('sas.body'), 'sas-body')
    ],
    actions: [
      api.button(api.t('sas.deny'), { id: 'sas-deny', onclick: function () { answer(false); } }),
      api.button(api.t('sas.allow'), { id: 'sas-allow', accent: true, onclick: function () { answer(true); } })
    ]
  });
}

// ---- add a phone ----------------------------------------------------------------------

function addSheet(api, add) {
  var view = api.view();
  var body = [];
  var actions = [];
  var state = add.state;
  if (state === 'blocked') {
    body.push(api.publicBar());
  } else if (state === 'listener') {
    body.push(muted(api.t('check.listening.retry')));
  } else if (state === 'offline') {
    body.push(muted(api.t('check.network.unknown.body')));
  } else if (state === 'code') {
    body.push(muted(api.t('add.body')));
    body.push(h('div', { class: 'qr', id: 'add-qr', role: 'img', 'aria-label': api.t('add.qr'), html: add.qr }));
    body.push(h('p', { class: 'muted timer', id: 'add-timer', 'aria-live': 'off', text: api.timer(api.st.left) }));
  } else if (state === 'no_code') {
    // No code to scan: the square says what to do instead, as text.
    body.push(h('div', { class: 'qr qr-missing', id: 'add-qr' }, h('span', { text: api.t('add.no_code') })));
    body.push(h('p', { class: 'muted timer', id: 'add-timer', 'aria-live': 'off', text: api.timer(api.st.left) }));
  } else if (state === 'expired') {
    body.push(muted(api.t('add.body')));
    body.push(h('div', { class: 'qr qr-expired', id: 'add-qr' }, h('span', { text: api.t('add.expired') })));
    body.push(h('p', { class: 'muted timer timer-space', 'aria-hidden': 'true' }, '\u00a0'));
    actions.push(api.button(api.t('add.again'), { id: 'add-again', accent: true, onclick: function () { api.run('open_pairing'); } }));
  } else if (state === 'permissions') {
    body.push(muted(api.t('add.permissions')));
    actions.push(api.button(api.t('add.permissions.button'), { id: 'add-permissions', accent: true, onclick: function () {
      api.invoke('set_add_open', { open: false }).catch(function () {});
      api.go('permissions');
    } }));
  }
  return dialog(api, {
    kind: 'add:' + state, cls: 'add narrow', title: api.t('add.title'), body: body, actions: actions,
    close: function () { api.run('set_add_open', { open: false }); },
    request: view.pairing ? 'pairing' : undefined
  });
}

// ---- report a problem -----------------------------------------------------------------

function reportSheet(api, sheet) {
  var close = function () { closeSheet(api); };
  if (sheet.state === 'sent') {
    return dialog(api, {
      kind: 'report-sent', title: api.t('report.sent'), close: close,
      body: h('p', { class: 'muted' },
        api.t('report.sent.body', { code: '\u0000' }).split('\u0000').reduce(function (acc, part, n) {
          if (n > 0) acc.push(h('span', { class: 'report-code selectable', id: 'report-code', dir: 'ltr', text: sheet.code }));
          acc.push(part);
          return acc;
        }, []))
    });
  }
  // A build without a report address says so before anything is filled, and sends nothing.
  var off = api.view().reports === false;
  var sending = sheet.state === 'sending';
  var locked = sending || off;
  var radios = h('div', { class: 'radio-group', role: 'radiogroup', 'aria-label': api.t('report.title') },
    REPORT_KINDS.map(function (kind) {
      var id = 'report-kind-' + kind;
      var radio = h('input', { type: 'radio', name: 'report-kind', id: id, value: kind, disabled: locked,
        onchange: function () { sheet.pick = kind; } });
      radio.checked = sheet.pick === kind; // a property: what the user picks is no reason to rebuild
      return h('label', { class: 'radio', for: id }, radio, h('span', { text: api.t('report.kind.' + kind) }));
    }));
  var note = h('textarea', { id: 'report-note', class: 'field area', rows: 3, maxlength: 2000, placeholder: api.t('report.note'),
    'aria-label': api.t('report.note'), disabled: locked, oninput: function (e) { sheet.note = e.target.value; } });
  note.value = sheet.note;
  // An address reads left to right in every language (in Arabic "a@x." showed as ".a@x").
  var email = h('input', { id: 'report-email', class: 'field', type: 'email', dir: 'ltr', maxlength: 254, autocomplete: 'off', spellcheck: 'false',
    'aria-describedby': 'report-email-help', disabled: locked, oninput: function (e) {
      sheet.replyEmail = e.target.value;
      // An error about the e-mail that was sent goes once that e-mail is changed or emptied.
      if (sheet.error && typeof sheet.errorMail === 'string' && sheet.replyEmail.trim() !== sheet.errorMail) forgetError(api, sheet);
    } });
  email.value = sheet.replyEmail;
  return dialog(api, {
    kind: 'report', title: api.t('report.title'), close: close, describedBy: off ? 'report-off' : null,
    body: [
      off ? h('div', { class: 'bar notice', id: 'report-off' }, U.mark('info', null, 20),
        h('div', { class: 'bar-text' }, h('span', { text: api.t('report.off') }))) : null,
      radios,
      note,
      h('div', { class: 'contact' },
        h('label', { for: 'report-email', class: 'field-label', text: api.t('report.email') }),
        h('p', { class: 'small-line', id: 'report-email-help', text: api.t('report.email.help') }),
        email),
      h('p', { class: 'small-line', text: api.t('report.what') }),
      sheet.error ? h('div', { class: 'alert-line', role: 'alert', id: 'report-error', text: sheet.error }) : null
    ],
    actions: [api.button(api.t(sending ? 'report.sending' : 'report.send'), { id: 'report-send', accent: true, disabled: locked, onclick: function () { sendReport(api, sheet); } })]
  });
}

// Takes the form's error line away in place, without drawing the form again (the caret stays).
function forgetError(api, sheet) {
  sheet.error = '';
  sheet.errorMail = null;
  var line = document.getElementById('report-error');
  if (line) line.remove();
  var live = document.querySelector('[data-mv-dialog="report"]');
  if (live && shown.sig) shown.sig = signature(live);
}

function sendReport(api, sheet) {
  if (sheet.state !== 'form' || api.view().reports === false) return;
  if (!sheet.pick) {
    sheet.error = api.t('report.pick');
    api.render();
    return;
  }
  sheet.state = 'sending';
  sheet.error = '';
  sheet.errorMail = null;
  api.render();
  var args = { kind: sheet.pick, note: sheet.note };
  var mail = sheet.replyEmail.trim();
  if (mail) args.replyEmail = mail;
  api.invoke('send_report', args).then(function (code) {
    sheet.code = String(code);
    sheet.state = 'sent';
  }, function (e) {
    sheet.state = 'form';
    sheet.error = api.reason(e);
    sheet.errorMail = mail || null;
  }).then(function () {
    if (api.st.sheet === sheet) api.render();
  });
}

// ---- phone dialogs --------------------------------------------------------------------

function facts(list) {
  return h('dl', { class: 'facts' }, list.map(function (f) {
    return [h('dt', { text: f[0] }), h('dd', { dir: f[2] ? 'auto' : null, text: f[1] })];
  }));
}

function removeSheet(api, sheet) {
  var view = api.view();
  var row = P.findRow(api, sheet.id);
  if (!row) return null;
  var alone = row.kind === 'bt';
  var bt = alone ? row : row.bt;
  var unpair = P.canUnpair(view, bt);
  if ((alone || sheet.way === 'bt') && !unpair) return null;
  if (sheet.way === 'all' && row.btNameMatch) return null;
  var wifiId = alone ? null : row.id;
  var btId = unpair ? bt.id : null;
  var name = { name: U.iso(row.name) };
  var title = api.t(sheet.way === 'wifi' ? 'remove.wifi.title' : sheet.way === 'bt' ? 'remove.bt.title' : 'remove.title', name);
  var bodyKey;
  if (sheet.way === 'wifi') bodyKey = row.btNameMatch ? 'remove.body' : 'remove.wifi.body';
  else if (sheet.way === 'bt') bodyKey = 'remove.bt.body';
  else bodyKey = wifiId && btId ? 'remove.both.body' : btId ? 'remove.bt.only.body' : 'remove.body';
  var way = sheet.way;
  return dialog(api, {
    kind: 'remove:' + way + ':' + row.id, title: title, close: function () { closeSheet(api); },
    body: muted(api.t(bodyKey, name)),
    request: [wifiId, btId].join('|'),
    actions: [api.button(api.t('cancel'), { id: 'remove-cancel', onclick: function () { closeSheet(api); } }),
      api.button(api.t(way === 'all' ? 'remove.confirm' : P.REMOVE_LABEL[way]), { id: 'remove-confirm', danger: true, onclick: function () {
      api.st.sheet = null;
      api.st.error = '';
      api.render();
      var chain = Promise.resolve(true);
      if (btId && way !== 'wifi') chain = chain.then(function () { return api.invoke('bt_unpair', { id: btId }).then(function () { return true; }); });
      if (wifiId && way !== 'bt') chain = chain.then(function (ok) { return ok && api.invoke('forget', { id: wifiId }).then(function () { return true; }); });
      chain.catch(function (e) { api.st.error = api.reason(e); }).then(function () { return api.refresh(); });
    } })]
  });
}

function btStatus(api, bt) {
  return api.t(bt.reconnecting ? 'btdetails.status.connecting' : bt.connected ? 'btdetails.status.connected' : 'btdetails.status.paired');
}

function btSheet(api, sheet) {
  var view = api.view();
  var row = P.findRow(api, sheet.id);
  if (!row || row.kind !== 'bt') return null;
  var pc = { pc: U.iso(view.name) };
  var body = [
    facts([[api.t('details.connection'), api.t('btdetails.connection.value')], [api.t('btdetails.status'), btStatus(api, row)]]),
    h('p', { class: 'small-line', text: api.t('btdetails.body') }),
    !row.connected ? h('p', { class: 'small-line', text: api.t(row.canReconnect ? 'btdetails.reconnect' : 'btdetails.classic', pc) }) : null
  ];
  var id = row.id;
  return dialog(api, {
    kind: 'bt-details:' + id, title: row.name, close: function () { closeSheet(api); }, body: body,
    actions: [
      api.button(api.t('btdetails.wifi'), { id: 'btdetails-wifi', accent: true, onclick: function () { api.st.sheet = null; P.openAdd(api); } }),
      P.canUnpair(view, row)
        ? api.button(api.t('phones.remove'), { id: 'btdetails-remove', danger: true, onclick: function () { P.openSheet(api, { kind: 'remove', id: id, way: 'all' }); } })
        : api.button(api.t('advice.lost.action'), { id: 'btdetails-settings', onclick: function () { api.run('open_bluetooth_settings'); } })
    ]
  });
}

var TROUBLES = ['lost', 'stale', 'none', 'check', 'reported'];

function phoneSheet(api, sheet) {
  var view = api.view();
  var row = P.findRow(api, sheet.id);
  if (!row || row.kind !== 'wifi') return null;
  var way = P.btWay(row);
  var trouble = way && TROUBLES.indexOf(way.state) >= 0 ? way.state : null;
  var list = [
    [api.t('details.model'), row.model || '—', true],
    [api.t('details.connection'), api.t('details.connection.value')]
  ];
  if (trouble) list.push([api.t('details.bluetooth'), api.t(trouble === 'none' ? 'details.bt.none' : 'details.bt.' + trouble)]);
  else if (row.bt) list.push([api.t('details.bluetooth'), btStatus(api, row.bt)]);
  list.push([api.t('details.paired'), M.date(row.paired_at, api.lang())]);
  list.push([api.t('details.used'), row.wifiConnected ? api.t('details.now') : M.ago(row.last_seen, Date.now())]);
  var pc = { pc: U.iso(view.name) };
  var line = null;
  if (trouble) line = api.t(trouble === 'check' ? 'bt.verify.pairing' : trouble === 'reported' ? 'way.bt.reported' : 'details.bt.' + trouble + '.body', pc);
  var id = row.id;
  var actions = [];
  if (trouble === 'check' || trouble === 'reported' || trouble === 'stale') {
    actions.push(P.canUnpair(view, row.bt)
      ? api.button(api.t('phones.remove.bt'), { id: 'details-remove-bt', onclick: function () { P.openSheet(api, { kind: 'remove', id: id, way: 'bt' }); } })
      : api.button(api.t('advice.lost.action'), { id: 'details-bt-settings', onclick: function () { api.run('open_bluetooth_settings'); } }));
  } else if (row.bt && row.bt.canReconnect) {
    var btId = row.bt.id;
    actions.push(api.button(api.t(row.bt.reconnecting ? 'btdetails.status.connecting' : 'phones.bt.reconnect'), {
      id: 'details-reconnect', disabled: !!row.bt.reconnecting, onclick: function () { api.run('bt_reconnect', { id: btId }); } }));
  }
  actions.push(row.btNameMatch
    ? api.button(api.t('phones.remove.wifi'), { id: 'details-remove', danger: true, onclick: function () { P.openSheet(api, { kind: 'remove', id: id, way: 'wifi' }); } })
    : api.button(api.t('phones.remove'), { id: 'details-remove', danger: true, onclick: function () { P.openSheet(api, { kind: 'remove', id: id, way: 'all' }); } }));
  return dialog(api, {
    kind: 'details:' + id, title: row.name, close: function () { closeSheet(api); },
    body: [facts(list), line ? h('p', { class: 'small-line', text: line }) : null],
    actions: actions
  });
}

function addBluetoothSheet(api, sheet) {
  var view = api.view();
  var row = P.findRow(api, sheet.id);
  if (!row || row.kind !== 'wifi') return null;
  var params = { name: U.iso(row.name), pc: U.iso(view.name) };
  var done = (row.ways || []).some(function (w) { return w.kind === 'bt' && w.state !== 'none'; });
  var close = function () { closeSheet(api); };
  if (done) {
    if (!sheet.done) {
      sheet.done = true;
      doneTimers.push(setTimeout(function () {
        if (api.st.sheet === sheet) closeSheet(api);
      }, ADD_BT_DONE_MS));
    }
    return dialog(api, { kind: 'add-bt-done:' + row.id, title: api.t('addbt.done.title', params), close: close,
      body: h('p', { class: 'small-line', text: api.t('addbt.done.body', params) }) });
  }
  // The first step says the settings are open only once they are; a failure takes its place.
  var settings = sheet.settings || 'open';
  var steps = settings === 'failed' ? ['addbt.step2', 'addbt.step3']
    : [settings === 'opening' ? 'addbt.opening' : 'addbt.step1', 'addbt.step2', 'addbt.step3'];
  var again = function () { P.openBluetoothFor(api, sheet); };
  return dialog(api, {
    kind: 'add-bt:' + row.id + ':' + settings, title: api.t('addbt.title', params), close: close,
    body: h('div', { 'data-addbt': settings },
      h('p', { class: 'small-line', text: api.t('addbt.body', params) }),
      settings === 'failed' ? h('div', { class: 'alert-line', role: 'alert', id: 'addbt-error', text: sheet.error }) : null,
      h('ol', { class: 'steps' }, steps.map(function (k) { return h('li', { text: api.t(k, params) }); }))),
    actions: [api.button(api.t('advice.lost.action'), { id: 'addbt-settings', key: settings === 'failed' ? 'addbt-retry' : null,
      accent: true, disabled: settings === 'opening', onclick: again })]
  });
}

// ---- the layer ------------------------------------------------------------------------

// Which dialog shows, first match: the code confirmation, Add a phone, the report, a
// phone dialog, the presets section's dialog on its page.
function pick(api) {
  var view = api.view();
  var st = api.st;
  if (view.sas) return sasSheet(api, view.sas);
  var add = M.addDialog(view);
  if (add) return addSheet(api, add);
  if (st.sheet) {
    var el = null;
    if (st.sheet.kind === 'report') el = reportSheet(api, st.sheet);
    else if (st.sheet.kind === 'remove') el = removeSheet(api, st.sheet);
    else if (st.sheet.kind === 'bt-details') el = btSheet(api, st.sheet);
    else if (st.sheet.kind === 'details') el = phoneSheet(api, st.sheet);
    else if (st.sheet.kind === 'add-bt') el = addBluetoothSheet(api, st.sheet);
    if (!el) st.sheet = null; // its phone is gone
    return el;
  }
  var editor = api.editor();
  if (editor && editor.dialog && st.section === 'presets') {
    var own = editor.dialog(api, dialog) || null;
    if (own && !own.hasAttribute('data-mv-dialog')) own.setAttribute('data-mv-dialog', 'preset');
    return own;
  }
  return null;
}

function signature(el) {
  var timer = el.querySelector('#add-timer');
  if (!timer) return el.outerHTML;
  var text = timer.textContent;
  timer.textContent = '';
  var sig = el.outerHTML;
  timer.textContent = text;
  return sig;
}

function setInert(on) {
  ['window', 'drag-strip'].forEach(function (id) {
    var el = document.getElementById(id);
    if (!el) return;
    if (on) el.setAttribute('inert', '');
    else el.removeAttribute('inert');
  });
}

function render(api, layer) {
  var el = pick(api);
  if (!el) {
    var mine = layer.querySelector(':scope > [data-mv-dialog]');
    if (!mine) return; // empty, or the presets section's own dialog
    mine.remove();
    shown.sig = '';
    shown.ident = '';
    setInert(false);
    // Back to what opened the dialog; when that was a row that is gone, to its neighbour.
    var back = findKey(shown.opener) || P.standIn(shown.opener);
    shown.opener = null;
    if (back && !back.closest('[inert]')) back.focus({ preventScroll: true });
    else document.getElementById('content').focus({ preventScroll: true });
    return;
  }
  var box = el.firstChild;
  if (!box.hasAttribute('tabindex')) box.setAttribute('tabindex', '-1');
  var ident = box.getAttribute('data-dialog') + '#' + (box.getAttribute('data-request') || '');
  var sig = signature(el);
  var current = layer.querySelector(':scope > [data-mv-dialog]');
  if (current && sig === shown.sig) {
    var timer = el.querySelector('#add-timer');
    var old = layer.querySelector('#add-timer');
    if (timer && old && old.textContent !== timer.textContent) old.textContent = timer.textContent;
    return;
  }
  var opening = !current;
  if (opening) shown.opener = focusKey(document.activeElement);
  var keep = current && ident === shown.ident ? focusKey(document.activeElement) : null;
  if (ident !== shown.ident && box.getAttribute('data-dialog') === 'sas') sasShownAt = Date.now();
  // The same dialog drawn again keeps where its body was scrolled to, and an error that is
  // new is brought into view (role "alert" announces it): below the fold it looked as if
  // the button had done nothing.
  var oldBody = current && ident === shown.ident ? current.querySelector('.dialog-body') : null;
  var scrolled = oldBody ? oldBody.scrollTop : 0;
  var said = current ? Array.prototype.map.call(current.querySelectorAll('[role="alert"]'), function (a) { return a.textContent; }) : [];
  layer.replaceChildren(el);
  var body = el.querySelector('.dialog-body');
  if (body && scrolled) body.scrollTop = scrolled;
  var news = Array.prototype.filter.call(el.querySelectorAll('.dialog-body [role="alert"]'), function (a) { return said.indexOf(a.textContent) < 0; })[0];
  if (news) news.scrollIntoView({ block: 'nearest' });
  shown.sig = sig;
  var changed = ident !== shown.ident;
  shown.ident = ident;
  setInert(true);
  var again = keep && findKey(keep);
  if (again && layer.contains(again)) again.focus({ preventScroll: true });
  else if (changed || opening || !layer.contains(document.activeElement)) box.focus({ preventScroll: true });
}

// Tab and Shift+Tab stay inside the open dialog.
function trapTab(e, layer) {
  var box = layer.querySelector('.dialog');
  if (!box) return;
  var items = Array.prototype.filter.call(box.querySelectorAll(FOCUSABLE), function (x) { return x.offsetParent !== null || x === document.activeElement; });
  if (!items.length) { e.preventDefault(); box.focus(); return; }
  var first = items[0];
  var last = items[items.length - 1];
  var active = document.activeElement;
  if (!box.contains(active) || active === box) {
    e.preventDefault();
    (e.shiftKey ? last : first).focus();
  } else if (e.shiftKey && active === first) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && active === last) {
    e.preventDefault();
    first.focus();
  }
}

export { render, trapTab, dialog, REPORT_KINDS };
