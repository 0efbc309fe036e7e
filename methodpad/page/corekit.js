// Connects a page of the editor to its scripting control. The control lives
// in the host process and is reached through the web channel; every call to
// it answers asynchronously (the engine has no synchronous bridge), so the
// pages await each call: `await Corekit.GetInstrumentId()`. Properties are
// read the same way (awaiting a plain value gives the value).
'use strict';
var Corekit = null;
var corekitReady = new Promise(function (resolve) {
  new QWebChannel(qt.webChannelTransport, function (channel) {
    Corekit = channel.objects.Corekit;
    resolve(Corekit);
  });
});

// Script errors are logged through the control instead of being swallowed.
window.addEventListener('error', function (e) {
  if (Corekit && Corekit.LogScriptError)
    Corekit.LogScriptError(String(e.message) + ' (' + e.filename + ':' + e.lineno + ')');
});
