'use strict';
// Screenshots of the preset editor by mode (preview, editing, offline) in light and dark,
// English, Arabic and Japanese, at 1280 × 800 and 760 × 540, to look at; never passes or fails.
// Run from ui/: node test/figures/presets-look.js [filter]; the files go to $MIREVO_SHOTS
// (default /tmp/mirevo-page-shots), named presets-look-MODE-LANG-SCHEME-WIDTH.png.
const path = require('node:path');
const ui = path.join(__dirname, '..', '..');
const { launch } = require(path.join(ui, 'test', 'pages', 'harness.js'));
const { inMode } = require(path.join(ui, 'test', 'pages', 'presets-support.js'));

const filter = process.argv[2] || '';

(async () => {
  const h = await launch();
  for (const size of [{ width: 1280, height: 800 }, { width: 760, height: 540 }]) {
    for (const lang of ['en', 'ar', 'ja']) {
      for (const colorScheme of ['light', 'dark']) {
        for (const mode of ['preview', 'editing', 'offline']) {
          const name = `presets-look-${mode}-${lang}-${colorScheme}-${size.width}`;
          if (!name.includes(filter)) continue;
          const p = await inMode(h, mode, { lang, colorScheme, viewport: size });
          console.log(await p.shot(name));
          await p.close();
        }
      }
    }
  }
  await h.close();
})();
