// The flyout until its page exists: the PC name, redrawn on "changed" and "flyout-shown",
// sized to its content after each draw; Escape hides it.
(function () {
  'use strict';
  var shell = window.MVShell;
  var root = document.getElementById('flyout');

  function fit() {
    if (!shell) return;
    shell.invoke('flyout_fit', { height: Math.ceil(document.documentElement.scrollHeight) });
  }

  function draw(view) {
    var p = document.createElement('p');
    p.textContent = view && view.pc_name ? view.pc_name : 'Mirevo';
    root.replaceChildren(p);
    fit();
  }

  function refresh() {
    if (!shell) return;
    shell.invoke('get_view', {}).then(draw, function () {});
  }

  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape' && shell) shell.invoke('hide_flyout', {});
  });
  if (shell) {
    shell.listen('changed', refresh);
    shell.listen('flyout-shown', refresh);
  }
  refresh();
})();
