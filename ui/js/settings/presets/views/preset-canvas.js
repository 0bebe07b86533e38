// The preset editor's canvas: the phone's frame with hit boxes on its grid, the drags and
// keys that move and resize them, the live interaction, the volume buttons and the placement notice.
import * as R from '../../../shared/preset-rules.js';
import { h, words } from '../../../shared/ui.js';
import { S, actionIcon, changed, closePicker, editableDoc, host, iconBox, invoke, online, openPresetEditor, rtl, slot, snap, t, view } from '../state/preset-state.js';
import { editPreset, selectPresetWidget, sendPresetInteraction } from '../state/preset-edit.js';
import { toggleVolume } from '../controls/preset-choosers.js';
import { setPresetGhost } from '../controls/preset-ghost.js';

// ---- Canvas.

function presetCanvas(doc) {
  var grid = R.gridOf(doc);
  var key = JSON.stringify([S.phone, doc.id, grid.columns, grid.rows]);
  if (!S.surface || S.surface.key !== key) S.surface = buildSurface(doc, key);
  var s = S.surface;
  var editable = online() && S.editing && !S.problem;
  s.doc = doc;
  s.editable = editable;
  s.stage.dataset.orientation = grid.columns > grid.rows ? 'landscape' : 'portrait';
  s.stage.dataset.preview = editable ? 'false' : 'true';
  var fb = JSON.stringify(doc.feedback === undefined ? null : doc.feedback);
  if (s.feedback !== fb) {
    s.feedback = fb;
    var look = R.feedbackLook(doc.feedback);
    Object.keys(look.look).forEach(function (k) { s.stage.style.setProperty(k, look.look[k]); });
    if (look.resize) {
      s.stage.dataset.nativeHandle = 'true';
      s.stage.style.setProperty('--editor-resize', R.cssImage(look.resize, true));
    } else {
      delete s.stage.dataset.nativeHandle;
      s.stage.style.removeProperty('--editor-resize');
    }
  }
  if (s.frame !== doc.canvasImage) {
    s.frame = doc.canvasImage;
    s.image.src = doc.canvasImage.src;
  }
  if (doc.canvasBackground !== null && doc.canvasBackground !== undefined) {
    s.stage.style.setProperty('--preset-background', '#' + (0x1000000 + doc.canvasBackground).toString(16).slice(1));
  } else {
    s.stage.style.removeProperty('--preset-background');
  }
  // Blocked zones, editing only; new elements in the grid would lay out every tile again.
  var zones = S.editing ? R.list(doc.blocked).map(R.rectOf).filter(Boolean) : [];
  var zonesKey = JSON.stringify([zones, String(view().lang)]);
  if (s.zones !== zonesKey) {
    s.zones = zonesKey;
    s.blocked.replaceChildren.apply(s.blocked, zones.map(function (r) {
      return h('div', { class: 'preset-blocked', role: 'img', 'aria-label': t('presets.phone_toolbar'),
        style: { 'grid-column': (r.col + 1) + ' / span ' + r.cols, 'grid-row': (r.row + 1) + ' / span ' + r.rows } },
      // A zone is a cell or two: Chinese and Japanese break here by their strict rules alone.
      [h('span', { class: 'preset-blocked-label', 'aria-hidden': 'true', text: t('presets.phone_toolbar') })]);
    }));
  }
  // The overlay that opens the editor while browsing.
  s.overlay.hidden = !(online() && !S.editing && !S.menu && !slot.pending);
  // Tiles follow the painted geometry until the matching frame arrives.
  var painted = doc.canvasRevision === doc.revision ? doc.widgets : (doc.paintedWidgets || doc.widgets);
  var geometry = {};
  R.list(painted).forEach(function (w) { if (R.isObject(w) && R.isString(w.id)) geometry[w.id] = R.rectOf(w); });
  var seen = {};
  var lang = String(view().lang);
  R.list(doc.widgets).forEach(function (w) {
    if (!R.isObject(w) || !R.isString(w.id) || seen[w.id]) return;
    seen[w.id] = true;
    var tile = s.tiles.get(w.id);
    if (!tile) {
      tile = createPresetTile(s, w.id);
      s.tiles.set(w.id, tile);
      s.canvas.insertBefore(tile.node, s.ghost);
    }
    tile.widget = w;
    var r = geometry[w.id] || R.rectOf(w);
    var selected = S.editing && w.id === S.widget;
    var type = R.isString(w.type) ? w.type : '';
    var name = R.text(w.label);
    // A tile whose drawn state is unchanged is left alone: with hundreds of widgets, the
    // writes alone (and the style work they start) cost more than the rest of a draw.
    var look = [r ? r.col + ',' + r.row + ',' + r.cols + ',' + r.rows : '', type, name, selected, editable,
      S.editing, lang].join('\u0000');
    if (tile.look === look) return;
    tile.look = look;
    if (r) {
      tile.node.style.setProperty('grid-column', (r.col + 1) + ' / span ' + r.cols);
      tile.node.style.setProperty('grid-row', (r.row + 1) + ' / span ' + r.rows);
    }
    tile.node.hidden = !r;
    tile.node.dataset.type = type;
    if (selected) tile.node.dataset.selected = 'true';
    else delete tile.node.dataset.selected;
    tile.label.setAttribute('aria-label', name);
    if (editable) tile.label.setAttribute('aria-describedby', 'preset-keys-help');
    else tile.label.removeAttribute('aria-describedby');
    tile.label.setAttribute('aria-pressed', selected ? 'true' : 'false');
    tile.label.disabled = !editable;
    tile.handle.disabled = !editable;
    tile.handle.hidden = !S.editing;
    tile.handle.setAttribute('aria-label', t('presets.resize', { name: name }));
  });
  s.tiles.forEach(function (tile, id) {
    if (!seen[id]) {
      tile.node.remove();
      s.tiles.delete(id);
    }
  });
  rove(s);
  // A remembered drop ends once the phone has answered and painted the new layout.
  if (s.drop && (!editable || (!slot.pending && doc.canvasRevision === doc.revision))) endDrop(s);
  var help = t('presets.canvas_keys');
  if (s.keysHelp.textContent !== help) s.keysHelp.textContent = help;
  s.notice.hidden = !S.notice;
  s.notice.textContent = S.notice || '';
  drawVolumeButtons(s);
  paintPresetInteraction();
  return s.stage;
}

