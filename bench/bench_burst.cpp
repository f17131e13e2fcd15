// A burst on a hands-free bench: twelve tablets that speak adb's protocol join Debian's adb at
// once while the App Installer's and the Device Owner's boxes are ticked, eight at once, so that
// eight installs start together; each tablet's own work on an install or the device owner takes
// a second. A 5 ms timer in the real window records how late it fires from the first arrival
// until every tablet is activated. The peer is the same arrivals with no box ticked, measured
// first in the same window (those tablets are then taken away again).
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "app.h"
#include "bench_common.h"
#include "config.h"
#include "device_panel.h"
#include "dialogs.h"
#include "fake_release.h"
#include "fakes/blob_store.h"
#include "fakes/fake_tablet.h"
#include "preferences.h"
#include "tablet_pages.h"
#include "yes_to_all.h"

namespace {

using vek::test::FakeTablet;

// Processes events until `done`, at most `timeout_ms`, recording the latest a 5 ms timer fired.
double longest_stall(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  qint64 last = clock.nsecsElapsed();
  double worst = 0;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(5);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    worst = std::max(worst, (now - last) / 1e6 - 5);
    last = now;
  });
  tick.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) bench::fail("bench_burst: the tablets were never done");
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return worst;
}

// Joins (or lets go of) the tablets one after another, spread over a second, off the UI thread.
class Arrivals {
 public:
  Arrivals(const std::vector<std::unique_ptr<FakeTablet>>& tablets, const char* command) {
    QStringList serials;
    for (const auto& t : tablets) serials << t->serial();
    worker_ = std::thread([this, serials, command = QString::fromLatin1(command)] {
      // Each one joins on its own, all at once, as tablets plugged into a hub together do.
      std::vector<std::thread> each;
      for (const QString& serial : serials)
        each.emplace_back([serial, command] {
          (void)vek::adb::run_adb({command, serial}, {}, 20);
        });
      for (std::thread& t : each) t.join();
      ended_ = true;
    });
  }
  ~Arrivals() { worker_.join(); }
  bool ended() const { return ended_; }

 private:
  std::atomic<bool> ended_{false};
  std::thread worker_;
};

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home;
  qputenv("XDG_DATA_HOME", home.path().toUtf8());
  QApplication qapp(argc, argv);
  if (!vek::test::RealAdb::available())
    bench::fail("bench_burst: needs Debian's adb at /usr/bin/adb (./test installs it)");
  bench::YesToAll yes;
  vek::dialogs::set_handler(&yes);
  vek::test::BlobStore store;
  auto endpoints = vek::config::endpoints_for_base(store.base_url());
  endpoints.tool_manifest.clear();  // no update check in the measurement
  vek::config::set_endpoints(endpoints);
  bench::serve_app(store, vek::test::BlobAnswer::file(QByteArray(2000000, 'A'), "\"a\""));
  if (!vek::preferences::set_tablets_at_once(8)) bench::fail("bench_burst: no settings file");
  const int count = bench::size(12, 4);
  const int work_ms = bench::size(1000, 200);

  // A private adb server, started before the window so that its watcher finds it running.
  auto adb = std::make_unique<vek::test::RealAdb>();
  bench::on_fail() = [port = adb->server_port()] {
    QProcess::execute(vek::test::RealAdb::program(),
                      {QStringLiteral("-P"), QString::number(port), QStringLiteral("kill-server")});
  };
  (void)vek::adb::run_adb({QStringLiteral("start-server")}, {}, 30);
  const auto make_tablets = [count, work_ms] {
    std::vector<std::unique_ptr<FakeTablet>> tablets;
    for (int i = 0; i < count; ++i) {
      tablets.push_back(std::make_unique<FakeTablet>(vek::test::Android::V12));
      tablets.back()->set_work_ms(work_ms);
      // The device owner's step needs the app on the tablet.
      tablets.back()->add_package(vek::config::PRODUCT.package,
                                  {{QStringLiteral("/data/app/vek-1/base.apk"), "APK"}});
    }
    return tablets;
  };

  auto* window = new vek::App;
  window->show();
  const bench::TabletPages pages = bench::tablet_pages(*window, "bench_burst");
  longest_stall([&] { return bench::lists(pages, 0); }, 30000);
  // Every page built, as on a bench that has run a while.
  for (int i = 0; i < 5; ++i) window->page(i);

  // The same arrivals with no box ticked.
  double idle = 0;
  {
    const auto tablets = make_tablets();
    {
      // Watched as long as the jobs on the arrivals will take.
      QElapsedTimer since;
      since.start();
      Arrivals joining(tablets, "connect");
      idle = longest_stall(
          [&] {
            return joining.ended() && bench::lists(pages, count) && since.elapsed() > 3 * work_ms;
          },
          60000);
    }
    Arrivals leaving(tablets, "disconnect");
    longest_stall([&] { return leaving.ended() && bench::lists(pages, 0); }, 60000);
  }

  pages.install_box->setChecked(true);
  pages.owner_box->setChecked(true);
  const auto tablets = make_tablets();
  const auto activated = [&] {
    for (const auto& t : tablets)
      if (pages.owner_rows->state_text(t->serial()) != QStringLiteral("Activated")) return false;
    return true;
  };
  double busy = 0;
  {
    Arrivals joining(tablets, "connect");
    busy = longest_stall([&] { return joining.ended() && activated(); }, 120000);
  }
  for (const auto& t : tablets)
    if (t->installs().size() != 1 || !t->device_owner())
      bench::fail("bench_burst: a tablet was not installed and activated once");

  bench::row(qPrintable(QStringLiteral("longest UI stall, %1 tablets joining a hands-free bench "
                                       "within a second (ms)")
                            .arg(count)),
             QString::number(busy, 'f', 1),
             QStringLiteral("%1 (no box ticked)").arg(idle, 0, 'f', 1), busy / 100.0,
             "eight at once, install + device owner / the same arrivals idle; ratio is against the "
             "100 ms budget");
  std::fflush(stdout);
  adb.reset();  // the private server goes; the window's jobs and watcher end with the process
  std::_Exit(0);
}
