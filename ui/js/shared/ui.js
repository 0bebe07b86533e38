// What the pages' scripts share: the element builder (the flyout's too), the outline icons,
// the status marks, the few markup sinks, the bidirectional-text helpers and the lookup of
// an element by its id or key that puts the focus back after a redraw.
import * as Markup from './markup.js';

var SVG = 'http://www.w3.org/2000/svg';

// Our own markup (device pictures, the pairing code's SVG) goes through the one named policy.
// A value the policy already made passes as it is: only that one policy can exist here.
function trusted(markup) {
  if (window.TrustedHTML && markup instanceof window.TrustedHTML) return markup;
  return Markup.html(markup);
}

function append(parent, children) {
  for (var i = 0; i < children.length; i++) {
    var c = children[i];
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) { append(parent, c); continue; }
    parent.appendChild(typeof c === 'string' || typeof c === 'number' ? document.createTextNode(String(c)) : c);
  }
}

// h(tag, props, children...): class, text, html (our own markup only), on* listeners or
// `on` {event: listener}, `data` {name: value} (null skipped), `style` {property: value},
// `value` (the field's value and its default, to which a form control resets), anything else
// an attribute (true as an empty one); null, undefined and false are skipped. Children may be
// nested in arrays.
function h(tag, props) {
  var el = document.createElement(tag);
  if (props) {
    for (var name in props) {
      var value = props[name];
      if (value === null || value === undefined || value === false) continue;
      if (name === 'class') el.className = value;
      else if (name === 'text') el.textContent = String(value);
      else if (name === 'html') el.innerHTML = trusted(value);
      else if (name === 'on') listen(el, value);
      else if (name === 'data') dataset(el, value);
      else if (name === 'style') for (var s in value) el.style.setProperty(s, value[s]);
      else if (name === 'value') { if ('defaultValue' in el) el.defaultValue = String(value); el.value = String(value); }
      else if (name.charCodeAt(0) === 111 && name.charCodeAt(1) === 110 && typeof value === 'function') el.addEventListener(name.slice(2).toLowerCase(), value);
      else el.setAttribute(name, value === true ? '' : String(value));
    }
  }
  for (var i = 2; i < arguments.length; i++) {
    var c = arguments[i];
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else el.appendChild(typeof c === 'string' || typeof c === 'number' ? document.createTextNode(String(c)) : c);
  }
  return el;
}

function listen(el, handlers) {
  for (var event in handlers) if (typeof handlers[event] === 'function') el.addEventListener(event, handlers[event]);
}
function dataset(el, values) {
  for (var key in values) if (values[key] !== null && values[key] !== undefined) el.dataset[key] = values[key];
}

function fill(el) {
  el.replaceChildren();
  append(el, Array.prototype.slice.call(arguments, 1));
  return el;
}

