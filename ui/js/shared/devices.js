// The kind of a phone from its model and name, and its picture as SVG markup of
// our own drawing. No DOM, so it runs unchanged under node.
var kinds = Object.freeze(['iphone', 'android', 'ipad', 'tablet', 'fold']);

// width, height, corner radius, bezel, screen mark
var shapes = {
  iphone: [24, 46, 6.5, 1.6, 'island'],
  android: [24, 46, 5, 1.5, 'hole'],
  ipad: [34, 46, 4.5, 2.6, 'camera'],
  tablet: [34, 46, 3.5, 3, 'camera'],
  fold: [36, 44, 4, 1.6, 'fold']
};

function word(text, w) {
  return new RegExp('(^|[^a-z0-9])' + w + '([^a-z0-9]|$)').test(text);
}

function kind(model, name) {
  var m = String(model || '').toLowerCase();
  var joined = (m + ' ' + String(name || '').toLowerCase()).trim();
  if (joined.indexOf('ipad') >= 0) return 'ipad';
  if (joined.indexOf('iphone') >= 0 || word(joined, 'ios')) return 'iphone';
  if (m.indexOf('sm-f9') === 0 || word(joined, 'fold')) return 'fold';
  if (/^sm-[tx][0-9]/.test(m) || word(joined, 'tab') || word(joined, 'tablet')) return 'tablet';
  return 'android';
}

var counter = 0;

function n(value) {
  return String(Math.round(value * 1000) / 1000);
}

// A drawing is a tree of [tag, [name, value, ...], children...]: the pages build it as
// elements, and `svg` writes it as markup.
function rect(x, y, w, h, r, rest) {
  return ['rect', ['x', n(x), 'y', n(y), 'width', n(w), 'height', n(h), 'rx', n(r)].concat(rest || [])];
}
function stop(attrs) { return ['stop', attrs]; }

function tree(which, on) {
  var k = Object.prototype.hasOwnProperty.call(shapes, which) ? which : 'android';
  var s = shapes[k];
  var w = s[0], h = s[1], r = s[2], bezel = s[3], mark = s[4];
  var x = (40 - w) / 2, y = (48 - h) / 2;
  counter += 1;
  var id = 'dev' + counter;
  var sx = x + bezel, sy = y + bezel, sw = w - 2 * bezel, sh = h - 2 * bezel;
  var sr = Math.max(1.5, r - 0.8 * bezel);
  var cx = 20;

  var defs = ['defs', [],
    ['linearGradient', ['id', id + 'b', 'x1', '0', 'y1', '0', 'x2', '1', 'y2', '1'],
      stop(['offset', '0', 'style', 'stop-color:var(--device-a)']), stop(['offset', '1', 'style', 'stop-color:var(--device-b)'])],
    on
      ? ['linearGradient', ['id', id + 's', 'x1', '0', 'y1', '0', 'x2', '0', 'y2', '1'],
        stop(['offset', '0', 'style', 'stop-color:var(--accent);stop-opacity:0.72']),
        stop(['offset', '1', 'style', 'stop-color:var(--accent);stop-opacity:1'])]
      : ['linearGradient', ['id', id + 's', 'x1', '0', 'y1', '0', 'x2', '1', 'y2', '1'],
        stop(['offset', '0', 'stop-color', '#26272b']), stop(['offset', '0.55', 'stop-color', '#0c0c0e']),
        stop(['offset', '1', 'stop-color', '#050506'])],
    ['linearGradient', ['id', id + 'g', 'x1', '0', 'y1', '0', 'x2', '1', 'y2', '1'],
      stop(['offset', '0', 'stop-color', '#fff', 'stop-opacity', '0.16']), stop(['offset', '0.45', 'stop-color', '#fff', 'stop-opacity', '0'])]];

  var marks;
  if (mark === 'island') {
    marks = [rect(cx - 3.6, sy + 1.6, 7.2, 2.3, 1.15, ['fill', '#000'])];
  } else if (mark === 'hole') {
    marks = [['circle', ['cx', n(cx), 'cy', n(sy + 2.6), 'r', '1.15', 'fill', '#000']]];
  } else if (mark === 'camera') {
    marks = [['circle', ['cx', n(cx), 'cy', n(y + bezel / 2), 'r', '0.7', 'fill', '#0a0a0b', 'fill-opacity', '0.9']]];
  } else {
    marks = [['line', ['x1', n(cx), 'y1', n(sy), 'x2', n(cx), 'y2', n(sy + sh), 'stroke', '#fff', 'stroke-opacity', '0.14', 'stroke-width', '0.6']],
      ['circle', ['cx', n(cx + sw / 4), 'cy', n(sy + 2.4), 'r', '1', 'fill', '#000']]];
  }

  return ['svg', ['class', 'device ' + k + (on ? ' on' : ''), 'viewBox', '0 0 40 48', 'width', '40', 'height', '48',
    'aria-hidden', 'true', 'focusable', 'false', 'xmlns', 'http://www.w3.org/2000/svg'],
    defs,
    rect(x, y, w, h, r, ['fill', 'url(#' + id + 'b)']),
    rect(x + 0.35, y + 0.35, w - 0.7, h - 0.7, Math.max(0, r - 0.3), ['fill', 'none', 'style', 'stroke:var(--device-edge)', 'stroke-width', '0.7']),
    rect(sx, sy, sw, sh, sr, ['fill', 'url(#' + id + 's)']),
    rect(sx, sy, sw, sh, sr, ['fill', 'url(#' + id + 'g)'])].concat(marks);
}

// The tree as markup; its values are our own numbers and words, with nothing to escape.
function markup(node) {
  var attrs = node[1];
  var out = '<' + node[0];
  for (var i = 0; i < attrs.length; i += 2) out += ' ' + attrs[i] + '="' + attrs[i + 1] + '"';
  if (node.length <= 2) return out + '/>';
  out += '>';
  for (var c = 2; c < node.length; c++) out += markup(node[c]);
  return out + '</' + node[0] + '>';
}

function svg(which, on) { return markup(tree(which, on)); }

export { kind, svg, tree, markup, kinds };