function buildSurface(doc, key) {
  var grid = R.gridOf(doc);
  var image = h('img', { class: 'preset-frame', alt: '', draggable: 'false' });
  var blocked = h('div', { class: 'preset-blocked-zones' });
  var ghostText = h('span', { class: 'preset-ghost-size' });
  var ghost = h('div', { class: 'preset-ghost', hidden: true }, [ghostText]);
  var overlay = h('button', { class: 'preset-preview-edit', id: 'preset-preview-edit', type: 'button',
    'aria-label': t('presets.edit'), on: { click: openPresetEditor } },
  [h('span', { class: 'preset-preview-caption' }, [actionIcon(snap().action_icons, 'edit'), t('presets.edit')])]);
  var canvas = h('div', { class: 'preset-canvas', id: 'preset-canvas',
    style: { '--columns': String(grid.columns), '--rows': String(grid.rows) } }, [image, blocked, ghost, overlay]);
  var volume = h('div', { class: 'preset-volume', role: 'group', 'aria-label': t('presets.volume_buttons') });
  var notice = h('p', { class: 'preset-placement-notice', role: 'status', hidden: true });
  // What the keys do on the canvas, read out with each key (not shown).
  var keysHelp = h('p', { class: 'preset-keys-help', id: 'preset-keys-help' });
  var stage = h('div', { class: 'preset-stage', id: 'preset-stage' }, [canvas, volume, notice, keysHelp]);
  var surface = { key: key, stage: stage, canvas: canvas, image: image, blocked: blocked, ghost: ghost,
    ghostText: ghostText, overlay: overlay, volume: volume, notice: notice, keysHelp: keysHelp, tiles: new Map(), doc: doc,
    editable: false, frame: null, feedback: null, drop: null, rover: null };
  stage.addEventListener('click', function (e) {
    if (!surface.editable) return;
    if (e.target === stage || e.target === canvas || e.target === image) selectPresetWidget(null);
  });
  if (window.ResizeObserver) {
    new ResizeObserver(function () { fitCell(surface); }).observe(stage);
  }
  requestAnimationFrame(function () { fitCell(surface); });
  return surface;
}

function fitCell(s) {
  var grid = R.gridOf(s.doc);
  if (!grid) return;
  var cs = getComputedStyle(s.stage);
  var w = s.stage.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
  var height = s.stage.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom);
  var cell = Math.max(0, Math.min(w / grid.columns, height / grid.rows));
  s.stage.style.setProperty('--cell', cell + 'px');
}

