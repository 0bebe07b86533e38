// The one way markup reaches a page. The pages run under Trusted Types, so setting a plain
// string as markup throws; this module makes the only policy they may create,
// "mirevo-markup", and it accepts nothing but a drawing: one SVG element of a fixed set of
// drawing elements, with no event attributes, links, scripts or foreign content. Our icons,
// the device pictures and the pairing code that the program draws pass; a phone's name or
// any other text from outside never does (it is set as text).
// The policy makes no script URL: the pages' scripts are modules that import one another by
// fixed paths, so no script element ever takes a URL, and one set from any text throws.
var elements = {
  svg: 1, g: 1, defs: 1, path: 1, rect: 1, circle: 1, ellipse: 1, line: 1, polyline: 1, polygon: 1,
  lineargradient: 1, radialgradient: 1, stop: 1
};

// Whether the text is a drawing this policy lets through.
function check(markup) {
  if (typeof markup !== 'string') return false;
  var text = markup.replace(/^\s*<\?xml[^<>?]*\?>\s*/, '').trim();
  if (!/^<svg[\s>]/.test(text) || !/<\/svg>$/.test(text)) return false;
  if (/[&\\]/.test(text) || /javascript:|data:|url\s*\(\s*['"]?[^#'")\s]/i.test(text)) return false;
  var tag = /<([^<>]*)>/g;
  var rest = text.replace(tag, '');
  if (/[<>]/.test(rest)) return false;
  var match;
  tag.lastIndex = 0;
  while ((match = tag.exec(text)) !== null) {
    var inner = match[1];
    var parts = /^\/?\s*([A-Za-z][A-Za-z0-9]*)([\s\S]*?)\/?$/.exec(inner);
    if (!parts || !Object.prototype.hasOwnProperty.call(elements, parts[1].toLowerCase())) return false;
    var attrs = parts[2];
    // Nothing but name="value" pairs; no event handlers, no links, and styles of plain words.
    var bad = false;
    var leftover = attrs.replace(/\s+([A-Za-z][A-Za-z0-9:-]*)\s*=\s*"([^"]*)"/g, function (whole, name, value) {
      if (/^on/i.test(name) || /href$/i.test(name)) bad = true;
      if (/^style$/i.test(name) && !/^[\w\s:;().,#%-]*$/.test(value)) bad = true;
      return '';
    });
    if (bad) return false;
    if (leftover.trim() !== '') return false;
  }
  return true;
}

var policy = null;
if (globalThis.trustedTypes && typeof globalThis.trustedTypes.createPolicy === 'function') {
  policy = globalThis.trustedTypes.createPolicy('mirevo-markup', {
    createHTML: function (markup) {
      if (!check(markup)) throw new TypeError('mirevo-markup: not a drawing');
      return markup;
    }
  });
}

// The markup as a value the page's markup sinks accept; throws for anything but a drawing.
function html(markup) {
  if (policy) return policy.createHTML(markup);
  if (!check(markup)) throw new TypeError('mirevo-markup: not a drawing');
  return markup;
}

export { html, check };
