// Every derivation of what the windows show from the view (get_view) and the update
// status (update_status): the section list, the phone rows with their ways and statuses, the
// advice, the update card, the add dialog's state and the time texts. Pure functions of their
// arguments and the loaded texts; no DOM, so it runs unchanged under node.
import * as S from './strings.js';

function t(key, params) {
  return S.t(key, params);
}
function count(key, n, params) {
  return S.count(key, n, params);
}
function isMac(view) {
  return !!view && view.platform === 'macos';
}
function list(value) {
  return Array.isArray(value) ? value : [];
}
function copy(source, extra) {
  var out = {};
  Object.keys(source || {}).forEach(function (key) { out[key] = source[key]; });
  Object.keys(extra).forEach(function (key) { out[key] = extra[key]; });
  return out;
}

// "ios" must stand as a word ("iOS 17", "ios-phone"), so that "Kiosk" or "Bios" is no iPhone.
function isIphone(text) {
  var s = String(text || '').toLowerCase();
  return s.indexOf('iphone') >= 0 || s.indexOf('ipad') >= 0 || /(^|[^a-z0-9])ios([^a-z0-9]|$)/.test(s);
}

function ago(secs, now) {
  var d = Math.max(0, Math.floor(now / 1000) - Number(secs || 0));
  if (d < 90) return t('ago.now');
  if (d < 3600) return count('ago.minutes', Math.round(d / 60));
  if (d < 86400) return count('ago.hours', Math.round(d / 3600));
  return count('ago.days', Math.round(d / 86400));
}

// A date in the language Mirevo shows (`lang`, else the loaded texts' own), not the system's.
function date(secs, lang) {
  if (!secs) return '';
  return new Date(secs * 1000).toLocaleDateString(lang || S.lang(), { year: 'numeric', month: 'long', day: 'numeric' });
}

function timer(left) {
  var n = Math.max(0, Math.floor(Number(left) || 0));
  var seconds = n % 60;
  return t('add.timer', { time: Math.floor(n / 60) + ':' + (seconds < 10 ? '0' : '') + seconds });
}

// "Last used …" for a phone; a last_seen of 0 means the phone was never used.
function lastUsed(key, neverKey, secs, now) {
  if (!secs) return t(neverKey);
  return t(key, { ago: ago(secs, now) });
}

function section(id, icon, extra) {
  var entry = { id: id, label: t('nav.' + id), icon: icon, badge: false, gap: false };
  return extra ? copy(entry, extra) : entry;
}

function sections(view, updates) {
  var v = view || {};
  var out = [section('phones', 'phone')];
  if (v.preset_mirror === true) out.push(section('presets', 'grid'));
  out.push(section('general', 'sliders'));
  if (v.permissions) {
    out.push(section('permissions', 'shield', { badge: !v.input_allowed || !v.network_asked }));
  } else {
    out.push(section('network', 'wifi', { badge: !!v.network_public }));
  }
  if (v.gamepad) out.push(section('gamepad', 'pad'));
  out.push(section('input', 'keyboard'));
  out.push(section('help', 'help', { gap: true }));
  out.push(section('about', 'info', { badge: !!(updates && updates.available) }));
  return out;
}

function byRecent(a, b) {
  if (!!a.connected !== !!b.connected) return a.connected ? -1 : 1;
  var seen = Number(b.last_seen || 0) - Number(a.last_seen || 0);
  if (seen !== 0) return seen;
  return String(a.name || '').localeCompare(String(b.name || ''));
}

function phones(view, now) {
  return list(view && view.phones).slice().sort(byRecent).map(function (phone) {
    return copy(phone, {
      kind: 'wifi',
      ios: isIphone(phone.model),
      status: phone.connected ? t('phones.connected') : lastUsed('phones.used', 'phones.used.never', phone.last_seen, now)
    });
  });
}

function btPhones(view) {
  var v = view || {};
  var mac = isMac(v);
  return list(v.bt_phones).map(function (device) {
    var linking = !!device.connected && !device.input;
    var reconnecting = (v.bt_reconnecting != null && v.bt_reconnecting === device.id) || linking;
    var listed = device.name;
    var shown = listed === 'MirevoX' ? 'iPhone' : listed;
    var canReconnect = !!device.le && !device.connected && !device.ambiguous && (mac || device.can_unpair !== false);
    var status = reconnecting ? 'phones.bt.connecting' : device.connected ? 'phones.bt.detected' : 'phones.bt.paired';
    return copy(device, {
      connected: !!device.connected && !!device.input,
      reconnecting: reconnecting,
      name: shown,
      listed: listed,
      kind: 'bt',
      ios: isIphone(shown),
      canReconnect: canReconnect,
      status: t(status)
    });
  });
}

