// The ghost on the canvas's surface: where a control dragged over it, from the canvas or the
// palette, would go, and whether it fits there.
import { t } from '../state/preset-state.js';

function setPresetGhost(s, rect, valid, palette, label) {
  if (!rect) {
    s.ghost.hidden = true;
    return;
  }
  s.ghost.hidden = false;
  s.ghost.style.setProperty('--ghost-col', String(rect.col + 1));
  s.ghost.style.setProperty('--ghost-row', String(rect.row + 1));
  s.ghost.style.setProperty('--ghost-cols', String(rect.cols));
  s.ghost.style.setProperty('--ghost-rows', String(rect.rows));
  s.ghost.dataset.valid = valid === false ? 'false' : 'true';
  if (palette) s.ghost.dataset.palette = 'true';
  else delete s.ghost.dataset.palette;
  s.ghostText.textContent = palette ? t('presets.cell_span', { cols: rect.cols, rows: rect.rows }) : '';
  void label;
}

export { setPresetGhost };
