#pragma once

// Small helpers shared by the benchmark programs.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QObject>
#include <QString>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace bench {

// bench/run --quick (as CI runs it) sets BENCH_QUICK=1: the fewest runs and the smallest sizes,
// enough to show that a benchmark runs to its end; its figures mean nothing.
inline bool quick() {
  return qEnvironmentVariableIntValue("BENCH_QUICK") == 1;
}
// `full` in a real run, `small` in a quick one.
template <class T>
T size(T full, T small) {
  return quick() ? small : full;
}

// What a benchmark that started servers or children must end before it fails.
inline std::function<void()>& on_fail() {
  static std::function<void()> cleanup;
  return cleanup;
}

// A run that did not do what it measures (a job failed, a tablet never got done): said on
// standard error, and the benchmark ends with a failure rather than print a figure.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  if (on_fail()) on_fail()();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

// Processes events until `done`, at most `timeout_ms`; whether it came.
inline bool spin_until(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
  return true;
}

// Ends the process at the first paint of the watched window (start-up benchmarks).
class FirstPaint : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) {
      std::fflush(stdout);
      std::_Exit(0);
    }
    return false;
  }
};

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One line of the results table: name, our figure, the peer's, and ours divided by the peer's.
inline void row(const char* name, const QString& ours, const QString& peer, double ratio,
                const char* meaning) {
  std::printf("| %s | %s | %s | %.2f | %s |\n", name, qPrintable(ours), qPrintable(peer), ratio,
              meaning);
  std::fflush(stdout);
}

// Resident memory of a process in KiB, from /proc.
inline long rss_kib(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/status").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
  return -1;
}

// CPU time (user + system) of a process in seconds, from /proc.
inline double cpu_seconds(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  const QByteArray stat = f.readAll();
  const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
  // Fields after the command name start at "state" (field 3); utime and stime are 14 and 15.
  const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble();
  return ticks / 100.0;
}

}  // namespace bench
