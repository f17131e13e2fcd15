// A bench that runs all day: 500 tablets prepared hands-free in the real window over the fake
// adb (Install and Device Owner ticked, eight at once), each plugged in, prepared and pulled out
// in turn, the next plugged in as the last is pulled (fewer in a quick run). The process's
// resident memory after the last tablet against after the first fifth of them (the first
// hundred): a tool that keeps nothing for tablets that are gone grows only by the lines its log
// keeps (a day of them, up to MAX_LOG_LINES), and stays near 1.
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <functional>

#include "app.h"
#include "bench_common.h"
#include "config.h"
#include "device_panel.h"
#include "dialogs.h"
#include "fake_release.h"
#include "fakes/blob_store.h"
#include "fakes/fake_adb_state.h"
#include "hands_free.h"
#include "log_box.h"
#include "preferences.h"
#include "tablet_pages.h"
#include "yes_to_all.h"

namespace {

// The window's resident memory once what the last tablet left behind has been delivered.
long settled_rss_kib() {
  bench::spin_until([] { return false; }, 1000);
  return bench::rss_kib(QCoreApplication::applicationPid());
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home;
  qputenv("XDG_DATA_HOME", home.path().toUtf8());
  QApplication qapp(argc, argv);
  bench::YesToAll yes;
  vek::dialogs::set_handler(&yes);
  vek::test::BlobStore store;
  auto endpoints = vek::config::endpoints_for_base(store.base_url());
  endpoints.tool_manifest.clear();  // no update check
  vek::config::set_endpoints(endpoints);
  bench::serve_app(store, vek::test::BlobAnswer::file(QByteArray(200000, 'A'), "\"a\""));
  vek::test::FakeAdb fake;
  fake.save();
  if (!vek::preferences::set_tablets_at_once(8)) bench::fail("bench_all_day: no settings file");
  const int tablets = bench::size(500, 10);
  const int first = tablets / 5;
  // Each tablet's own work on its install: half a second a tablet, so that what a panel keeps of
  // the tablets that left a moment ago (STATE_KEPT_MS) is as much after the first hundred as
  // after the last.
  const int work_ms = bench::size(400, 0);

  vek::App window;
  window.show();
  const bench::TabletPages pages = bench::tablet_pages(window, "bench_all_day");
  auto* log = window.findChild<vek::LogBox*>(QStringLiteral("LogBox"));
  auto* line = window.findChild<vek::HandsFree*>(QStringLiteral("hands_free"));
  if (!log || !line) bench::fail("bench_all_day: a control of the window is missing");
  if (!bench::spin_until([&] { return bench::lists(pages, 0); }, 15000))
    bench::fail("bench_all_day: the device watcher listed nothing");
  pages.install_box->setChecked(true);
  pages.owner_box->setChecked(true);

  const auto serial = [](int i) { return QStringLiteral("DAY%1").arg(i, 4, 10, QLatin1Char('0')); };
  const auto done = [&](const QString& id) {
    const QString state = pages.owner_rows->state_text(id);
    return state == QStringLiteral("Activated") || state == QStringLiteral("Failed") ||
           state == QStringLiteral("Not started");
  };

  QElapsedTimer clock;
  clock.start();
  long after_first = 0;
  int activated = 0;
  fake.add_device(serial(0), QStringLiteral("Tab")).install_ms = work_ms;
  fake.save();
  for (int i = 0; i < tablets; ++i) {
    if (!bench::spin_until([&] { return done(serial(i)); }, 60000))
      bench::fail(qPrintable(QStringLiteral("bench_all_day: tablet %1 was never done").arg(i)));
    activated += pages.owner_rows->state_text(serial(i)) == QStringLiteral("Activated");
    // Pulled out, and the next one plugged in, in one change of the bench.
    fake.devices.removeIf([&](const vek::test::FakeDevice& d) { return d.serial == serial(i); });
    if (i + 1 < tablets) fake.add_device(serial(i + 1), QStringLiteral("Tab")).install_ms = work_ms;
    fake.save();
    if (i + 1 == first) after_first = settled_rss_kib();
  }
  // The last one gone from the list, and from the line.
  bench::spin_until([&] { return bench::lists(pages, 0); }, 15000);
  const double seconds = clock.elapsed() / 1000.0;
  const long after_last = settled_rss_kib();
  if (activated != tablets)
    bench::fail(qPrintable(
        QStringLiteral("bench_all_day: %1 of %2 tablet(s) activated").arg(activated).arg(tablets)));
  std::fprintf(stderr,
               "bench_all_day: %d tablets in %.0f s; the log holds %lld lines of %lld; the line "
               "remembers %d tablet(s)\n",
               tablets, seconds, static_cast<long long>(log->lines().size()),
               static_cast<long long>(log->appended()), line->line().remembered());
  bench::row(
      qPrintable(QStringLiteral("resident memory after %1 tablets hands-free (MiB)").arg(tablets)),
      QString::number(after_last / 1024.0, 'f', 1),
      QStringLiteral("%1 (after %2)").arg(after_first / 1024.0, 0, 'f', 1).arg(first),
      double(after_last) / double(after_first),
      "after the last / after the first fifth, plugged and pulled in turn; want at most "
      "1.1");
  std::fflush(stdout);
  std::_Exit(0);  // the window's jobs and watcher end with the process
}
