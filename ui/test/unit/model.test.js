import test from 'node:test';
import assert from 'node:assert/strict';
import { Model, Strings, use } from './load.js';

const NOW = 1_800_000_000_000;  // milliseconds
const SECS = NOW / 1000;

function phone(extra) {
  return Object.assign({
    id: 'p1', name: 'Pixel', model: 'Pixel 9', connected: false, paired_at: SECS - 86400 * 10,
    last_seen: SECS - 3600, bt_name: '', bt_bonded: null, bt_carries: [], bt_here: null, bt_tells_link: false,
  }, extra);
}
function device(extra) {
  return Object.assign({
    id: 'b1', name: 'Pixel', ambiguous: false, can_unpair: true, le: 'AA:BB:CC:DD:EE:FF', classic: null,
    connected: false, input: false,
  }, extra);
}
function view(extra) {
  return Object.assign({ platform: 'windows', phones: [], bt_phones: [], bt_visible: true, bt_reconnecting: null }, extra);
}
const ways = (row) => row.ways.map((w) => w.kind + ':' + w.state + (w.reconnect ? '>' + w.reconnect : ''));

test('ago at its edges', () => {
  use('en');
  const cases = [
    [SECS + 500, 'just now'], [SECS, 'just now'], [SECS - 89, 'just now'], [SECS - 90, '2 minutes ago'],
    [SECS - 3599, '60 minutes ago'], [SECS - 3600, '1 hour ago'], [SECS - 86399, '24 hours ago'],
    [SECS - 86400, '1 day ago'], [SECS - 86400 * 3, '3 days ago'],
  ];
  for (const [secs, text] of cases) assert.equal(Model.ago(secs, NOW), text, String(SECS - secs));
});

test('timer', () => {
  use('en');
  for (const [left, time] of [[0, '0:00'], [125, '2:05'], [600, '10:00'], [59, '0:59'], [-3, '0:00']]) {
    assert.equal(Model.timer(left), `The code works for ${time}.`);
  }
});

test('date', () => {
  assert.equal(Model.date(0), '');
  assert.equal(Model.date(undefined), '');
  assert.match(Model.date(1_700_000_000), /2023/);
});

test('isIphone finds the words, not parts of other words', () => {
  const cases = [
    ['iPhone 15', true], ['IPAD Pro', true], ['iOS 17', true], ['my-ios-phone', true], ['ios', true],
    ['Kiosk', false], ['Bios box', false], ['Pixel 9', false], ['', false], [null, false],
  ];
  for (const [text, yes] of cases) assert.equal(Model.isIphone(text), yes, String(text));
});

test('sections', () => {
  use('en');
  const ids = (v, u) => Model.sections(v, u).map((s) => s.id + (s.badge ? '!' : '') + (s.gap ? '^' : ''));
  assert.deepEqual(ids(view({ preset_mirror: true, gamepad: { driver: false } })),
    ['phones', 'presets', 'general', 'network', 'gamepad', 'input', 'help^', 'about']);
  assert.deepEqual(ids(view({ preset_mirror: false, gamepad: null, network_public: true }), { available: '2.0.0' }),
    ['phones', 'general', 'network!', 'input', 'help^', 'about!']);
  assert.deepEqual(ids(view({ permissions: true, input_allowed: true, network_asked: false, gamepad: null })),
    ['phones', 'general', 'permissions!', 'input', 'help^', 'about']);
  const first = Model.sections(view({}))[0];
  assert.deepEqual(first, { id: 'phones', label: 'Phones', icon: 'phone', badge: false, gap: false });
});

