// Log appends per second from a worker thread into a shown log, against the plain approach of
// posting one appendHtml per line; also the longest stall of the UI thread while lines arrive.
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTimer>
#include <atomic>
#include <thread>

#include "bench_common.h"
#include "jobs/runner.h"
#include "log_box.h"

namespace {

struct Result {
  double seconds;
  double max_stall_ms;
};

// Runs `produce` on a worker and processes events until `done` holds, timing both the whole
// run and the worst lateness of a 5 ms UI timer.
template <class Produce, class Done>
Result measure(Produce produce, Done done) {
  QElapsedTimer clock;
  clock.start();
  double max_stall = 0;
  qint64 last = clock.nsecsElapsed();
  QTimer tick;
  tick.setInterval(5);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    max_stall = std::max(max_stall, (now - last) / 1e6 - 5);
    last = now;
  });
  tick.start();
  std::thread worker(produce);
  while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  worker.join();
  return {clock.nsecsElapsed() / 1e9, max_stall};
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int n = qEnvironmentVariableIntValue("BENCH_LOG_LINES") > 0
                    ? qEnvironmentVariableIntValue("BENCH_LOG_LINES")
                    : bench::size(20000, 2000);

  vek::LogBox box;
  box.resize(900, 190);
  box.show();
  QObject page;
  // A job's lines reach the log through the job runner, as in the tool.
  const Result ours = measure(
      [&] {
        vek::jobs::start(
            &page, box.job_sinks(),
            [n](vek::jobs::Reporter& r) {
              for (int i = 0; i < n; ++i)
                r.log(QStringLiteral("    [%1%] /data/app/com.example/base.apk").arg(i % 100),
                      "dim");
            },
            [] {});
      },
      [&] { return box.appended() == n; });

  QPlainTextEdit plain;
  plain.setReadOnly(true);
  plain.resize(900, 190);
  plain.show();
  std::atomic<int> shown{0};
  const Result peer = measure(
      [&] {
        for (int i = 0; i < n; ++i) {
          const QString line =
              QStringLiteral("    [%1%] /data/app/com.example/base.apk").arg(i % 100);
          QMetaObject::invokeMethod(
              &plain,
              [&plain, &shown, line] {
                plain.appendHtml(QStringLiteral("<span style='color:#707a8a'>[00:00:00] </span>"
                                                "<span style='color:#707a8a'>%1</span>")
                                     .arg(line.toHtmlEscaped()));
                ++shown;
              },
              Qt::QueuedConnection);
        }
      },
      [&] { return shown.load() == n; });

  const double our_rate = n / ours.seconds, peer_rate = n / peer.seconds;
  bench::row("log lines per second from a worker", QString::number(our_rate, 'f', 0),
             QString::number(peer_rate, 'f', 0), our_rate / peer_rate,
             "LogBox / one appendHtml per line, higher is better");
  bench::row("longest UI stall while logging (ms)", QString::number(ours.max_stall_ms, 'f', 1),
             QString::number(peer.max_stall_ms, 'f', 1),
             ours.max_stall_ms / std::max(peer.max_stall_ms, 0.001),
             "LogBox / one appendHtml per line, lower is better");
  std::fflush(stdout);
  std::_Exit(0);
}