// The canvas is one Tab stop: the tile last focused, else the selected one, else the first in
// reading order; arrow keys go from tile to tile. Resize handles are for the pointer (and for
// arrow keys once pressed); the keyboard resizes with Shift and the arrows.
function roverId(s) {
  if (s.rover !== null && s.tiles.has(s.rover)) return s.rover;
  if (S.widget !== null && s.tiles.has(S.widget)) return S.widget;
  var first = null;
  s.tiles.forEach(function (tile, id) {
    var r = R.rectOf(tile.widget);
    if (!r || tile.node.hidden) return;
    if (first === null || r.row < first.r.row || (r.row === first.r.row && r.col < first.r.col)) first = { id: id, r: r };
  });
  return first ? first.id : null;
}
function rove(s) {
  var at = roverId(s);
  s.tiles.forEach(function (tile, id) {
    var index = id === at ? 0 : -1;
    if (tile.label.tabIndex !== index) tile.label.tabIndex = index;
    if (tile.handle.tabIndex !== -1) tile.handle.tabIndex = -1;
  });
}
function focusNeighbour(s, tile, n, m) {
  var next = R.neighbourWidget(R.list(s.doc.widgets).filter(function (w) {
    var other = R.isObject(w) && s.tiles.get(w.id);
    return other && !other.node.hidden;
  }), tile.id, n, m);
  var target = next !== null ? s.tiles.get(next) : null;
  if (!target) return;
  s.rover = next;
  rove(s);
  target.label.focus();
}


function createPresetTile(s, id) {
  var label = h('button', { class: 'preset-tile-label', type: 'button' });
  var handle = h('button', { class: 'preset-tile-handle', type: 'button' });
  var node = h('div', { class: 'preset-tile', data: { widget: id } }, [label, handle]);
  var tile = { id: id, node: node, label: label, handle: handle, widget: null };
  label.addEventListener('click', function (e) {
    e.stopPropagation();
    if (tile.dragged) { tile.dragged = false; return; }
    if (s.editable) selectPresetWidget(id);
  });
  node.addEventListener('pointerenter', function (e) {
    if (e.pointerType === 'touch' || S.drag || s.drop || !s.editable) return;
    sendPresetInteraction('hover', { widget_id: id }, true);
  });
  node.addEventListener('pointerleave', function (e) {
    if (e.pointerType === 'touch' || S.drag || s.drop || !s.editable) return;
    sendPresetInteraction('hover', { widget_id: null }, true);
  });
  label.addEventListener('focus', function () { s.rover = id; rove(s); });
  // On the selected tile the arrows move it (with Shift: resize it); on another they go to
  // the nearest tile that way. On the handle they resize.
  [label, handle].forEach(function (part) {
    part.addEventListener('keydown', function (e) {
      var moves = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
      var m = moves[e.key];
      if (!m || !s.editable || e.altKey || e.ctrlKey || e.metaKey) return;
      e.preventDefault();
      e.stopPropagation();
      var resize = part === handle || e.shiftKey;
      if (part === label && id !== S.widget) {
        if (!e.shiftKey) focusNeighbour(s, tile, m[0], m[1]);
        return;
      }
      var target = R.presetTransform(tile.widget, m[0], m[1], resize);
      if (target) editPreset('transform', { widget_id: id, col: target.col, row: target.row, cols: target.cols, rows: target.rows });
    });
  });
  node.addEventListener('pointerdown', function (e) { startTileDrag(s, tile, e, e.target === handle); });
  return tile;
}