test('Wi-Fi rows: order and status', () => {
  use('en');
  const v = view({ phones: [
    phone({ id: 'a', name: 'Zed', last_seen: SECS - 100 }),
    phone({ id: 'b', name: 'Amy', last_seen: SECS - 100 }),
    phone({ id: 'c', name: 'Old', last_seen: 0 }),
    phone({ id: 'd', name: 'On', connected: true, last_seen: SECS - 99999 }),
    phone({ id: 'e', name: 'New', last_seen: SECS - 10, model: 'iPhone15,2' }),
  ] });
  const rows = Model.phones(v, NOW);
  assert.deepEqual(rows.map((r) => r.id), ['d', 'e', 'b', 'a', 'c']);
  assert.equal(rows[0].status, 'Connected');
  assert.equal(rows[1].status, 'Wi‑Fi · Last used just now');
  assert.equal(rows[1].ios, true);
  assert.equal(rows[4].status, 'Wi‑Fi · Not used yet');
  assert.equal(rows[0].kind, 'wifi');
});

test('Bluetooth rows', () => {
  use('en');
  const cases = [
    // [device, view extra, connected, reconnecting, status, canReconnect]
    [device({ connected: true, input: true }), {}, true, false, 'Bluetooth link detected', false],
    [device({ connected: true, input: false }), {}, false, true, 'Connecting over Bluetooth…', false],
    [device({}), { bt_reconnecting: 'b1' }, false, true, 'Connecting over Bluetooth…', true],
    [device({}), {}, false, false, 'Paired over Bluetooth', true],
    [device({ le: null }), {}, false, false, 'Paired over Bluetooth', false],
    [device({ ambiguous: true }), {}, false, false, 'Paired over Bluetooth', false],
    [device({ can_unpair: false }), {}, false, false, 'Paired over Bluetooth', false],
    [device({ can_unpair: false }), { platform: 'macos' }, false, false, 'Paired over Bluetooth', true],
  ];
  cases.forEach(([d, extra, connected, reconnecting, status, canReconnect], i) => {
    const [row] = Model.btPhones(view(Object.assign({ bt_phones: [d] }, extra)));
    assert.deepEqual([row.connected, row.reconnecting, row.status, row.canReconnect, row.kind],
      [connected, reconnecting, status, canReconnect, 'bt'], `case ${i}`);
  });
  const [x] = Model.btPhones(view({ bt_phones: [device({ name: 'MirevoX' })] }));
  assert.deepEqual([x.name, x.listed, x.ios], ['iPhone', 'MirevoX', true]);
  assert.deepEqual(Model.btPhones({ platform: 'windows' }), []);
});