// 24 × 24 outline drawings: each is a list of path data (stroke 1.7, round caps and joins).
var ICONS = {
  language: ['M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18', 'M3 12h18', 'M12 3c2.5 2.6 3.8 5.6 3.8 9s-1.3 6.4-3.8 9c-2.5-2.6-3.8-5.6-3.8-9S9.5 5.6 12 3'],
  phone: ['M8 2.5h8a2 2 0 0 1 2 2v15a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2v-15a2 2 0 0 1 2-2z', 'M10.5 18.5h3'],
  grid: ['M4 4h6v6H4z', 'M14 4h6v6h-6z', 'M4 14h6v6H4z', 'M14 14h6v6h-6z'],
  chevron: ['M9 6l6 6-6 6'],
  back: ['M20 12H5', 'M11 6l-6 6 6 6'],
  rotate: ['M4 9h11v11H4z', 'M9 4h4a6 6 0 0 1 6 6v1', 'M16.5 8.5L19 11l2.5-2.5'],
  deselect: ['M4 8V5a1 1 0 0 1 1-1h3', 'M16 4h3a1 1 0 0 1 1 1v3', 'M20 16v3a1 1 0 0 1-1 1h-3', 'M8 20H5a1 1 0 0 1-1-1v-3', 'M9 9l6 6', 'M15 9l-6 6'],
  undo: ['M9 14L4 9l5-5', 'M4 9h10a6 6 0 0 1 0 12h-3'],
  redo: ['M15 14l5-5-5-5', 'M20 9H10a6 6 0 0 0 0 12h3'],
  save: ['M5 4h11l3 3v12a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1z', 'M8 4v5h7V4', 'M8 20v-6h8v6'],
  cancel: ['M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18', 'M9 9l6 6', 'M15 9l-6 6'],
  edit: ['M4 20h4L19 9l-4-4L4 16z', 'M13.5 6.5l4 4'],
  copy: ['M9 9h10v11H9z', 'M5 15V4h10'],
  reset: ['M4 12a8 8 0 1 0 2.3-5.7', 'M4 4v4h4'],
  exit: ['M10 4H5v16h5', 'M14 8l4 4-4 4', 'M18 12H9'],
  'delete': ['M4 7h16', 'M10 11v6', 'M14 11v6', 'M6 7l1 13h10l1-13', 'M9 7V4h6v3'],
  sliders: ['M4 6h10', 'M18 6h2', 'M16 4v4', 'M4 12h4', 'M12 12h8', 'M10 10v4', 'M4 18h12', 'M20 18h0', 'M18 16v4'],
  wifi: ['M2.5 9a14 14 0 0 1 19 0', 'M5.5 12.5a9.5 9.5 0 0 1 13 0', 'M8.5 16a5 5 0 0 1 7 0', 'M12 19.5h0'],
  shield: ['M12 3l7 3v6c0 4.5-3 7.7-7 9c-4-1.3-7-4.5-7-9V6z'],
  help: ['M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18', 'M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.7.3-1 .9-1 1.6v.6', 'M12 17h0'],
  info: ['M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18', 'M12 11v6', 'M12 7.5h0'],
  plus: ['M12 5v14', 'M5 12h14'],
  power: ['M12 3v8', 'M7 5.8a8 8 0 1 0 10 0'],
  taskbar: ['M3 5h18v14H3z', 'M3 15h18', 'M15 17h3'],
  menubar: ['M3 5h18v14H3z', 'M3 9h18'],
  dock: ['M3 5h18v14H3z', 'M7 15h10v2H7z'],
  monitor: ['M3 4h18v12H3z', 'M8 20h8', 'M12 16v4'],
  update: ['M20 12a8 8 0 1 1-2.3-5.7', 'M20 4v4h-4', 'M12 8v5l3 2'],
  download: ['M12 4v11', 'M7 10l5 5 5-5', 'M5 20h14'],
  book: ['M4 5a2 2 0 0 1 2-2h13v16H6a2 2 0 0 0-2 2z', 'M4 21V5', 'M8 7h7'],
  chat: ['M4 5h16v11H9l-5 4z'],
  bulb: ['M9 18h6', 'M10 21h4', 'M12 3a6 6 0 0 0-3.5 10.9c.6.5 1 1.2 1 2.1h5c0-.9.4-1.6 1-2.1A6 6 0 0 0 12 3z'],
  pin: ['M12 21s-6-5.7-6-11a6 6 0 0 1 12 0c0 5.3-6 11-6 11z', 'M12 8a2 2 0 1 0 0 4a2 2 0 1 0 0-4'],
  keyboard: ['M3 6h18v12H3z', 'M7 10h0', 'M11 10h0', 'M15 10h0', 'M17 10h0', 'M7 14h10'],
  textField: ['M3 7h18v10H3z', 'M7 10v4', 'M6 10h2', 'M6 14h2'],
  trackpad: ['M4 4h16v16H4z', 'M4 15h16', 'M12 15v5'],
  stick: ['M12 8a4 4 0 1 0 0 8a4 4 0 1 0 0-8', 'M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18'],
  scroll: ['M12 3v18', 'M8 7l4-4 4 4', 'M8 17l4 4 4-4'],
  dpad: ['M9 3h6v6h6v6h-6v6H9v-6H3V9h6z'],
  volume: ['M4 9h4l5-4v14l-5-4H4z', 'M16 9a4 4 0 0 1 0 6', 'M18.5 6.5a8 8 0 0 1 0 11'],
  seek: ['M4 6l8 6-8 6z', 'M12 6l8 6-8 6z'],
  presetSwitch: ['M4 8h13', 'M14 5l3 3-3 3', 'M20 16H7', 'M10 13l-3 3 3 3'],
  macro: ['M5 4h14v16H5z', 'M9 9h6', 'M9 13h6', 'M9 17h3'],
  bluetooth: ['M7 7l10 10-5 4V3l5 4L7 17'],
  pad: ['M7 7h10a4 4 0 0 1 4 4.5l-.6 4.4a2.5 2.5 0 0 1-4.3 1.4L14 15h-4l-2.1 2.3a2.5 2.5 0 0 1-4.3-1.4L3 11.5A4 4 0 0 1 7 7z', 'M8 10v3', 'M6.5 11.5h3', 'M16 11h0'],
  bug: ['M9 8a3 3 0 0 1 6 0', 'M7 10h10v5a5 5 0 0 1-10 0z', 'M12 12v7', 'M3 13h4', 'M17 13h4', 'M4 8l3 2', 'M20 8l-3 2', 'M4 19l3-2', 'M20 19l-3-2'],
  chart: ['M4 20h16', 'M7 16v-5', 'M12 16V6', 'M17 16v-8'],
  bell: ['M6 16V11a6 6 0 0 1 12 0v5l2 2H4z', 'M10 20a2 2 0 0 0 4 0'],
  lock: ['M6 11h12v9H6z', 'M8.5 11V8a3.5 3.5 0 0 1 7 0v3']
};

// Each drawing is built once per name and size; every use is a copy of it.
var drawn = {};
function icon(name, size) {
  var key = name + '|' + (size || 20);
  if (!drawn[key]) drawn[key] = buildIcon(name, size);
  return drawn[key].cloneNode(true);
}

