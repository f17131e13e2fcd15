// Download throughput and peak memory of download_file against curl, both fetching the same
// file from the same loopback server in the same run.
//
//   bench_download [size_mb ...]          the comparison (default sizes: 20 and 200; 1 and 2,
//                                         once each, in a quick run)
//   bench_download fetch URL DIR NAME     one download_file call (run as a child)
//
// Each client runs as its own child process under /usr/bin/time -v, so its peak resident
// memory is its own. Throughput is the transfer time each client reports for itself: curl's
// time_total, and the time of the download_file call (its HEAD request included), after one
// untimed HEAD that sets up Qt's network layer in the child.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstdio>
#include <vector>

#include "bench_common.h"
#include "downloads.h"
#include "fakes/blob_store.h"
#include "http.h"

namespace {

int fetch(const QStringList& args) {
  // A progress callback as the pages use it, minus the widgets.
  QString last;
  // Qt's one-time network set-up (plugins, first manager) stays out of the figure, as curl's
  // own start-up stays out of its time_total.
  const auto warm_up = vek::http::head(args.value(0), 30);
  Q_UNUSED(warm_up);
  QElapsedTimer timer;
  timer.start();
  const auto path =
      vek::downloads::download_file(args.value(0), args.value(1), args.value(2),
                                    [&last](double, const QString& message) { last = message; });
  const double seconds = timer.nsecsElapsed() / 1e9;
  if (!path) return 1;
  std::printf("%.6f\n", seconds);
  return 0;
}

struct Run {
  double seconds = -1;
  long peak_kib = -1;
  double cpu_s = -1;  // user + system
  qint64 bytes = -1;
};

// Runs `program args` under /usr/bin/time -v; the child prints its transfer time on stdout.
Run timed(const QString& program, const QStringList& args, const QString& output) {
  QProcess p;
  p.start(QStringLiteral("/usr/bin/time"), QStringList{QStringLiteral("-v"), program} + args);
  p.waitForFinished(-1);
  Run run;
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    std::fprintf(stderr, "%s failed: %s\n", qPrintable(program),
                 p.readAllStandardError().constData());
    return run;
  }
  run.seconds = QString::fromLatin1(p.readAllStandardOutput()).trimmed().toDouble();
  const QString report = QString::fromLatin1(p.readAllStandardError());
  const auto m =
      QRegularExpression(QStringLiteral("Maximum resident set size \\(kbytes\\): (\\d+)"))
          .match(report);
  if (m.hasMatch()) run.peak_kib = m.captured(1).toLong();
  const auto user =
      QRegularExpression(QStringLiteral("User time \\(seconds\\): ([0-9.]+)")).match(report);
  const auto sys =
      QRegularExpression(QStringLiteral("System time \\(seconds\\): ([0-9.]+)")).match(report);
  run.cpu_s = user.captured(1).toDouble() + sys.captured(1).toDouble();
  run.bytes = QFileInfo(output).size();
  QFile::remove(output);
  return run;
}

QString mb_s(double bytes, double seconds) {
  return QStringLiteral("%1 MB/s").arg(bytes / 1e6 / seconds, 0, 'f', 0);
}

