// Firmware digest speed: sha256_file (1 MiB blocks) against the system's sha256sum on the same
// file, both reading from the page cache after a warm-up.
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "bench_common.h"
#include "digest.h"

// Writes a patterned file into a temporary directory, hashes it once each way and compares the
// digests, then times both hashers in turn and prints their medians as one row. The comparison
// comes before any timing, so a mismatch ends the run without a figure.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Unset, non-numeric, zero or negative values fall back to the default size.
  const qint64 mib = qEnvironmentVariableIntValue("BENCH_DIGEST_MIB") > 0
                         ? qEnvironmentVariableIntValue("BENCH_DIGEST_MIB")
                         : bench::size(64, 4);
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("image.bin"));
  {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return 1;
    QByteArray block(1 << 20, '\0');
    for (qint64 i = 0; i < mib; ++i) {
      // The i * 31 term shifts the pattern from block to block: block 0 starts 0, 7, 14 and block
      // 1 starts 31, 38, 45.
      for (int j = 0; j < block.size(); ++j) block[j] = char((i * 31 + j * 7) & 0xff);
      f.write(block);
    }
  }
  const auto run_peer = [&] {
    QProcess p;
    p.start(QStringLiteral("sha256sum"), {path});
    p.waitForFinished(-1);
    // sha256sum prints 64 hex digits before the file name; if it can't start, this is empty and
    // the comparison below fails.
    return QString::fromLatin1(p.readAllStandardOutput().left(64));
  };
  const QString ours_digest = vek::digest::sha256_file(path).value_or({});  // warm-up
  if (ours_digest.isEmpty() || run_peer() != ours_digest)
    bench::fail("bench_digest: the digests differ");
  std::vector<double> ours, peer;
  for (int i = 0; i < bench::size(5, 1); ++i) {
    QElapsedTimer t;
    t.start();
    (void)vek::digest::sha256_file(path);
    ours.push_back(t.nsecsElapsed() / 1e9);
    t.restart();
    // The peer's time includes starting its process, which weighs more on a small file.
    run_peer();
    peer.push_back(t.nsecsElapsed() / 1e9);
  }
  const double o = bench::median(ours), p = bench::median(peer);
  // The columns show speed but the ratio divides times: 0.1 s against 0.2 s for 64 MiB prints 640,
  // 320 and 0.50.
  bench::row("firmware digest", QStringLiteral("%1 MiB/s").arg(mib / o, 0, 'f', 0),
             QStringLiteral("%1 MiB/s (sha256sum)").arg(mib / p, 0, 'f', 0), o / p,
             "time for the same file; below 1 is faster than sha256sum");
  return 0;
}
