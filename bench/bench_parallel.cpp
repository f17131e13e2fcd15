// The App Installer job over a bench of twenty tablets whose own work on each install takes one
// second (fewer and quicker in a quick run), one tablet at a time against eight at a time, as
// wall time.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>

#include "bench_common.h"
#include "config.h"
#include "fake_release.h"
#include "fakes/blob_store.h"
#include "fakes/fake_adb_state.h"
#include "jobs/install.h"
#include "quiet_reporter.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir home;
  qputenv("XDG_DATA_HOME", home.path().toUtf8());
  vek::test::BlobStore store;
  bench::serve_app(store, vek::test::BlobAnswer::file(QByteArray(200000, 'A'), "\"a\""));
  const int tablets = bench::size(20, 4);
  const int work_ms = bench::size(1000, 100);
  vek::test::FakeAdb fake;
  QList<vek::adb::DeviceRecord> devices;
  for (int i = 1; i <= tablets; ++i) {
    const QString serial = QStringLiteral("TAB%1").arg(i, 2, 10, QLatin1Char('0'));
    fake.add_device(serial, QStringLiteral("Tab")).install_ms = work_ms;
    devices << vek::adb::DeviceRecord{serial, QStringLiteral("Tab")};
  }
  fake.save();

  const auto run = [&](int at_once) {
    bench::QuietReporter quiet;
    QElapsedTimer clock;
    clock.start();
    vek::jobs::install_app({devices, vek::config::PRODUCT, store.url("/apk/release.json"),
                            home.filePath("cache"), at_once},
                           quiet);
    if (quiet.failed)
      bench::fail(qPrintable(QStringLiteral("bench_parallel: %1 install(s) failed at %2 at once")
                                 .arg(quiet.failed)
                                 .arg(at_once)));
    return clock.elapsed() / 1000.0;
  };
  run(8);  // the download, so that both timed runs use the cached APK
  const double one = run(1);
  const double eight = run(8);
  bench::row(qPrintable(QStringLiteral("install job, %1 tablets of %2 s each")
                            .arg(tablets)
                            .arg(work_ms / 1000.0)),
             QStringLiteral("%1 s at 8").arg(eight, 0, 'f', 1),
             QStringLiteral("%1 s at 1").arg(one, 0, 'f', 1), eight / one,
             "wall time with eight tablets at once; want at most 0.2");
  return 0;
}