function matches(phone, device) {
  if (phone.bt_name) return device.listed === phone.bt_name || device.name === phone.bt_name;
  return device.name === phone.name || (!!phone.model && device.name === phone.model);
}

function btWay(device) {
  var state = device.connected ? 'on' : device.reconnecting ? 'busy' : 'off';
  return {
    kind: 'bt',
    state: state,
    reconnect: device.canReconnect && !device.reconnecting ? device.id : null
  };
}

function allPhones(view, now) {
  var v = view || {};
  var mac = isMac(v);
  var bt = btPhones(v);
  var wifi = phones(v, now);
  var used = bt.map(function () { return false; });
  var matchCount = bt.map(function (device) {
    return wifi.filter(function (phone) { return matches(phone, device); }).length;
  });

  var rows = wifi.map(function (phone) {
    var candidates = [];
    bt.forEach(function (device, index) { if (matches(phone, device)) candidates.push(index); });
    var first = candidates.length ? candidates[0] : -1;
    var ambiguous = first >= 0 && (candidates.length > 1 || !!bt[first].ambiguous || matchCount[first] > 1);
    var attached = null;
    var nameMatch = false;
    if (first >= 0 && !ambiguous) {
      used[first] = true;
      if (mac) attached = bt[first];
      else nameMatch = true;
    }

    var ways = [{ kind: 'wifi', state: phone.connected ? 'on' : 'off' }];
    var way = null;
    if (nameMatch) {
      way = { kind: 'bt', state: 'check', reconnect: null };
    } else if (attached) {
      var stale = phone.bt_bonded === false && !attached.connected;
      var state = attached.connected ? 'on' : attached.reconnecting ? 'busy' : stale ? 'stale' : 'off';
      way = {
        kind: 'bt',
        state: state,
        reconnect: attached.canReconnect && !attached.reconnecting && !stale ? attached.id : null
      };
    } else if (phone.bt_bonded === true) {
      if (mac) way = { kind: 'bt', state: v.bt_visible === false || ambiguous ? 'paired' : 'lost', reconnect: null };
      else way = { kind: 'bt', state: phone.bt_here === false ? 'none' : 'reported', reconnect: null };
    } else if (phone.bt_bonded === false) {
      way = { kind: 'bt', state: 'none', reconnect: null };
    }
    if (phone.connected && list(phone.bt_carries).length > 0) way = { kind: 'bt', state: 'on', reconnect: null };
    if (way) ways.push(way);

    var carries = list(phone.bt_carries);
    var btConnected = !!(attached && attached.connected);
    var status;
    if (carries.indexOf('keys') >= 0) status = t('phones.on.both.keys');
    else if (carries.indexOf('pad') >= 0) status = t('phones.on.both.pad');
    else if (phone.connected) {
      var backup = ways.some(function (w) {
        return w.kind === 'bt' && (w.state === 'paired' || w.state === 'off' || w.state === 'reported');
      });
      status = t(backup ? 'phones.on.wifi.backup' : 'phones.on.wifi');
    } else if (btConnected) status = t('phones.bt.detected');
    else if (attached && attached.reconnecting) status = t('phones.connecting.bt');
    else status = lastUsed('phones.last', 'phones.never', phone.last_seen, now);

    return finish(phone, {
      bt: attached,
      btNameMatch: nameMatch,
      wifiConnected: !!phone.connected,
      connected: !!phone.connected || btConnected,
      ways: ways,
      status: status
    });
  });

  bt.forEach(function (device, index) {
    if (used[index]) return;
    var status = device.connected ? t('phones.bt.detected') : device.reconnecting ? t('phones.connecting.bt') : t('phones.bt.idle');
    rows.push(finish(device, {
      bt: null,
      btNameMatch: false,
      wifiConnected: false,
      connected: !!device.connected,
      ways: [{ kind: 'wifi', state: 'none' }, btWay(device)],
      status: status
    }));
  });

  // A stable sort: connected first, each group in the order built above.
  var connected = rows.filter(function (row) { return row.connected; });
  return connected.concat(rows.filter(function (row) { return !row.connected; }));
}

