// The answers that the program serves inside the page itself: its view and the text table of
// the current language, in an inert JSON element (id "mv-first") that no script runs. A
// page's first draw takes them instead of asking, so it waits on no round trip. Read once,
// when this module first runs; the element goes with it.
var answers = {};
var element = document.getElementById('mv-first');
if (element) {
  try {
    var data = JSON.parse(element.textContent);
    if (data && typeof data === 'object' && !Array.isArray(data)) answers = data;
  } catch (e) {
    // Asked for instead, as without the element.
  }
  element.remove();
}

// Whether the page came with any answer: those may be older than a change made between the
// page's serving and its first listener, so the page asks again once it has drawn.
var served = Object.keys(answers).length > 0;

// The served answer of a command as a promise, once; null when none was served.
function take(cmd) {
  if (!Object.prototype.hasOwnProperty.call(answers, cmd)) return null;
  var value = answers[cmd];
  delete answers[cmd];
  return Promise.resolve(value);
}

export { served, take };
