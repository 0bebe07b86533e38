// The page-test harness: serves ui/ on loopback under the program's own security policy,
// runs a page in Debian's chromium with a fake MVShell bridge that answers from fixtures,
// and collects console errors, policy violations, axe-core results and screenshots.
//
//   const { launch } = require('./harness.js');
//   const h = await launch();                       // once per test file; h.close() at the end
//   const p = await h.open('flyout.html', { view, updates, lang: 'ar', colorScheme: 'dark' });
//   await p.page.waitForSelector('#flyout .fly-head');
//   p.calls()            // [{ cmd, args }] every command the page invoked, in order
//   await p.emit('changed')          // delivers an event to the page's listeners
//   await p.reply('get_view', view)  // changes an answer; { err: 'text' } refuses
//   await p.shot('flyout-empty')     // writes <shots>/flyout-empty.png and returns its path
//   await p.axe()        // the serious and critical axe-core violations
//   p.problems()         // console errors, page errors, policy violations and bridge refusals so far
//   p.refusals()         // the calls the fake bridge refused as the native table would
//
// The fake bridge knows the program's commands from build/test/ui/command-table.json (built
// with the test tree): a command or argument the program would refuse is refused here too.
'use strict';
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const ui = path.join(__dirname, '..', '..');
const fixtures = path.join(ui, 'test', 'fixtures');
const shots = process.env.MIREVO_SHOTS || path.join(os.tmpdir(), 'mirevo-page-shots');

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

// The policy the program answers its pages with: the stored base text (a C++ test checks it
// against the program's), then script-src 'self' and the hash of every embedded script.
function pagePolicy() {
  const text = fs.readFileSync(path.join(fixtures, 'content-security-policy.txt'), 'utf8').trim();
  const dir = path.join(ui, 'js');
  const hashes = fs.readdirSync(dir, { recursive: true }).filter((f) => f.endsWith('.js')).sort().map((f) =>
    `'sha256-${crypto.createHash('sha256').update(fs.readFileSync(path.join(dir, f))).digest('base64')}'`);
  return `${text}; script-src 'self' ${hashes.join(' ')}`;
}

// Only what the program embeds is served: the pages, js/, css/, i18n/ and the icon.
function servable(urlPath) {
  if (/^\/[a-z]+\.html$/.test(urlPath)) return true;
  if (/^\/js\/([\w-]+\/)*[\w-][\w.-]*$/.test(urlPath)) return true;
  return /^\/(css|i18n)\/[\w.-]+$/.test(urlPath);
}

