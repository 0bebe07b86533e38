// What the settings window's page tests share: opening index.html over a fixture, waiting for
// its draws, and reading what the user sees.
'use strict';
const fx = require('../fixtures/fixtures.js');

const NOW = Date.now();
const SECS = Math.floor(NOW / 1000);
const SECTIONS = ['phones', 'presets', 'general', 'network', 'gamepad', 'input', 'help', 'about'];
const VIEWPORT = { width: 960, height: 720 };
const QR = '<svg xmlns="http://www.w3.org/2000/svg" width="33" height="33" viewBox="0 0 33 33"><path d="M0 0h7v7H0z M26 0h7v7h-7z M0 26h7v7H0z"/></svg>';

// A view of the settings window: shown, with the overrides.
function view(extra) {
  return fx.view(Object.assign({ window_visible: true }, extra || {}));
}

// Last used days ago: a status in minutes would change, and rightly redraw every row, whenever
// a rounding boundary passes during a test that checks what a redraw kept.
function phone(extra) { return fx.phone(Object.assign({ last_seen: SECS - 2 * 86400 }, extra || {})); }

// The view with the Add dialog open and a code on screen.
function adding(extra) {
  return view(Object.assign({ add_open: true, pairing: true, pairing_left: 125, qr_svg: QR }, extra || {}));
}

// The answer of connection_check on a machine where everything works.
const CHECK = { listening: true, address: '192.168.1.20', network: { profile: 'private', medium: 'wifi', adapter: 'wlan0' },
  firewall: 'installer', permissions: null, vpn: null, airdrop_everyone: false, last: ['Pixel 9', SECS - 600, false] };

async function open(h, o) {
  const options = Object.assign({ viewport: VIEWPORT }, o || {});
  options.replies = Object.assign({ connection_check: CHECK }, options.replies || {});
  if (!options.view) options.view = view({});
  const p = await h.open('index.html', options);
  await p.page.waitForSelector('#content .page');
  p.idle = () => p.page.evaluate(() => new Promise((r) => setTimeout(r, 30)));
  p.text = (css) => p.page.evaluate((c) => { const e = document.querySelector(c); return e ? e.textContent : null; }, css);
  p.count = (css) => p.page.evaluate((c) => document.querySelectorAll(c).length, css);
  p.cmds = async (name) => (await p.calls()).filter((c) => !name || c.cmd === name);
  p.go = async (section) => { await p.page.click(`[data-section="${section}"]`); await p.idle(); };
  // Changes the view and pushes "changed", as the native side does.
  p.change = async (v) => { await p.reply('get_view', v); await p.emit('changed'); await p.idle(); await p.idle(); };
  return p;
}

// The text a user reads, without the invisible direction marks.
function plain(text) { return String(text).replace(/[\u2066-\u2069\u200e\u200f]/g, ''); }

module.exports = { CHECK, fx, NOW, SECS, SECTIONS, VIEWPORT, QR, view, phone, adding, open, plain };
