// The settings window until its pages exist: shows the PC name and the phones from the
// view model, and fetches the view again on every "changed".
(function () {
  'use strict';
  var shell = window.MVShell;
  var content = document.getElementById('content');
  var sidebar = document.getElementById('sidebar');

  function line(text) {
    var p = document.createElement('p');
    p.textContent = text;
    return p;
  }

  function draw(view) {
    content.replaceChildren(
      line(view && view.pc_name ? view.pc_name : ''),
      line(view && view.phones ? view.phones.length + ' phone(s)' : '')
    );
    content.dataset.ready = 'true';
  }

  function refresh() {
    if (!shell) return;
    shell.invoke('get_view', {}).then(draw, function (error) { content.replaceChildren(line(String(error))); });
  }

  sidebar.setAttribute('aria-label', 'Sections');
  if (shell) {
    shell.listen('changed', refresh);
    shell.listen('navigate', refresh);
  }
  refresh();
  window.MVApp = { refresh: refresh };
})();
