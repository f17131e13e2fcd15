// What a bench would otherwise use: a shell loop that runs Debian's adb on every tablet, eight at
// once (`xargs -P 8`), against the tool's own jobs at eight at once, through the same adb client
// and server, on twelve fake tablets that speak adb's protocol and whose own work on each install
// and each device-owner call takes one second (fewer and quicker in a quick run). Wall time, the
// same APK, the same run; the order of the two alternates between rounds.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench_common.h"
#include "config.h"
#include "fake_release.h"
#include "fakes/blob_store.h"
#include "fakes/fake_tablet.h"
#include "jobs/device_owner.h"
#include "jobs/install.h"
#include "quiet_reporter.h"

namespace {

using vek::test::FakeTablet;

constexpr int AT_ONCE = 8;

// `adb -s SERIAL {args}` for every serial, AT_ONCE at a time, as a technician's script runs it;
// its wall time in seconds.
double loop(const QStringList& serials, const QStringList& args) {
  QProcess xargs;
  xargs.start(QStringLiteral("xargs"),
              QStringList{QStringLiteral("-P"), QString::number(AT_ONCE), QStringLiteral("-I"),
                          QStringLiteral("{}"), vek::test::RealAdb::program(), QStringLiteral("-s"),
                          QStringLiteral("{}")} +
                  args);
  QElapsedTimer clock;
  clock.start();
  if (!xargs.waitForStarted()) bench::fail("bench_real_adb: xargs did not start");
  xargs.write((serials.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
  xargs.closeWriteChannel();
  const bool ended = xargs.waitForFinished(300000);
  const double seconds = clock.elapsed() / 1000.0;
  // xargs ends with 0 only when every adb it ran did.
  if (!ended || xargs.exitStatus() != QProcess::NormalExit || xargs.exitCode() != 0)
    bench::fail(qPrintable(QStringLiteral("bench_real_adb: the loop failed: %1%2")
                               .arg(QString::fromLocal8Bit(xargs.readAllStandardOutput()),
                                    QString::fromLocal8Bit(xargs.readAllStandardError()))));
  return seconds;
}

template <class Job>
double timed(Job job) {
  bench::QuietReporter quiet;
  QElapsedTimer clock;
  clock.start();
  job(quiet);
  const double seconds = clock.elapsed() / 1000.0;
  if (quiet.failed)
    bench::fail(qPrintable(
        QStringLiteral("bench_real_adb: the tool's job failed on %1 tablet(s)").arg(quiet.failed)));
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (!vek::test::RealAdb::available())
    bench::fail("bench_real_adb: needs Debian's adb at /usr/bin/adb (./test installs it)");
  QTemporaryDir home;
  qputenv("XDG_DATA_HOME", home.path().toUtf8());
  const int count = bench::size(12, 3);
  const int work_ms = bench::size(1000, 200);
  const int rounds = bench::size(3, 1);

  vek::test::BlobStore store;
  bench::serve_app(store, vek::test::BlobAnswer::file(QByteArray(2000000, 'A'), "\"a\""));
  const vek::config::Product product = vek::config::PRODUCT;
  const QString cache = home.filePath(QStringLiteral("cache"));

  // A private adb server; every tablet joined to it, the app on it (the device owner needs it).
  vek::test::RealAdb adb;
  bench::on_fail() = [port = adb.server_port()] {
    QProcess::execute(vek::test::RealAdb::program(),
                      {QStringLiteral("-P"), QString::number(port), QStringLiteral("kill-server")});
  };
  std::vector<std::unique_ptr<FakeTablet>> tablets;
  QStringList serials;
  for (int i = 0; i < count; ++i) {
    auto tablet = std::make_unique<FakeTablet>(vek::test::Android::V12);
    tablet->set_work_ms(work_ms);
    tablet->add_package(product.package,
                        {{QStringLiteral("/data/app/%1-1/base.apk").arg(product.package), "APK"}});
    if (!adb.connect(*tablet) || adb.state_of(tablet->serial()) != QLatin1String("device"))
      bench::fail("bench_real_adb: a fake tablet did not join adb");
    serials << tablet->serial();
    tablets.push_back(std::move(tablet));
  }
  const QList<vek::adb::DeviceRecord> devices = vek::adb::get_connected_devices();
  if (devices.size() != count) bench::fail("bench_real_adb: adb does not list every tablet");

  const auto install = [&](vek::jobs::Reporter& r) {
    vek::jobs::install_app({devices, product, store.url("/apk/release.json"), cache, AT_ONCE}, r);
  };
  timed(install);  // the download, so that every timed run installs the cached APK
  const QString apk = QDir(cache).filePath(product.apk_filename);
  if (!QFileInfo::exists(apk)) bench::fail("bench_real_adb: the APK was not downloaded");
  const QStringList dpm = QStringList{QStringLiteral("shell")} +
                          product.dpc_command.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  const auto no_owner = [&] {
    for (const auto& t : tablets) t->set_device_owner(std::nullopt);
  };

  std::vector<double> tool_install, loop_install, tool_owner, loop_owner;
  for (int round = 0; round < rounds; ++round) {
    const bool tool_first = round % 2 == 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == tool_first)
        tool_install.push_back(timed(install));
      else
        loop_install.push_back(
            loop(serials, {QStringLiteral("install"), QStringLiteral("-r"), apk}));
    }
    for (int turn = 0; turn < 2; ++turn) {
      no_owner();
      if ((turn == 0) == tool_first)
        tool_owner.push_back(timed([&](vek::jobs::Reporter& r) {
          vek::jobs::make_device_owners({devices, product, AT_ONCE}, r);
        }));
      else
        loop_owner.push_back(loop(serials, dpm));
      for (const auto& t : tablets)
        if (!t->device_owner())
          bench::fail("bench_real_adb: a tablet was not made the app's device owner");
    }
  }

  const QString each =
      QStringLiteral("%1 tablets on real adb, %2 s each").arg(count).arg(work_ms / 1000.0);
  const double ti = bench::median(tool_install), li = bench::median(loop_install);
  bench::row(qPrintable(QStringLiteral("install, %1").arg(each)),
             QStringLiteral("%1 s at 8").arg(ti, 0, 'f', 2),
             QStringLiteral("%1 s (xargs -P 8 adb install -r)").arg(li, 0, 'f', 2), ti / li,
             "tool's job / shell loop, wall time; want at most 1.15");
  const double to = bench::median(tool_owner), lo = bench::median(loop_owner);
  bench::row(qPrintable(QStringLiteral("device owner, %1").arg(each)),
             QStringLiteral("%1 s at 8").arg(to, 0, 'f', 2),
             QStringLiteral("%1 s (xargs -P 8 adb shell dpm set-device-owner)").arg(lo, 0, 'f', 2),
             to / lo, "tool's job / shell loop, wall time; want at most 1.15");
  return 0;
}