test('phone rows: the edge cases of merging Wi-Fi and Bluetooth', () => {
  use('en');
  const cases = [
    {
      name: 'a Windows name match gets a check chip and no lone row',
      v: view({ phones: [phone({ bt_bonded: true })], bt_phones: [device({})] }),
      rows: [['p1', 'wifi', ['wifi:off', 'bt:check'], 'Last used 1 hour ago', null, true]],
    },
    {
      name: 'two Wi-Fi phones of one name leave the device as a lone row',
      v: view({ phones: [phone({ id: 'p1' }), phone({ id: 'p2', last_seen: SECS - 7200 })], bt_phones: [device({})] }),
      rows: [
        ['p1', 'wifi', ['wifi:off'], 'Last used 1 hour ago', null, false],
        ['p2', 'wifi', ['wifi:off'], 'Last used 2 hours ago', null, false],
        ['b1', 'bt', ['wifi:none', 'bt:off>b1'], 'Bluetooth · Not connected', 'wifi', false],
      ],
    },
    {
      name: 'a device flagged ambiguous is never taken',
      v: view({ phones: [phone({})], bt_phones: [device({ ambiguous: true })] }),
      rows: [
        ['p1', 'wifi', ['wifi:off'], 'Last used 1 hour ago', null, false],
        ['b1', 'bt', ['wifi:none', 'bt:off'], 'Bluetooth · Not connected', 'wifi', false],
      ],
    },
    {
      name: 'two devices of the phone\'s name: neither is taken',
      v: view({ phones: [phone({})], bt_phones: [device({ id: 'b1' }), device({ id: 'b2' })] }),
      rows: [
        ['p1', 'wifi', ['wifi:off'], 'Last used 1 hour ago', null, false],
        ['b1', 'bt', ['wifi:none', 'bt:off>b1'], 'Bluetooth · Not connected', 'wifi', false],
        ['b2', 'bt', ['wifi:none', 'bt:off>b2'], 'Bluetooth · Not connected', 'wifi', false],
      ],
    },
    {
      name: 'the phone\'s bt_name matches the listed name',
      v: view({ phones: [phone({ name: 'Mine', bt_name: 'MirevoX' })], bt_phones: [device({ name: 'MirevoX' })] }),
      rows: [['p1', 'wifi', ['wifi:off', 'bt:check'], 'Last used 1 hour ago', null, true]],
    },
    {
      name: 'without bt_name the model may match',
      v: view({ phones: [phone({ name: 'Mine', model: 'Pixel' })], bt_phones: [device({ name: 'Pixel' })] }),
      rows: [['p1', 'wifi', ['wifi:off', 'bt:check'], 'Last used 1 hour ago', null, true]],
    },
    {
      name: 'a bt_name that matches nothing does not fall back to the phone name',
      v: view({ phones: [phone({ bt_name: 'Other' })], bt_phones: [device({})] }),
      rows: [
        ['p1', 'wifi', ['wifi:off'], 'Last used 1 hour ago', null, false],
        ['b1', 'bt', ['wifi:none', 'bt:off>b1'], 'Bluetooth · Not connected', 'wifi', false],
      ],
    },
    {
      name: 'connected over Wi-Fi with keys over Bluetooth',
      v: view({ phones: [phone({ connected: true, bt_bonded: true, bt_carries: ['keys'] })] }),
      rows: [['p1', 'wifi', ['wifi:on', 'bt:on'], 'Connected · Keys over Bluetooth', null, false]],
    },
    {
      name: 'connected with the gamepad over Bluetooth, the way added',
      v: view({ phones: [phone({ connected: true, bt_carries: ['pad'] })] }),
      rows: [['p1', 'wifi', ['wifi:on', 'bt:on'], 'Connected · Gamepad over Bluetooth', null, false]],
    },
    {
      name: 'connected over Wi-Fi with a reported pairing as backup',
      v: view({ phones: [phone({ connected: true, bt_bonded: true })] }),
      rows: [['p1', 'wifi', ['wifi:on', 'bt:reported'], 'Connected over Wi‑Fi · Bluetooth as backup', null, false]],
    },
    {
      name: 'connected over Wi-Fi, the paired device gone from the system',
      v: view({ phones: [phone({ connected: true, bt_bonded: true, bt_here: false })] }),
      rows: [['p1', 'wifi', ['wifi:on', 'bt:none'], 'Connected over Wi‑Fi', 'bt', false]],
    },
    {
      name: 'a phone without Bluetooth is recommended it',
      v: view({ phones: [phone({ bt_bonded: false })] }),
      rows: [['p1', 'wifi', ['wifi:off', 'bt:none'], 'Last used 1 hour ago', 'bt', false]],
    },
    {
      name: 'a phone never used',
      v: view({ phones: [phone({ last_seen: 0 })] }),
      rows: [['p1', 'wifi', ['wifi:off'], 'Not used yet', null, false]],
    },
    {
      name: 'a lone device, linked without input, shows connecting',
      v: view({ bt_phones: [device({ connected: true, input: false })] }),
      rows: [['b1', 'bt', ['wifi:none', 'bt:busy'], 'Connecting over Bluetooth…', 'wifi', false]],
    },
    {
      name: 'a lone device being reconnected is busy and offers no second reconnect; another keeps its own',
      v: view({ bt_phones: [device({}), device({ id: 'b2', name: 'Tablet' })], bt_reconnecting: 'b1' }),
      rows: [
        ['b1', 'bt', ['wifi:none', 'bt:busy'], 'Connecting over Bluetooth…', 'wifi', false],
        ['b2', 'bt', ['wifi:none', 'bt:off>b2'], 'Bluetooth · Not connected', 'wifi', false],
      ],
    },
    {
      name: 'connected rows come first, each group in its order',
      v: view({ phones: [phone({ id: 'p1', name: 'A' })], bt_phones: [device({ id: 'b1', name: 'B', connected: true, input: true })] }),
      rows: [
        ['b1', 'bt', ['wifi:none', 'bt:on'], 'Bluetooth link detected', 'wifi', false],
        ['p1', 'wifi', ['wifi:off'], 'Last used 1 hour ago', null, false],
      ],
    },
  ];
  for (const c of cases) {
    const rows = Model.allPhones(c.v, NOW);
    assert.deepEqual(rows.map((r) => [r.id, r.kind, ways(r), r.status, r.recommend, r.btNameMatch]), c.rows, c.name);
  }
});

