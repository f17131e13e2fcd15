#include "shutdown.h"

#include "dialogs.h"
#include "jobs/runner.h"

namespace vek::shutdown {

bool stop_jobs_before_exit(QWidget* parent, const std::function<void()>& before_exit) {
  const int running = jobs::technician_jobs();
  if (running == 0) {
    if (before_exit) before_exit();
    return true;
  }
  const QString question =
      QStringLiteral("%1 job(s) are still running. Stop them and close the tool?").arg(running);
  if (!dialogs::ask_yes_no(parent, QStringLiteral("Jobs are running"), question, true))
    return false;
  if (before_exit) before_exit();
  stop_jobs_now();
  return true;
}

void stop_jobs_now() {
  // From here on nothing starts (a board plugged in now gets no job); stop reaches every child
  // within a second, and the records are written as each job ends.
  jobs::close_runner();
  jobs::stop_all();
  jobs::wait_for_technician_jobs(RECORD_WAIT_MS);
}

}  // namespace vek::shutdown
