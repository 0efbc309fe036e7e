// Window messages between objects: registered messages by name, posted or
// sent with two parameters.
//
// The facility itself lives in the thread-queue layer (platform/msg/
// targets.h), so libraries without windows post and send too; this layer
// adds Qt to it: a thread with a Qt event loop handles its queue whenever
// that loop runs (an event wakes it), and a wait that keeps messages
// flowing (waitKeepingMessages) on the application's thread keeps Qt's
// events flowing as well.
#pragma once
#include "platform/msg/targets.h"

namespace zx::gui {

// The queue underneath is the thread's message queue of platform/msg.
using ::LPARAM;
using ::LRESULT;
using ::WM_APP;
using ::WM_USER;
using ::WPARAM;

using msg::isTarget;
using msg::MessageTarget;
using msg::postMessage;
using msg::postOwnedMessage;
using msg::pumpMessages;
using msg::registerWindowMessage;
using msg::sendMessage;
using msg::takePayload;
using msg::waitKeepingMessages;
using msg::wakeThread;

}  // namespace zx::gui
