// The hands-free bench in the real window over the fake adb: twenty tablets whose own work on
// each install takes one second, plugged in half a second apart (fewer and quicker in a quick
// run), with Install and Device Owner
// ticked and eight tablets at once. The time from the first plug to the last tablet done is set
// against what no station can beat: the last plug plus one tablet's steps, measured alone on
// the same window first.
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
#include "preferences.h"
#include "tablet_pages.h"
#include "yes_to_all.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home;
  qputenv("XDG_DATA_HOME", home.path().toUtf8());
  QApplication qapp(argc, argv);
  bench::YesToAll yes;
  vek::dialogs::set_handler(&yes);
  vek::test::BlobStore store;
  vek::config::set_endpoints(vek::config::endpoints_for_base(store.base_url()));
  bench::serve_app(store, vek::test::BlobAnswer::file(QByteArray(200000, 'A'), "\"a\""));
  store.set("/tools/release.json", vek::test::BlobAnswer::json(QByteArray("{}")));
  vek::test::FakeAdb fake;
  fake.save();
  if (!vek::preferences::set_tablets_at_once(8)) return 1;

  const int tablets = bench::size(20, 4);
  const int work_ms = bench::size(1000, 200);
  const int apart_ms = bench::size(500, 100);

  vek::App window;
  window.show();
  const bench::TabletPages pages = bench::tablet_pages(window, "bench_hands_free");
  // The watcher's first list, then both boxes ticked.
  if (!bench::spin_until([&] { return bench::lists(pages, 0); }, 15000))
    bench::fail("bench_hands_free: the device watcher listed nothing");
  pages.install_box->setChecked(true);
  pages.owner_box->setChecked(true);

  const auto plug = [&](const QString& serial) {
    fake.add_device(serial, QStringLiteral("Tab")).install_ms = work_ms;
    fake.save();
  };
  const auto done = [&](const QString& serial) {
    const QString state = pages.owner_rows->state_text(serial);
    return state == QStringLiteral("Activated") || state == QStringLiteral("Failed") ||
           state == QStringLiteral("Not started");
  };

  // One tablet alone: its steps from plug to done (the APK downloaded before, as for the rest).
  QElapsedTimer clock;
  plug(QStringLiteral("SOLO0"));
  if (!bench::spin_until([&] { return done(QStringLiteral("SOLO0")); }, 60000))
    bench::fail("bench_hands_free: the first tablet was never done");
  plug(QStringLiteral("SOLO1"));
  clock.start();
  if (!bench::spin_until([&] { return done(QStringLiteral("SOLO1")); }, 60000))
    bench::fail("bench_hands_free: the second tablet was never done");
  const double one = clock.elapsed() / 1000.0;

  QStringList serials;
  for (int i = 1; i <= tablets; ++i)
    serials << QStringLiteral("TAB%1").arg(i, 2, 10, QLatin1Char('0'));
  clock.restart();
  double last_plug = 0;
  for (int i = 0; i < serials.size(); ++i) {
    bench::spin_until([&] { return clock.elapsed() >= i * apart_ms; }, 60000);
    last_plug = clock.elapsed() / 1000.0;
    plug(serials[i]);
  }
  const bool all = bench::spin_until(
      [&] {
        for (const QString& s : serials)
          if (!done(s)) return false;
        return true;
      },
      120000);
  const double total = clock.elapsed() / 1000.0;
  int activated = 0;
  for (const QString& s : serials)
    activated += pages.owner_rows->state_text(s) == QStringLiteral("Activated");
  if (!all || activated != serials.size())
    bench::fail(qPrintable(QStringLiteral("bench_hands_free: %1 of %2 tablet(s) activated")
                               .arg(activated)
                               .arg(serials.size())));
  const double limit = last_plug + one;
  bench::row(qPrintable(QStringLiteral("hands-free bench, %1 tablets of %2 s plugged %3 s apart, "
                                       "install + device owner")
                            .arg(tablets)
                            .arg(work_ms / 1000.0)
                            .arg(apart_ms / 1000.0)),
             QStringLiteral("%1 s at 8").arg(total, 0, 'f', 1),
             QStringLiteral("%1 s (last plug %2 s + one tablet %3 s)")
                 .arg(limit, 0, 'f', 1)
                 .arg(last_plug, 0, 'f', 1)
                 .arg(one, 0, 'f', 1),
             total / limit, "first plug to last tablet done / the limit; want at most 1.3");
  std::fflush(stdout);
  std::_Exit(0);  // the window's jobs and watcher end with the process
}
