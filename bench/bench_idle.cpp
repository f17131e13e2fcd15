// CPU time and memory of the running tool over an idle stretch (its ESP watchdog ticks every
// second), against a bare Qt window of the same size. The tool's device watcher talks to a
// private adb server on a port of its own, started before and ended after, never the machine's.
#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include "bench_common.h"

namespace {

// Runs `adb command` against the server on the environment's port and waits for it.
void adb_server(const QString& adb, const QProcessEnvironment& env, const char* command) {
  if (adb.isEmpty()) return;
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(adb, {QString::fromLatin1(command)});
  p.waitForFinished(30000);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QString dir = QCoreApplication::applicationDirPath();
  const int seconds = qEnvironmentVariableIntValue("BENCH_IDLE_SECONDS") > 0
                          ? qEnvironmentVariableIntValue("BENCH_IDLE_SECONDS")
                          : bench::size(30, 1);
  QTemporaryDir home;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_DATA_HOME", home.path());
  env.insert("HOME", home.path());  // the private server keeps its key here
  env.insert("BENCH_STAY_OPEN", "1");
  if (!env.contains("QT_QPA_PLATFORM") && !env.contains("DISPLAY"))
    env.insert("QT_QPA_PLATFORM", "offscreen");
  {
    QTcpServer probe;
    if (probe.listen(QHostAddress::LocalHost, 0))
      env.insert("ANDROID_ADB_SERVER_PORT", QString::number(probe.serverPort()));
  }
  const QString adb = QStandardPaths::findExecutable(QStringLiteral("adb"));
  adb_server(adb, env, "start-server");  // its start is not the idle tool's

  QProcess tool, bare;
  for (QProcess* p : {&tool, &bare}) p->setProcessEnvironment(env);
  tool.start(QDir(dir).filePath("../vek-provisioning-tool"), {});
  bare.start(QDir(dir).filePath("bench_bare_window"), {});
  if (!tool.waitForStarted() || !bare.waitForStarted()) {
    adb_server(adb, env, "kill-server");
    bench::fail("bench_idle: could not start the programs");
  }
  QThread::sleep(bench::size(3, 1));  // past start-up: only idle time is measured
  const double tool_cpu0 = bench::cpu_seconds(tool.processId());
  const double bare_cpu0 = bench::cpu_seconds(bare.processId());
  QThread::sleep(seconds);
  const double tool_cpu = bench::cpu_seconds(tool.processId()) - tool_cpu0;
  const double bare_cpu = bench::cpu_seconds(bare.processId()) - bare_cpu0;
  const long tool_rss = bench::rss_kib(tool.processId());
  const long bare_rss = bench::rss_kib(bare.processId());
  const bool alive = tool.state() == QProcess::Running && bare.state() == QProcess::Running;
  for (QProcess* p : {&tool, &bare}) {
    p->kill();
    p->waitForFinished();
  }
  adb_server(adb, env, "kill-server");
  if (!alive || tool_rss <= 0 || bare_rss <= 0)
    bench::fail("bench_idle: a program ended before the stretch was over");
  const double tool_pct = 100.0 * tool_cpu / seconds, bare_pct = 100.0 * bare_cpu / seconds;
  bench::row("idle CPU over the stretch (% of one core)", QString::number(tool_pct, 'f', 2),
             QString::number(bare_pct, 'f', 2), (tool_cpu + 0.01) / (bare_cpu + 0.01),
             "tool / bare Qt window (both +10 ms to avoid 0/0), lower is better");
  bench::row("resident memory when idle (MiB)", QString::number(tool_rss / 1024.0, 'f', 1),
             QString::number(bare_rss / 1024.0, 'f', 1), double(tool_rss) / bare_rss,
             "tool / bare Qt window, lower is better");
  return 0;
}