test('phone rows on macOS attach the device', () => {
  use('en', 'macos');
  const cases = [
    [phone({}), device({ connected: true, input: true }), ['wifi:off', 'bt:on'], 'Bluetooth link detected', true],
    [phone({}), device({}), ['wifi:off', 'bt:off>b1'], 'Last used 1 hour ago', false],
    [phone({}), device({}), ['wifi:off', 'bt:busy'], 'Connecting over Bluetooth…', false, 'b1'],
    [phone({ bt_bonded: false }), device({}), ['wifi:off', 'bt:stale'], 'Last used 1 hour ago', false],
  ];
  for (const [p, d, w, status, connected, reconnecting] of cases) {
    const rows = Model.allPhones(view({ platform: 'macos', phones: [p], bt_phones: [d], bt_reconnecting: reconnecting || null }), NOW);
    assert.equal(rows.length, 1);
    assert.deepEqual([ways(rows[0]), rows[0].status, rows[0].connected, rows[0].bt.id], [w, status, connected, 'b1']);
  }
  const lost = Model.allPhones(view({ platform: 'macos', phones: [phone({ bt_bonded: true })] }), NOW);
  assert.deepEqual(ways(lost[0]), ['wifi:off', 'bt:lost']);
  const hidden = Model.allPhones(view({ platform: 'macos', bt_visible: false, phones: [phone({ bt_bonded: true })] }), NOW);
  assert.deepEqual(ways(hidden[0]), ['wifi:off', 'bt:paired']);
});

test('advice', () => {
  use('en');
  const kinds = (v) => Model.advice(Model.allPhones(v, NOW)).map((a) => a.kind + ':' + a.id + (a.btId ? '>' + a.btId : ''));
  assert.deepEqual(kinds(view({ phones: [phone({ bt_bonded: false })], bt_phones: [device({})] })), ['check:p1']);
  assert.deepEqual(kinds(view({ phones: [phone({ bt_bonded: true })], bt_phones: [device({})] })), []);
  // An old phone app beside a lone device: it may be the device, so the phone should update.
  const lone = [device({ name: 'Someone' })];
  assert.deepEqual(kinds(view({ phones: [phone({})], bt_phones: lone })), ['update:p1']);
  assert.deepEqual(kinds(view({ phones: [phone({ bt_tells_link: true })], bt_phones: lone })), []);
  assert.deepEqual(kinds(view({ phones: [phone({ bt_name: 'X' })], bt_phones: lone })), []);
  assert.deepEqual(kinds(view({ phones: [phone({ bt_bonded: false })], bt_phones: lone })), []);
  assert.deepEqual(kinds(view({ phones: [phone({})] })), []);
  use('en', 'macos');
  assert.deepEqual(kinds(view({ platform: 'macos', phones: [phone({ bt_bonded: true })] })), ['lost:p1']);
  assert.deepEqual(kinds(view({ platform: 'macos', phones: [phone({ bt_bonded: false })], bt_phones: [device({})] })), ['stale:p1>b1']);
});

