// The settings window's first requests. The texts, the update status and the view are
// taken from the page when the program served them with it (first.js), or else asked for as
// soon as this module runs: the page loads it on its own, ahead of the window's
// larger modules, so that the program answers while they are fetched and parsed; app.js
// imports it (the same instance) and takes the answers once it runs. "changed" is listened to
// before the view is asked for, as the view that comes back may be older than a change after it.
import * as first from '../../shared/first.js';

var shell = window.MVShell;
var asked = {};
var onChanged = null; // app.js's handler, once it runs
var missed = false;   // a "changed" came before app.js took over

function invoke(cmd) { return shell ? shell.invoke(cmd, {}) : Promise.reject('bridge unavailable'); }
function ask(cmd) {
  // Served with the page when the program could answer at once.
  var answer = first.take(cmd) || invoke(cmd);
  answer.catch(function () {}); // a refusal is app.js's to show, once it takes the answer
  asked[cmd] = answer;
}

if (shell) {
  shell.listen('changed', function () {
    if (onChanged) onChanged();
    else missed = true;
  });
}
ask('get_strings');
ask('update_status');
ask('get_view');

// The answer to one of the first requests, once: later calls ask the program again.
function take(cmd) {
  var answer = asked[cmd];
  delete asked[cmd];
  return answer || invoke(cmd);
}

// Sets the handler of "changed", and runs it at once for a change that came before. Answers
// served with the page may miss a change made before "changed" was listened to: the handler
// then runs once after the first draw, which they need not wait for.
function onChange(fn) {
  onChanged = fn;
  if (missed) {
    missed = false;
    fn();
  } else if (first.served) {
    setTimeout(function () { fn(); }, 0);
  }
}

export { take, onChange };