function startTileDrag(s, tile, e, resize) {
  var doc = s.doc;
  if (e.button !== 0 || !s.editable || S.drag || s.drop || slot.pending) return;
  if (doc.canvasImage && doc.canvasRevision !== doc.revision) return;
  var start = R.rectOf(tile.widget);
  if (!start) return;
  e.preventDefault();
  // The press is kept from the page, so the pressed part takes the focus itself (arrow keys).
  (resize ? tile.handle : tile.label).focus({ preventScroll: true });
  if (S.widget !== tile.id) {
    closePicker();
    S.widget = tile.id;
    sendPresetInteraction('select', { widget_id: tile.id });
    changed();
  }
  // The drag keeps the document and revision of its press.
  var drag = { tile: tile, resize: resize, x: e.clientX, y: e.clientY, moved: false, start: start,
    target: start, sent: null, docId: doc.id, revision: doc.revision, pointer: e.pointerId,
    cell: s.canvas.getBoundingClientRect().width / doc.columns,
    width: tile.node.getBoundingClientRect().width, height: tile.node.getBoundingClientRect().height };
  S.drag = drag;
  try { tile.node.setPointerCapture(e.pointerId); } catch (err) { /* not capturable */ }
  function move(ev) {
    if (ev.pointerId !== drag.pointer) return;
    var dx = ev.clientX - drag.x;
    var dy = ev.clientY - drag.y;
    if (!drag.moved && Math.hypot(dx, dy) < 3) return;
    if (!drag.moved) {
      drag.moved = true;
      liftPresetTile(s, tile);
    }
    if (rtl(s.canvas)) dx = -dx;
    var target = R.dragTransform(drag.tile.widget, dx, dy, drag.cell, drag.resize);
    var valid = R.fitsPresetPosition(s.doc, target, tile.id);
    drag.target = target;
    drag.valid = valid;
    setPresetGhost(s, target, valid, false);
    tile.node.dataset.valid = valid ? 'true' : 'false';
    if (drag.resize) {
      tile.node.style.setProperty('--drag-w', Math.max(24, drag.width + dx) + 'px');
      tile.node.style.setProperty('--drag-h', Math.max(24, drag.height + dy) + 'px');
      tile.node.dataset.resizing = 'true';
    } else {
      tile.node.style.setProperty('--drag-x', (rtl(s.canvas) ? -dx : dx) + 'px');
      tile.node.style.setProperty('--drag-y', dy + 'px');
      tile.node.dataset.moving = 'true';
    }
    if (!R.sameRect(target, drag.sent)) {
      drag.sent = target;
      sendPresetInteraction('preview', { widget_id: tile.id, col: target.col, row: target.row, cols: target.cols, rows: target.rows }, true);
    }
  }
  function end(ev, cancelled) {
    if (ev.pointerId !== drag.pointer || S.drag !== drag) return;
    tile.node.removeEventListener('pointermove', move);
    tile.node.removeEventListener('pointerup', up);
    tile.node.removeEventListener('pointercancel', cancel);
    tile.node.removeEventListener('lostpointercapture', cancel);
    S.drag = null;
    if (drag.moved) {
      tile.dragged = true;
      setTimeout(function () { tile.dragged = false; }, 0);
      sendPresetInteraction('preview', { widget_id: tile.id });
    }
    // Another document or revision applied meanwhile: the drop would pair this widget
    // with a layout it was not pressed on.
    var cur = S.doc;
    var sameDoc = cur && cur.id === drag.docId && cur.revision === drag.revision && S.surface === s;
    var target = drag.target;
    if (!cancelled && drag.moved && s.editable && sameDoc && drag.valid && !R.sameRect(target, drag.start)) {
      s.drop = { tile: tile };
      tile.node.style.setProperty('--drag-x', ((target.col - drag.start.col) * drag.cell * (rtl(s.canvas) ? -1 : 1)) + 'px');
      tile.node.style.setProperty('--drag-y', ((target.row - drag.start.row) * drag.cell) + 'px');
      setPresetGhost(s, null);
      editPreset('transform', { widget_id: tile.id, col: target.col, row: target.row, cols: target.cols, rows: target.rows }, drag.revision);
      if (!slot.pending) endDrop(s);
    } else {
      resetTile(tile);
      setPresetGhost(s, null);
    }
    changed();
  }
  function up(ev) { end(ev, false); }
  function cancel(ev) { end(ev, true); }
  tile.node.addEventListener('pointermove', move);
  tile.node.addEventListener('pointerup', up);
  tile.node.addEventListener('pointercancel', cancel);
  tile.node.addEventListener('lostpointercapture', cancel);
}