function buildIcon(name, size) {
  var px = String(size || 20);
  var svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('class', 'icon icon-' + name);
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('width', px);
  svg.setAttribute('height', px);
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '1.7');
  svg.setAttribute('stroke-linecap', 'round');
  svg.setAttribute('stroke-linejoin', 'round');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  (ICONS[name] || []).forEach(function (d) {
    var path = document.createElementNS(SVG, 'path');
    path.setAttribute('d', d);
    svg.appendChild(path);
  });
  return svg;
}

// A drawing given as a tree of [tag, [name, value, ...], children...] (the device pictures),
// built as SVG elements: no markup is parsed.
function drawing(node) {
  var el = document.createElementNS(SVG, node[0]);
  var attrs = node[1];
  for (var i = 0; i < attrs.length; i += 2) if (attrs[i] !== 'xmlns') el.setAttribute(attrs[i], attrs[i + 1]);
  for (var c = 2; c < node.length; c++) el.appendChild(drawing(node[c]));
  return el;
}

// Filled status marks: "warning", "info", and the check marks "ok", "warn", "fail".
var marks = {};
function mark(kind, label, size) {
  var key = kind + '|' + (label || '') + '|' + (size || 20);
  if (!marks[key]) marks[key] = buildMark(kind, label, size);
  return marks[key].cloneNode(true);
}

function buildMark(kind, label, size) {
  var px = String(size || 20);
  var svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('class', 'mark mark-' + kind);
  svg.setAttribute('viewBox', '0 0 20 20');
  svg.setAttribute('width', px);
  svg.setAttribute('height', px);
  if (label) {
    svg.setAttribute('role', 'img');
    svg.setAttribute('aria-label', label);
  } else {
    svg.setAttribute('aria-hidden', 'true');
  }
  var circle = document.createElementNS(SVG, 'circle');
  circle.setAttribute('cx', '10');
  circle.setAttribute('cy', '10');
  circle.setAttribute('r', '10');
  circle.setAttribute('class', 'mark-disc');
  svg.appendChild(circle);
  var glyph = document.createElementNS(SVG, 'path');
  glyph.setAttribute('class', 'mark-glyph');
  glyph.setAttribute('fill', 'none');
  glyph.setAttribute('stroke-width', '2');
  glyph.setAttribute('stroke-linecap', 'round');
  glyph.setAttribute('stroke-linejoin', 'round');
  var d = { ok: 'M6 10.5l2.7 2.7L14.2 7.5', fail: 'M7 7l6 6M13 7l-6 6', info: 'M10 9v5.2M10 5.9v.1' }[kind];
  glyph.setAttribute('d', d || 'M10 5.2v5.6M10 14.4v.1');
  svg.appendChild(glyph);
  return svg;
}

// What finds an element again after a redraw: its id, else its data-key; null for none.
function focusKey(el) {
  if (!el || el === document.body) return null;
  if (el.id) return { id: el.id };
  var key = el.getAttribute && el.getAttribute('data-key');
  return key ? { key: key } : null;
}
function findKey(k) {
  if (!k) return null;
  if (k.id) return document.getElementById(k.id);
  return document.querySelector('[data-key="' + CSS.escape(k.key) + '"]');
}

// Bidirectional isolation: numbers, codes, addresses and versions read left to right in
// every language; names inside sentences keep their own direction.
function ltr(text) { return '\u2066' + String(text) + '\u2069'; }
function iso(text) { return '\u2068' + String(text) + '\u2069'; }

// A text as words that stay whole. Chinese and Japanese have no spaces: their lines may break
// between phrases only (a word with the particles and endings that follow it), marked with
// <wbr> under `word-break: keep-all` (the `words` class), so "ショートカット" or "します。"
// never lose their ends to the next line. Other languages break at their spaces as usual.
var PHRASE_TAIL = /^[\u3041-\u309f\u30fc]/;
function words(text) {
  var span = document.createElement('span');
  span.className = 'words';
  var lang = document.documentElement.lang || '';
  var s = String(text);
  if (!/^(ja|zh)\b/.test(lang) || !window.Intl || !Intl.Segmenter) {
    span.textContent = s;
    return span;
  }
  var first = true;
  Array.from(new Intl.Segmenter(lang, { granularity: 'word' }).segment(s)).forEach(function (part) {
    if (!first && part.isWordLike && !PHRASE_TAIL.test(part.segment)) span.appendChild(document.createElement('wbr'));
    span.appendChild(document.createTextNode(part.segment));
    first = false;
  });
  return span;
}

// Labels too long for their box at their size are drawn smaller, down to `min` px, before any
// of their text is cut; the box's tip or title still shows them whole.
function fitText(nodes, min) {
  Array.prototype.forEach.call(nodes, function (el) {
    el.style.removeProperty('font-size');
    var size = parseFloat(getComputedStyle(el).fontSize);
    while (size > min && (el.scrollWidth > el.clientWidth + 0.5 || el.scrollHeight > el.clientHeight + 0.5)) {
      size = Math.max(min, size - 0.5);
      el.style.setProperty('font-size', size + 'px');
    }
  });
}

var icons = Object.keys(ICONS);

export { h, fill, icon, mark, drawing, icons, trusted, ltr, iso, focusKey, findKey, words, fitText };
