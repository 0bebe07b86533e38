// How this system lets Mirevo make virtual gamepads: the two commands that give the user at
// the screen /dev/uinput (the seat rule, loading the module now and at every start), and the
// block that shows them with a copy button, on the gamepad page and in the phones page's
// gamepad banner. The package installs the same rule and module file.
import * as U from '../../shared/ui.js';

var h = U.h;

var UINPUT_COMMANDS = [
  'echo \'KERNEL=="uinput", SUBSYSTEM=="misc", OPTIONS+="static_node=uinput", TAG+="uaccess"\' | sudo tee /etc/udev/rules.d/70-mirevo-uinput.rules',
  'echo uinput | sudo tee /etc/modules-load.d/mirevo-uinput.conf && sudo modprobe uinput && sudo udevadm trigger --name-match=uinput'
];

// Copies the commands; where the page may not write the clipboard, selects them instead so
// that the user's own copy takes them.
function copy(pre, button, t) {
  var text = UINPUT_COMMANDS.join('\n');
  var done = function () { button.textContent = t('gamepad.fix.copied'); };
  var select = function () {
    var selection = window.getSelection();
    if (selection) selection.selectAllChildren(pre);
    try {
      if (document.execCommand('copy')) done();
    } catch (e) { /* the selection stays for the user */ }
  };
  if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(text).then(done, select);
  else select();
}

// The fix for a node `state` ("missing" or "denied"): what is wrong, what the package does,
// and the commands. `t` looks texts up; `options.id` names the block, `options.title` adds
// the heading.
function uinputFix(t, state, options) {
  var o = options || {};
  var pre = h('pre', { class: 'fix-commands', dir: 'ltr', tabindex: '0', 'aria-label': t('gamepad.fix.title') }, UINPUT_COMMANDS.join('\n'));
  var button = h('button', { class: 'btn fix-copy', type: 'button', 'data-key': (o.id || 'fix') + '-copy' }, t('gamepad.fix.copy'));
  button.addEventListener('click', function (e) { e.stopPropagation(); copy(pre, button, t); });
  return h('div', { class: 'uinput-fix', id: o.id || null },
    o.title ? h('strong', { class: 'fix-title', text: t('gamepad.fix.title') }) : null,
    h('p', { class: 'small-line', text: t(state === 'missing' ? 'gamepad.fix.missing' : 'gamepad.fix.denied') }),
    pre,
    h('div', { class: 'fix-actions' }, button));
}

export { UINPUT_COMMANDS, uinputFix };
