// The rules of ui/js's imports, checked by dependency-cruiser in the page tests
// (test/pages/layers.test.js). One way down: the modules without a page at the bottom, each
// window's state above them, the controls and the views above that, each window's frame
// above its views and the two entry modules (js/app.js, js/flyout.js) on top. A module
// imports only modules of its own layer or below; a view imports no other view; the preset
// editor and the rest of the settings window reach each other only through the window that
// hands the editor its api; no import runs in a circle; every module is reached from an entry.
'use strict';

const SHARED = '^js/shared/';
const ENTRIES = '^js/[^/]+[.]js$';

// Each window's layers, bottom first; a layer's views are `views: true`.
const WINDOWS = {
  'settings window': [
    { name: 'settings state', path: '^js/settings/state/' },
    { name: 'settings controls', path: '^js/settings/controls/' },
    { name: 'settings views', path: '^js/settings/views/', views: true },
    { name: 'settings frame', path: '^js/settings/[^/]+[.]js$' },
  ],
  'preset editor': [
    { name: 'preset editor state', path: '^js/settings/presets/state/' },
    { name: 'preset editor controls', path: '^js/settings/presets/controls/' },
    { name: 'preset editor views', path: '^js/settings/presets/views/', views: true },
    { name: 'preset editor frame', path: '^js/settings/presets/[^/]+[.]js$' },
  ],
};
const windowPaths = (layers) => layers.map((l) => l.path);

const forbidden = [
  { name: 'no-circular', severity: 'error', comment: 'An import that comes back to the module it left.',
    from: {}, to: { circular: true } },
  { name: 'not-unreachable', severity: 'error', comment: 'A module that no entry module reaches, statically or on first use.',
    from: { path: ENTRIES }, to: { path: '^js/', pathNot: ENTRIES, reachable: false } },
  { name: 'not-to-unresolvable', severity: 'error', comment: 'An import of a file that is not there.',
    from: {}, to: { couldNotResolve: true } },
  { name: 'up-from-shared', severity: 'error', comment: 'A module without a page imports only others of its kind.',
    from: { path: SHARED }, to: { pathNot: SHARED } },
  { name: 'up-to-entry', severity: 'error', comment: 'Nothing imports an entry module.',
    from: {}, to: { path: ENTRIES } },
];

for (const [window, layers] of Object.entries(WINDOWS)) {
  layers.forEach((layer, i) => {
    const above = windowPaths(layers.slice(i + 1));
    if (above.length) {
      forbidden.push({ name: 'up-from-' + layer.name.replace(/ /g, '-'), severity: 'error',
        comment: `The ${layer.name} imports no layer above it in the ${window}.`,
        from: { path: layer.path }, to: { path: above } });
    }
    if (layer.views) {
      forbidden.push({ name: 'view-to-view-in-' + layer.name.replace(/ /g, '-'), severity: 'error',
        comment: 'A view asks another view for nothing: what they share is state, or a control below them.',
        from: { path: layer.path }, to: { path: layer.path } });
    }
  });
}
// The preset editor is a window of its own inside the settings window's page.
forbidden.push({ name: 'editor-to-window', severity: 'error', comment: 'The preset editor reaches the settings window only through the api it is handed.',
  from: { path: '^js/settings/presets/' }, to: { path: '^js/settings/', pathNot: '^js/settings/presets/' } });
forbidden.push({ name: 'window-to-editor', severity: 'error', comment: 'Only the entry module loads the preset editor.',
  from: { path: '^js/settings/', pathNot: '^js/settings/presets/' }, to: { path: '^js/settings/presets/' } });

module.exports = {
  WINDOWS,
  ENTRIES,
  forbidden,
  options: {
    moduleSystems: ['es6'],
    includeOnly: '^js/',
  },
};