function serve() {
  const policy = pagePolicy();
  // Each file is read once: the page's start should not wait on the disk more than the
  // program, which serves its pages from memory.
  const kept = new Map();
  const read = (file) => {
    if (!kept.has(file)) kept.set(file, fs.existsSync(file) ? fs.readFileSync(file) : null);
    return kept.get(file);
  };
  const server = http.createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (urlPath === '/favicon.ico') {
      res.writeHead(204);
      res.end();
      return;
    }
    if (urlPath === '/icon.png') {
      const icon = path.join(ui, '..', 'icons', 'mirevo.svg');
      res.writeHead(200, { 'content-type': 'image/svg+xml' });
      res.end(read(icon) || '');
      return;
    }
    const file = path.join(ui, urlPath);
    const body = servable(urlPath) ? read(file) : null;
    if (!body) {
      res.writeHead(404);
      res.end();
      return;
    }
    const headers = { 'content-type': types[path.extname(file)] || 'application/octet-stream', 'cache-control': 'no-store' };
    if (file.endsWith('.html')) headers['content-security-policy'] = policy;
    res.writeHead(200, headers);
    res.end(body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// The reply of get_strings for a language, as the program gives it.
function stringsReply(lang) {
  const read = (code) => JSON.parse(fs.readFileSync(path.join(ui, 'i18n', `${code}.json`), 'utf8'));
  return { lang, strings: read(lang), en: read('en') };
}

// The program's command table, as the native side writes it at build time (the test tree's
// ui/command-table.json; MIREVO_COMMAND_TABLE names another): each command's arguments with
// their kinds, and the native texts that refuse a command or an argument.
function commandTable() {
  const file = process.env.MIREVO_COMMAND_TABLE || path.join(ui, '..', 'build', 'test', 'ui', 'command-table.json');
  if (!fs.existsSync(file)) {
    throw new Error(`no command table at ${file}: build the test tree first (cmake --build build/test), ` +
      'or name the file in MIREVO_COMMAND_TABLE');
  }
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

// The fake bridge, run in the page before its scripts. Replies travel as JSON text and are
// parsed in the page, as the real bridge does, so member order is the fixture's. A command
// that the native table does not have, or arguments that its reader would refuse, are refused
// with the native side's text, whatever the test's replies say, and kept in `refused` (which
// p.problems() reports). An argument name that the command does not take is refused too: the
// native reader would ignore it, and the page meant something else.
function fakeBridge(setup) {
  const replies = setup.replies;
  const table = setup.table;
  const refusals = [];
  const calls = [];
  const handlers = {};
  let nextId = 1;
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push(`${e.violatedDirective}: ${e.blockedURI} ${e.sample || ''}`.trim());
  });
  // An entry may bring its reply's text already written (`text`), as the native side writes
  // it outside the page; otherwise it is written here.
  function answer(cmd) {
    let entry = replies[cmd];
    if (entry && entry.queue) entry = entry.queue.length > 1 ? entry.queue.shift() : entry.queue[0];
    if (entry === undefined) return { delay: 0, text: JSON.stringify({ ok: null }) };
    const text = entry.text !== undefined ? entry.text : JSON.stringify(entry.err !== undefined ? { err: entry.err } : { ok: entry.ok });
    return { delay: entry.delay || 0, text };
  }
  const none = (v) => v === undefined || v === null;
  const kinds = {
    'string': (v) => typeof v === 'string',
    'optional string': (v) => none(v) || typeof v === 'string',
    'boolean': (v) => typeof v === 'boolean',
    'optional boolean': (v) => none(v) || typeof v === 'boolean',
    'unsigned integer': (v) => Number.isSafeInteger(v) && v >= 0,
    'number': (v) => typeof v === 'number' && Number.isFinite(v),
    'optional number': (v) => none(v) || (typeof v === 'number' && Number.isFinite(v)),
    'object': (v) => v !== null && typeof v === 'object' && !Array.isArray(v),
  };
  // The native side's refusal of this call, or null when its table and reader take it.
  function refusal(cmd, args) {
    if (cmd.startsWith('shell:')) return null;
    const spec = Object.prototype.hasOwnProperty.call(table.commands, cmd) ? table.commands[cmd] : null;
    if (!spec) return table.errors.unknown_command.replace('{command}', cmd);
    const sent = JSON.parse(JSON.stringify(args));
    const argumentError = (key) => table.errors.argument.replace('{command}', cmd).replace('{key}', key);
    for (const { key, kind } of spec) {
      const check = kinds[kind];
      if (!check) return `the fake bridge does not know the argument kind "${kind}"`;
      if (!check(sent[key])) return argumentError(key);
    }
    const known = new Set(spec.map((a) => a.key));
    const unknown = Object.keys(sent).filter((k) => !known.has(k));
    if (unknown.length) return `${argumentError(unknown[0])} (the command takes no argument of that name)`;
    return null;
  }
  function call(cmd, args) {
    calls.push({ cmd: String(cmd), args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
    const refused = refusal(String(cmd), args === undefined || args === null ? {} : args);
    if (refused !== null) {
      refusals.push(refused);
      return new Promise((resolve, reject) => setTimeout(() => reject(refused), 0));
    }
    const { delay, text } = answer(String(cmd));
    return new Promise((resolve, reject) => {
      setTimeout(() => {
        const r = JSON.parse(text);
        if (Object.prototype.hasOwnProperty.call(r, 'err')) reject(r.err);
        else resolve(r.ok);
      }, delay);
    });
  }
  function deliver(event, payload) {
    const list = handlers[event] || {};
    Object.keys(list).forEach((id) => {
      try { list[id]({ event, id: Number(id), payload }); } catch (e) { console.error(e); }
    });
  }
  const shell = {
    invoke: (cmd, args) => call(cmd, args || {}),
    listen: (event, fn) => {
      const id = nextId++;
      (handlers[event] = handlers[event] || {})[id] = fn;
      calls.push({ cmd: 'shell:event.listen', args: { event } });
      return Promise.resolve(() => { delete handlers[event][id]; return Promise.resolve(); });
    },
    emit: (event, payload) => call('shell:event.emit', { event, payload: payload === undefined ? null : payload }),
    emitTo: (target, event, payload) => call('shell:event.emit_to', { target, event, payload: payload === undefined ? null : payload }),
    window: Object.freeze({
      hide: () => call('shell:window.hide', {}),
      startDragging: () => call('shell:window.start_dragging', {}),
    }),
  };
  Object.defineProperty(window, 'MVShell', { value: Object.freeze(shell), writable: false, configurable: false });
  Object.defineProperty(window, '__mvFake', {
    value: Object.freeze({
      calls: () => calls.slice(),
      clear: () => { calls.length = 0; },
      emit: deliver,
      reply: (cmd, entry) => { replies[cmd] = entry; },
      violations: () => violations.slice(),
      refusals: () => refusals.slice(),
      listening: (event) => Object.keys(handlers[event] || {}).length,
    }),
  });
}

function entryOf(value) {
  if (value && typeof value === 'object' && (value.err !== undefined || value.queue || value.ok !== undefined)) return value;
  return { ok: value };
}

// The entry with its reply's text written here, outside the page.
function written(entry) {
  if (entry.queue) return Object.assign({}, entry, { queue: entry.queue.map(written) });
  return Object.assign({}, entry, { text: JSON.stringify(entry.err !== undefined ? { err: entry.err } : { ok: entry.ok }) });
}

const chromiumArgs = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--font-render-hinting=none',
];

async function launch() {
  const { chromium } = require('playwright-core');
  const table = commandTable();
  const server = await serve();
  const origin = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: chromiumArgs });
  fs.mkdirSync(shots, { recursive: true });
  const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
  // One context for every page: a new context per page costs seconds on a loaded machine.
  const context = await browser.newContext({ deviceScaleFactor: 1, locale: 'en-US' });

  // Opens a page with the fake bridge. Options: view, updates (null: update_status refuses),
  // lang (default the view's), replies {cmd: value | {err} | {ok, delay} | {queue: [...]}},
  // colorScheme 'light' | 'dark', reducedMotion 'reduce', viewport {width, height}, now (ms),
  // fakeClock (the page's timers and dates run on playwright's clock, installed before the
  // load; p.page.clock drives it; the clock belongs to a context, so the page gets its own),
  // beforeGoto (an async function given the playwright page before it loads, for figures),
  // served (the answers that the program serves inside the page, {cmd: value}, written into
  // it as the program writes them; a string goes in as the element's text as it is).
  async function open(pageName, options) {
    const o = options || {};
    const view = o.view || require('../fixtures/fixtures.js').view({});
    const lang = o.lang || view.lang || 'en';
    if (o.lang) view.lang = o.lang;
    const replies = {
      get_view: { ok: view },
      update_status: o.updates === null ? { err: 'Updates are unavailable for this installation.' } : { ok: o.updates || require('../fixtures/fixtures.js').updates({}) },
      get_strings: { ok: stringsReply(lang) },
      flyout_fit: { ok: null },
      hide_flyout: { ok: null },
      open_main: { ok: null },
      disconnect_phone: { ok: null },
    };
    for (const [cmd, value] of Object.entries(o.replies || {})) replies[cmd] = entryOf(value);
    for (const cmd of Object.keys(replies)) replies[cmd] = written(replies[cmd]);
    const own = o.fakeClock ? await browser.newContext({ deviceScaleFactor: 1, locale: 'en-US' }) : null;
    const page = await (own || context).newPage();
    if (own) await page.clock.install();
    await page.setViewportSize(o.viewport || { width: 330, height: 480 });
    await page.emulateMedia({ colorScheme: o.colorScheme || 'light', reducedMotion: o.reducedMotion || 'no-preference' });
    const problems = [];
    page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()} ${m.location().url || ''}`.trim()); });
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    if (o.now !== undefined) {
      await page.addInitScript((now) => {
        const realNow = Date.now.bind(Date);
        const offset = now - realNow();
        Date.now = () => realNow() + offset;
      }, o.now);
    }
    await page.addInitScript(fakeBridge, { replies, table });
    if (o.served !== undefined) {
      const text = typeof o.served === 'string' ? o.served
        : JSON.stringify(o.served).replace(/</g, '\\u003c').replace(/>/g, '\\u003e').replace(/&/g, '\\u0026');
      const element = `<script type="application/json" id="mv-first">${text}</script>\n`;
      await page.route(`${origin}/${pageName}`, async (route) => {
        const response = await route.fetch();
        const body = (await response.text()).replace('<script', element + '<script');
        await route.fulfill({ response, body });
      });
    }
    if (o.beforeGoto) await o.beforeGoto(page);
    await page.goto(`${origin}/${pageName}`);
    return {
      page,
      calls: () => page.evaluate(() => window.__mvFake.calls()),
      clear: () => page.evaluate(() => window.__mvFake.clear()),
      emit: (event, payload) => page.evaluate(([e, p]) => window.__mvFake.emit(e, p), [event, payload === undefined ? null : payload]),
      reply: (cmd, value) => page.evaluate(([c, v]) => window.__mvFake.reply(c, v), [cmd, written(entryOf(value))]),
      problems: async () => {
        const [violations, refusals] = await page.evaluate(() => [window.__mvFake.violations(), window.__mvFake.refusals()]);
        return problems.concat(violations.map((v) => `policy: ${v}`), refusals.map((r) => `bridge refused: ${r}`));
      },
      refusals: () => page.evaluate(() => window.__mvFake.refusals()),
      shot: async (name, element) => {
        const file = path.join(shots, `${name}.png`);
        if (element) await page.locator(element).screenshot({ path: file });
        else await page.screenshot({ path: file, fullPage: true });
        return file;
      },
      // Runs axe-core on the page and gives its serious and critical violations as text.
      axe: async () => {
        // Colours are judged once the page has settled: half-way through a fade a text's colour
        // is blended with what lies under it.
        await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
        const results = await page.evaluate(async (source) => {
          // axe is test code: it runs outside the page's policy, through the debugger.
          (0, eval)(source);
          const r = await window.axe.run(document, { resultTypes: ['violations'] });
          return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')) }));
        }, axeSource);
        return results.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => `${v.id} (${v.impact}): ${v.nodes.join(', ')}`);
      },
      close: () => (own ? own.close() : page.close()),
    };
  }

  return {
    origin,
    shots,
    open,
    policy: pagePolicy(),
    close: async () => {
      await browser.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

module.exports = { launch, pagePolicy, stringsReply, shots };
