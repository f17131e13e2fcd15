#include "update_offer.h"

#include <QPointer>

#include "dialogs.h"
#include "hands_free.h"
#include "jobs/runner.h"
#include "log_box.h"
#include "shutdown.h"

namespace vek::update_offer {

namespace {
bool g_busy = false;  // touched on the UI thread only
}

bool offer(QWidget* parent, LogBox* log, const updater::Decision& decision, bool announce) {
  if (!decision.should_offer || g_busy) return false;
  g_busy = true;
  struct Release {
    ~Release() { g_busy = false; }
  } release;
  if (announce && log)
    log->log(QStringLiteral("Version %1 is available.").arg(decision.version),
             QStringLiteral("info"));
  if (!dialogs::ask_yes_no(parent, QStringLiteral("Update available"),
                           updater::prompt_text(decision)))
    return true;
  // On Windows the installer takes over and this process ends: running jobs are asked about
  // as when the window is closed, and the hands-free line records what it will not do.
  QPointer<HandsFree> line(HandsFree::of(parent));
  const auto close_line = [line] {
    if (line) line->close();
  };
  if (updater::platform().os == paths::Os::Windows &&
      !shutdown::stop_jobs_before_exit(parent, close_line))
    return true;
  QPointer<LogBox> box(log);
  updater::apply(decision, [box](const QString& message, const QString& kind) {
    if (box) box->log(message, kind);
  });
  // Still here: the installer did not take over, and the tool goes on as before.
  jobs::open_runner();
  if (line) line->reopen();
  return true;
}

}  // namespace vek::update_offer
