#include <gtest/gtest.h>

#ifdef VEK_TEST_UI
#include <QApplication>
#else
#include <QCoreApplication>
#endif
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "adb.h"
#include "config.h"
#include "core_helpers.h"
#ifdef VEK_TEST_UI
#include "helpers.h"
#include "screen.h"
#endif
#include "core_probe.h"
#include "jobs/runner.h"

namespace vek::test {

namespace {
QString g_data_home;
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

bool wait_for_workers(int timeout_ms) {
  const bool ok = wait_until([] { return vek::test::CoreProbe::running() == 0; }, timeout_ms);
  QCoreApplication::processEvents();  // deliver what the last worker posted
  return ok;
}

#ifdef VEK_TEST_UI
DialogRecorder& dialogs() {
  static DialogRecorder recorder;
  return recorder;
}
#endif

QString data_home() {
  return g_data_home;
}

}  // namespace vek::test

#ifdef VEK_TEST_UI
namespace {
// Each test meets the dialog recorder as new: what one test told it to answer (No, a title to
// refuse) never answers the next one's questions, whatever order the tests run in.
class FreshDialogs : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { vek::test::dialogs() = {}; }
};
}  // namespace
#endif

int main(int argc, char** argv) {
  // Test discovery runs this program at build time, before CTest's environment applies.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Never touch the real data folder.
  QTemporaryDir home;
  home.setAutoRemove(true);
  vek::test::g_data_home = home.path();
  qputenv("XDG_DATA_HOME", home.path().toUtf8());
#ifdef VEK_TEST_UI
  // Windows open on a desktop-sized screen (the platform's own is 800x600), or on the one the
  // program asks for.
  vek::test::use_offscreen_screen(vek::test::screen_spec(), home.path());
#endif
#ifdef VEK_TEST_UI
  QApplication app(argc, argv);
#else
  QCoreApplication app(argc, argv);
#endif
  // No test reaches the machine's real adb (and its server on the shared port) by accident;
  // tests that want an adb point the location at the fake or at the real one themselves.
  vek::adb::set_adb_location(home.filePath(QStringLiteral("no-adb/adb")));
#ifdef VEK_TEST_UI
  vek::dialogs::set_handler(&vek::test::dialogs());
#endif
  // No test reaches outside by accident: every endpoint is empty until a test sets one.
  vek::config::set_endpoints({});
  ::testing::InitGoogleTest(&argc, argv);
#ifdef VEK_TEST_UI
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshDialogs);
#endif
  const int rc = RUN_ALL_TESTS();
  // Let no abandoned worker outlive the temporary folder's removal.
  vek::test::wait_for_workers(5000);
  home.remove();
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the leak check that would run at exit; run it here, while the application
  // object still holds what it owns.
  __lsan_do_leak_check();
#endif
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(rc);
}
