#pragma once

#include <functional>

class QObject;

// An orderly end asked from outside the window: SIGTERM, SIGINT or SIGHUP on Unix (log-out,
// shutdown, `kill`, Ctrl+C, a closed terminal), the session's end on Windows.
namespace vek::end_request {

// Calls `on_end` once, on the thread of `owner` (the UI thread), when an end is asked; nothing
// after `owner` is gone. Unix: SIGINT or SIGHUP that the tool was started ignoring (nohup, a
// script's background job) stays ignored. On Windows `on_end` runs inside the session-end message,
// since the system may end the process as soon as that message is answered. Only the first call in
// a process watches.
void watch(QObject* owner, std::function<void()> on_end);

}  // namespace vek::end_request
