// Connects a page of the editor to the host. The host's objects live in the
// host process and are reached through the web channel: `Corekit`, the
// scripting control, and on the editor page `Host`, which places and calls
// the page's controls. Every call answers asynchronously (the engine has no
// synchronous bridge for them), so the pages await each call:
// `await Corekit.GetInstrumentId()`.
//
// The page's work runs on one queue (`serial`): a handler that waits for
// the host never overlaps another handler, the host's scripts included, so
// the page behaves as a single-threaded page would.
'use strict';
var Corekit = null;
var Host = null;
var corekitReady = new Promise(function (resolve) {
  new QWebChannel(qt.webChannelTransport, function (channel) {
    Corekit = channel.objects.Corekit;
    Host = channel.objects.Host || null;
    resolve(Corekit);
  });
});

// Script errors are written to the error log through the control, not
// swallowed.
function logScriptError(e) {
  var text = e && e.stack ? String(e.stack) : String(e);
  if (Corekit && Corekit.LogScriptError) Corekit.LogScriptError(text);
  else console.error(text);
}
window.addEventListener('error', function (e) {
  logScriptError(e.error || (e.message + ' (' + e.filename + ':' + e.lineno + ')'));
});
window.addEventListener('unhandledrejection', function (e) { logScriptError(e.reason); });

var pageQueue = corekitReady;
function serial(fn) {
  var run = pageQueue.then(function () { return fn(); });
  pageQueue = run.catch(logScriptError);
  return run;
}

// The host runs its scripts through this: queued behind the page's own
// work; the host learns of the end (and whether it failed) through the
// control.
function __zxExec(token, fn) {
  serial(fn).then(function () { Corekit.ScriptDone(token, true); },
                  function (e) { logScriptError(e); Corekit.ScriptDone(token, false); });
  return true;
}