test('update card for every channel', () => {
  use('en');
  const status = (extra) => Object.assign({ channel: 'local', current: '1.4.0', available: null, automatic: true, publisher: null, trust: 'none' }, extra);
  const cases = [
    [null, null],
    [status({ channel: 'direct', available: '1.5.0' }), { title: 'Mirevo 1.5.0 is available', body: 'Installing takes a moment, and Mirevo restarts on its own.', action: 'install', button: 'Install update', accent: true }],
    [status({ channel: 'direct', available: '1.5.0', installs: true }), { title: 'Mirevo 1.5.0 is available', body: 'Installing takes a moment, and Mirevo restarts on its own.', action: 'install', button: 'Install update', accent: true }],
    // A copy that checks but cannot install: no button that always fails; it can still check.
    [status({ channel: 'direct', available: '1.5.0', installs: false }), { title: 'Mirevo 1.5.0 is available', body: "This copy of Mirevo can look for updates but can't install them. Download the new version from the Mirevo website." }],
    [status({ channel: 'direct', installs: false }), { title: 'Mirevo is up to date', body: 'Mirevo 1.4.0', action: 'check', button: 'Check for updates' }],
    [status({ channel: 'direct' }), { title: 'Mirevo is up to date', body: 'Mirevo 1.4.0', action: 'check', button: 'Check for updates' }],
    [status({ channel: 'store' }), { title: 'Updated by the Store', body: 'The Store installs new versions of Mirevo on its own.' }],
    [status({ channel: 'msix' }), { title: 'Installed as a system package', body: "Updated by your system's package manager." }],
    [status({ channel: 'local' }), { title: 'Updates are off', body: "This copy of Mirevo doesn't look for updates." }],
    [status({ channel: 'other' }), { title: 'Updates are off', body: "This copy of Mirevo doesn't look for updates." }],
  ];
  for (const [s, card] of cases) assert.deepEqual(Model.updateCard(s), card, JSON.stringify(s));
});

test('add dialog state', () => {
  const base = { add_open: true, network_public: false, permissions: false, listening: true, addresses: ['10.0.0.2:47820'], pairing: true, qr_svg: '<svg></svg>', pairing_left: 290, network_asked: true, input_allowed: true };
  const cases = [
    [{ add_open: false }, null],
    [{ network_public: true }, { state: 'blocked' }],
    [{ permissions: true, network_asked: false }, { state: 'permissions' }],
    [{ permissions: true, input_allowed: false }, { state: 'permissions' }],
    [{ permissions: false, input_allowed: false }, { state: 'code', qr: '<svg></svg>', left: 290 }],
    [{ listening: false }, { state: 'listener' }],
    [{ addresses: [] }, { state: 'offline' }],
    [{ qr_svg: null }, { state: 'no_code', left: 290 }],
    [{ qr_svg: '' }, { state: 'no_code', left: 290 }],
    [{ qr_svg: null, pairing: false, pairing_left: 0 }, { state: 'expired' }],
    [{ pairing: false }, { state: 'expired' }],
    [{}, { state: 'code', qr: '<svg></svg>', left: 290 }],
  ];
  for (const [extra, state] of cases) assert.deepEqual(Model.addDialog(Object.assign({}, base, extra)), state, JSON.stringify(extra));
});

test('mac place pairs', () => {
  assert.deepEqual(Model.macPlace('dock'), { place: 'dock', menubar: false, dock: true });
  assert.deepEqual(Model.macPlace('nonsense'), { place: 'menubar', menubar: true, dock: false });
  const cases = [
    ['menubar', 'dock', true, 'both'], ['both', 'menubar', false, 'dock'], ['dock', 'dock', false, 'hidden'],
    ['hidden', 'menubar', true, 'menubar'], ['weird', 'dock', true, 'both'],
  ];
  for (const [place, which, on, result] of cases) assert.equal(Model.macPlaceWith(place, which, on), result);
});

test('draws: only the latest started draw may show', () => {
  const guard = Model.draws();
  const first = guard.start();
  const second = guard.start();
  assert.equal(guard.current(first), false);
  assert.equal(guard.current(second), true);
  assert.equal(Model.draws().current(second), false, 'each window has its own guard');
});
