// The flash job over a bench of eight relay boards whose write takes three seconds each (fewer
// and quicker in a quick run), one board at a time against four at a time, as wall time.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>

#include "bench_common.h"
#include "fakes/blob_store.h"
#include "fakes/fake_esptool_state.h"
#include "jobs/flash.h"
#include "quiet_reporter.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir home;
  qputenv("XDG_DATA_HOME", home.path().toUtf8());
  vek::test::BlobStore store;
  QByteArray image("\xE9\x02\x02\x20\x04\x00\x10\x40", 8);
  image.append(QByteArray(64 * 1024, '\x5a'));
  store.set("/firmware/relay/firmware.bin", vek::test::BlobAnswer::file(image, "\"relay\""));
  vek::firmware::FirmwareEntry entry;
  entry.folder = QStringLiteral("relay");
  entry.chip = QStringLiteral("ESP8266");
  entry.files = {{QStringLiteral("firmware.bin"), store.url("/firmware/relay/firmware.bin"),
                  std::nullopt, std::nullopt}};
  vek::test::FakeEsptool fake;
  const int count = bench::size(8, 2);
  const int write_ms = bench::size(3000, 300);
  fake.set({{"chip", "ESP8266"}, {"write_ms", write_ms}});
  QList<vek::jobs::BoardOnPort> boards;
  for (int i = 0; i < count; ++i)
    boards.append({QStringLiteral("/dev/ttyUSB%1").arg(i), QStringLiteral("ESP8266")});

  const auto run = [&](int at_once) {
    bench::QuietReporter quiet;
    QElapsedTimer clock;
    clock.start();
    vek::jobs::flash_boards({entry, boards, false, at_once, nullptr, nullptr}, quiet);
    if (quiet.failed)
      bench::fail(qPrintable(QStringLiteral("bench_boards: %1 board(s) failed at %2 at once")
                                 .arg(quiet.failed)
                                 .arg(at_once)));
    return clock.elapsed() / 1000.0;
  };
  const double one = run(1);  // downloads the build; the write dwarfs it
  const double four = run(4);
  bench::row(qPrintable(QStringLiteral("flash job, %1 boards whose write takes %2 s")
                            .arg(count)
                            .arg(write_ms / 1000.0)),
             QStringLiteral("%1 s at 4").arg(four, 0, 'f', 1),
             QStringLiteral("%1 s at 1").arg(one, 0, 'f', 1), four / one,
             "wall time with four boards at once; want at most 0.35");
  return 0;
}