QString mib(long kib) {
  return QStringLiteral("%1 MiB").arg(kib / 1024.0, 0, 'f', 1);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList args = app.arguments().mid(1);
  if (args.value(0) == QLatin1String("fetch")) return fetch(args.mid(1));

  std::vector<qint64> sizes_mb;
  for (const QString& a : args) sizes_mb.push_back(a.toLongLong());
  if (sizes_mb.empty())
    sizes_mb = bench::quick() ? std::vector<qint64>{1, 2} : std::vector<qint64>{20, 200};
  const int rounds = bench::size(5, 1);

  vek::test::BlobStore store;
  QTemporaryDir dir(QDir::current().filePath(QStringLiteral("bench-download-XXXXXX")));
  const QString self = QCoreApplication::applicationFilePath();
  const QString curl = QStringLiteral("/usr/bin/curl");

  struct Result {
    qint64 mb;
    double ours_s, curl_s;
    double ours_cpu, curl_cpu;
    long ours_kib, curl_kib;
  };
  std::vector<Result> results;
  for (const qint64 mb : sizes_mb) {
    const qint64 bytes = mb * 1000 * 1000;
    const QString path = QStringLiteral("/blob-%1.bin").arg(mb);
    store.set(path, vek::test::BlobAnswer::generated(bytes));  // no ETag: always downloaded
    const QString url = store.url(path);
    std::vector<double> ours_s, curl_s, ours_cpu, curl_cpu;
    long ours_kib = 0, curl_kib = 0;
    for (int round = 0; round < rounds; ++round) {
      // Alternate who goes first, so that neither always meets a warm or a cold page cache.
      for (int turn = 0; turn < 2; ++turn) {
        const bool ours_now = (round + turn) % 2 == 0;
        Run r;
        if (ours_now) {
          const QString out = dir.filePath(QStringLiteral("ours.bin"));
          r = timed(self, {QStringLiteral("fetch"), url, dir.path(), QStringLiteral("ours.bin")},
                    out);
        } else {
          const QString out = dir.filePath(QStringLiteral("curl.bin"));
          r = timed(curl,
                    {QStringLiteral("-sS"), QStringLiteral("-o"), out, QStringLiteral("-w"),
                     QStringLiteral("%{time_total}"), url},
                    out);
        }
        if (r.seconds <= 0 || r.bytes != bytes) {
          std::fprintf(stderr, "bench_download: a %s run failed (%lld of %lld bytes)\n",
                       ours_now ? "download_file" : "curl", (long long)r.bytes, (long long)bytes);
          return 1;
        }
        (ours_now ? ours_s : curl_s).push_back(r.seconds);
        (ours_now ? ours_cpu : curl_cpu).push_back(r.cpu_s);
        long& peak = ours_now ? ours_kib : curl_kib;
        peak = std::max(peak, r.peak_kib);
      }
    }
    results.push_back({mb, bench::median(ours_s), bench::median(curl_s), bench::median(ours_cpu),
                       bench::median(curl_cpu), ours_kib, curl_kib});
  }

  for (const Result& r : results) {
    const double bytes = r.mb * 1e6;
    bench::row(
        qPrintable(QStringLiteral("download %1 MB, throughput").arg(r.mb)), mb_s(bytes, r.ours_s),
        mb_s(bytes, r.curl_s), r.curl_s / r.ours_s,
        qPrintable(QStringLiteral("download_file / curl, median of %1; want >= 0.9").arg(rounds)));
  }
  for (const Result& r : results) {
    bench::row(qPrintable(QStringLiteral("download %1 MB, CPU time").arg(r.mb)),
               QStringLiteral("%1 s").arg(r.ours_cpu, 0, 'f', 2),
               QStringLiteral("%1 s").arg(r.curl_cpu, 0, 'f', 2), r.ours_cpu / r.curl_cpu,
               "user + system time of the client process, download_file / curl");
  }
  for (const Result& r : results) {
    bench::row(qPrintable(QStringLiteral("download %1 MB, peak memory").arg(r.mb)), mib(r.ours_kib),
               mib(r.curl_kib), double(r.ours_kib) / double(r.curl_kib),
               "peak RSS of the client process, download_file / curl");
  }
  if (results.size() >= 2) {
    const Result& small = results.front();
    const Result& big = results.back();
    bench::row(
        qPrintable(QStringLiteral("download memory, %1 MB vs %2 MB").arg(big.mb).arg(small.mb)),
        mib(big.ours_kib - small.ours_kib), mib(big.curl_kib - small.curl_kib),
        double(big.ours_kib) / double(small.ours_kib),
        "growth of download_file's peak with a larger file (1.00 = flat)");
  }
  return 0;
}
