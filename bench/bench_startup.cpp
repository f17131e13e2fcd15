// Start-up to the first painted window, the tool against a bare Qt window of the same size.
// Without arguments it runs both as child processes, interleaved, and prints the ratio: once
// with an adb server already running and once with none, so that the window has to come up
// while adb starts one. The server is a private one on a port of its own, never the machine's.
#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <cstdlib>
#include <functional>
#include <vector>

#include "app.h"
#include "bench_common.h"
#include "paths.h"

namespace {

// The tool's side: its window, ended at its first paint unless BENCH_STAY_OPEN is set.
int child(int argc, char** argv) {
  if (!vek::paths::load()) return 1;
  QApplication app(argc, argv);
  bench::FirstPaint watch;
  auto* w = new vek::App;
  if (!qEnvironmentVariableIsSet("BENCH_STAY_OPEN")) w->installEventFilter(&watch);
  w->show();
  return app.exec();
}

// Runs `adb -P port command` and waits for it.
bool adb_server(const QString& adb, quint16 port, const char* command) {
  QProcess p;
  p.start(adb, {QStringLiteral("-P"), QString::number(port), QString::fromLatin1(command)});
  return p.waitForFinished(30000) && p.exitCode() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return child(argc, argv);
  QCoreApplication app(argc, argv);
  QTemporaryDir home;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_DATA_HOME", home.path());
  if (!env.contains("QT_QPA_PLATFORM") && !env.contains("DISPLAY"))
    env.insert("QT_QPA_PLATFORM", "offscreen");
  const QString adb = QStandardPaths::findExecutable(QStringLiteral("adb"));
  quint16 port = 0;
  {
    QTcpServer probe;
    if (probe.listen(QHostAddress::LocalHost, 0)) port = probe.serverPort();
  }
  env.insert("ANDROID_ADB_SERVER_PORT", QString::number(port));
  const int runs = qEnvironmentVariableIntValue("BENCH_RUNS") > 0
                       ? qEnvironmentVariableIntValue("BENCH_RUNS")
                       : bench::size(15, 1);
  auto once = [&](const char* mode) {
    QProcess p;
    p.setProcessEnvironment(env);
    QElapsedTimer t;
    t.start();
    // The peer is a program of its own, which pays none of the tool's start-up.
    if (QLatin1String(mode) == QLatin1String("bare"))
      p.start(QCoreApplication::applicationDirPath() + QStringLiteral("/bench_bare_window"), {});
    else
      p.start(QCoreApplication::applicationFilePath(), {mode});
    const bool ended = p.waitForFinished(60000);
    const double ms = t.nsecsElapsed() / 1e6;
    if (!ended || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
      bench::fail(qPrintable(
          QStringLiteral("bench_startup: the %1 window never painted: %2")
              .arg(QLatin1String(mode), QString::fromLocal8Bit(p.readAllStandardError()))));
    return ms;
  };
  // `prepare` runs before each start, the peer's too, so that both meet the machine alike (a
  // pause leaves caches and clocks colder); it is not timed.
  auto measure = [&](const char* name, const std::function<void()>& prepare) {
    std::vector<double> vek_ms, bare_ms;
    prepare();
    once("vek");  // warm the file cache
    prepare();
    once("bare");
    for (int i = 0; i < runs; ++i) {
      prepare();
      vek_ms.push_back(once("vek"));
      prepare();
      bare_ms.push_back(once("bare"));
    }
    const double v = bench::median(vek_ms), b = bench::median(bare_ms);
    bench::row(name, QString::number(v, 'f', 1), QString::number(b, 'f', 1), v / b,
               "tool / bare Qt window, lower is better; want <= 2");
  };

  if (adb.isEmpty() || port == 0) {
    measure("start-up to first painted window, no adb (median ms)", [] {});
    return 0;
  }
  measure("start-up to first painted window, adb server running (median ms)",
          [&] { adb_server(adb, port, "start-server"); });
  measure("start-up to first painted window, adb server stopped (median ms)", [&] {
    adb_server(adb, port, "kill-server");
    QThread::msleep(300);  // the old server's shutdown is not the tool's start-up
  });
  adb_server(adb, port, "kill-server");
  return 0;
}
