#pragma once

class QWidget;

// Ending the tool while jobs run: the technician is asked first, then every job is stopped.
namespace vek::shutdown {

inline constexpr int RECORD_WAIT_MS = 5000;

// True when the process may end now: no technician's job runs, or the technician answered Yes
// to "Jobs are running" and every job was stopped and given up to RECORD_WAIT_MS to write its
// records; no job starts after that Yes (see jobs::close_runner). False when the technician
// answered No; nothing was stopped then.
bool stop_jobs_before_exit(QWidget* parent);

}  // namespace vek::shutdown
