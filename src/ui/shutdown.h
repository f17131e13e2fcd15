#pragma once

#include <functional>

class QWidget;

// Ending the tool while jobs run: the technician is asked first, then every job is stopped.
namespace vek::shutdown {

inline constexpr int RECORD_WAIT_MS = 5000;

// True when the process may end now: no technician's job runs, or the technician answered Yes
// to "Jobs are running" and every job was stopped and given up to RECORD_WAIT_MS to write its
// records; no job starts after that Yes (see jobs::close_runner). False when the technician
// answered No; nothing was stopped then. `before_exit` runs whenever the process may end (at
// once when no job runs, else after the Yes), before any job is stopped.
bool stop_jobs_before_exit(QWidget* parent, const std::function<void()>& before_exit = {});

// The same end without the question, for an end asked from outside (a signal, the session's
// end): nothing starts from here on, every job is stopped and given up to RECORD_WAIT_MS.
void stop_jobs_now();

}  // namespace vek::shutdown