// The widget's face moves with the pointer: the frame's picture of it is attached to the
// tile and its old place shows empty.
function liftPresetTile(s, tile) {
  if (!s.doc.canvasImage) return;
  tile.node.dataset.lifted = 'true';
  var face = h('span', { class: 'preset-face', 'aria-hidden': 'true' });
  var r = R.rectOf(tile.widget);
  var grid = R.gridOf(s.doc);
  face.style.setProperty('background-image', 'url("' + s.doc.canvasImage.src + '")');
  face.style.setProperty('--face-cols', String(grid.columns));
  face.style.setProperty('--face-rows', String(grid.rows));
  face.style.setProperty('--face-col', String(r.col));
  face.style.setProperty('--face-row', String(r.row));
  face.style.setProperty('--face-span-cols', String(r.cols));
  face.style.setProperty('--face-span-rows', String(r.rows));
  tile.node.appendChild(face);
  var hole = h('span', { class: 'preset-hole', 'aria-hidden': 'true',
    style: { 'grid-column': (r.col + 1) + ' / span ' + r.cols, 'grid-row': (r.row + 1) + ' / span ' + r.rows } });
  tile.hole = hole;
  s.canvas.insertBefore(hole, s.blocked);
}

function resetTile(tile) {
  ['--drag-x', '--drag-y', '--drag-w', '--drag-h'].forEach(function (p) { tile.node.style.removeProperty(p); });
  delete tile.node.dataset.lifted;
  delete tile.node.dataset.moving;
  delete tile.node.dataset.resizing;
  delete tile.node.dataset.valid;
  var face = tile.node.querySelector('.preset-face');
  if (face) face.remove();
  if (tile.hole) tile.hole.remove();
  tile.hole = null;
}

function endDrop(s) {
  if (!s.drop) return;
  resetTile(s.drop.tile);
  s.drop = null;
}


function paintPresetInteraction() {
  var s = S.surface;
  if (!s || S.drag || S.paletteDrag || s.drop) return;
  var inter = snap().interaction;
  var ok = R.isObject(inter) && s.doc && inter.revision === s.doc.revision;
  var ghost = ok && inter.from_mac === false ? R.rectOf(inter.ghost) : null;
  setPresetGhost(s, ghost, ok ? inter.valid !== false : true, false);
  s.tiles.forEach(function (tile, id) {
    if (ok && inter.hovered === id) tile.node.dataset.hovered = 'true';
    else delete tile.node.dataset.hovered;
  });
}

function refreshPresetInteraction() {
  var doc = editableDoc();
  if (!doc || !host || host.section() !== 'presets' || document.visibilityState === 'hidden') return;
  var phone = S.phone;
  var shown = S.shown;
  invoke('preset_interaction', { phoneId: phone }).catch(function () { return null; }).then(function (inter) {
    if (!R.isObject(inter) || phone !== S.phone || host.section() !== 'presets' || shown !== S.shown) return;
    if (!S.doc || inter.revision !== S.doc.revision) return;
    S.snapshot = Object.assign({}, S.snapshot, { interaction: inter });
    if (S.drag) return;
    if (inter.from_mac === false && (inter.selected === null || R.isString(inter.selected)) && inter.selected !== S.widget) {
      S.widget = inter.selected;
      closePicker();
      changed();
    } else {
      paintPresetInteraction();
    }
  });
}

function drawVolumeButtons(s) {
  var doc = S.doc;
  var settings = doc && R.isObject(doc.preset_settings) ? doc.preset_settings : null;
  var volume = settings && R.isObject(settings.volume) ? settings.volume : null;
  var key = JSON.stringify([S.editing && volume, online(), slot.waiting(), S.picker && S.picker.kind === 'volume_settings' ? S.picker.volume : null,
    String(view().lang)]);
  if (s.volumeKey === key) return;
  s.volumeKey = key;
  if (!S.editing || !volume) {
    s.volume.replaceChildren();
    s.volume.hidden = true;
    return;
  }
  s.volume.hidden = false;
  s.volume.replaceChildren.apply(s.volume, ['up', 'down'].map(function (dir) {
    var m = R.isObject(volume[dir]) ? volume[dir] : {};
    var name = t('presets.volume_' + dir);
    var label = R.text(m.label);
    return h('button', { class: 'preset-volume-button', type: 'button', id: 'preset-volume-' + dir,
      title: name + ' · ' + (label || t('presets.system_volume')), disabled: !online() || !!slot.waiting(),
      'aria-pressed': S.picker && S.picker.kind === 'volume_settings' && S.picker.volume === dir ? 'true' : 'false',
      on: { click: function () { toggleVolume(dir); } } },
    [iconBox(m.icon), h('span', { class: 'preset-volume-name' }, words(name)),
      label && m.is_default !== true ? h('span', { class: 'preset-volume-label' }, words(label)) : null]);
  }));
}

export { presetCanvas, refreshPresetInteraction };