function finish(base, extra) {
  var row = copy(base, extra);
  var none = row.ways.filter(function (w) { return w.state === 'none'; })[0];
  row.recommend = none ? none.kind : null;
  return row;
}

function btWayOf(row) {
  return list(row.ways).filter(function (w) { return w.kind === 'bt'; })[0] || null;
}

function advice(rows) {
  var all = list(rows);
  var out = [];
  all.forEach(function (row) {
    var way = btWayOf(row);
    if (way && (way.state === 'lost' || way.state === 'stale')) {
      var item = { kind: way.state, id: row.id, name: row.name };
      if (way.state === 'stale' && row.bt) item.btId = row.bt.id;
      out.push(item);
    } else if (row.btNameMatch && row.bt_bonded === false) {
      out.push({ kind: 'check', id: row.id, name: row.name });
    }
  });
  var lone = all.some(function (row) { return row.kind === 'bt'; });
  if (lone) {
    all.forEach(function (row) {
      if (row.kind === 'wifi' && !row.bt && !row.btNameMatch && !row.bt_name && row.bt_bonded == null &&
          !row.bt_tells_link) {
        out.push({ kind: 'update', id: row.id, name: row.name });
      }
    });
  }
  return out;
}

function updateCard(updates) {
  if (!updates) return null;
  switch (updates.channel) {
    case 'direct':
      // A copy that checks but cannot install (a build tree, an archive only unpacked) says so
      // instead of offering a button that always fails.
      if (updates.available && updates.installs === false) {
        return { title: t('about.available', { version: updates.available }), body: t('about.available.manual') };
      }
      if (updates.available) {
        return {
          title: t('about.available', { version: updates.available }),
          body: t('about.available.body'),
          action: 'install',
          button: t('about.install'),
          accent: true
        };
      }
      return {
        title: t('about.current'),
        body: t('about.current.body', { version: updates.current }),
        action: 'check',
        button: t('about.check')
      };
    case 'store':
      return { title: t('about.store'), body: t('about.store.body') };
    case 'msix':
      return { title: t('about.msix'), body: t('about.msix.body') };
    default:
      return { title: t('about.local'), body: t('about.local.body') };
  }
}

function addDialog(view) {
  var v = view || {};
  if (!v.add_open) return null;
  if (v.network_public) return { state: 'blocked' };
  if (v.permissions && (!v.network_asked || !v.input_allowed)) return { state: 'permissions' };
  if (!v.listening) return { state: 'listener' };
  if (list(v.addresses).length === 0) return { state: 'offline' };
  if (v.pairing === true && v.qr_svg) return { state: 'code', qr: v.qr_svg, left: v.pairing_left };
  // An open window whose pairing text does not fit a QR code: the phone can still pair by
  // code, so the dialog counts down and never says the code expired.
  if (v.pairing === true) return { state: 'no_code', left: v.pairing_left };
  return { state: 'expired' };
}

var places = { menubar: [true, false], dock: [false, true], both: [true, true], hidden: [false, false] };

function macPlace(place) {
  var name = Object.prototype.hasOwnProperty.call(places, place) ? place : 'menubar';
  return { place: name, menubar: places[name][0], dock: places[name][1] };
}

function macPlaceWith(place, which, on) {
  var now = macPlace(place);
  var menubar = which === 'menubar' ? !!on : now.menubar;
  var dock = which === 'dock' ? !!on : now.dock;
  var found = Object.keys(places).filter(function (name) {
    return places[name][0] === menubar && places[name][1] === dock;
  });
  return found[0];
}

// One guard for every window's draw: each draw takes a ticket, and only the latest ticket
// taken may show what it fetched, so a slow reply never overwrites a newer draw.
function draws() {
  var latest = 0;
  return {
    start: function () { latest += 1; return latest; },
    current: function (ticket) { return ticket === latest; }
  };
}

export {
  sections, phones, btPhones, allPhones, advice, ago, date, updateCard, addDialog, timer, isIphone, macPlace, macPlaceWith,
  draws
};
