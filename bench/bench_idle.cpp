// CPU time and memory of the running tool over an idle stretch (its ESP watchdog ticks every
// second), against a bare Qt window of the same size.
#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "bench_common.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QString dir = QCoreApplication::applicationDirPath();
  const int seconds = qEnvironmentVariableIntValue("BENCH_IDLE_SECONDS") > 0
                          ? qEnvironmentVariableIntValue("BENCH_IDLE_SECONDS")
                          : 30;
  QTemporaryDir home;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_DATA_HOME", home.path());
  env.insert("BENCH_STAY_OPEN", "1");
  if (!env.contains("QT_QPA_PLATFORM") && !env.contains("DISPLAY"))
    env.insert("QT_QPA_PLATFORM", "offscreen");

  QProcess tool, bare;
  for (QProcess* p : {&tool, &bare}) p->setProcessEnvironment(env);
  tool.start(QDir(dir).filePath("../vek-provisioning-tool"), {});
  bare.start(QDir(dir).filePath("bench_bare_window"), {});
  if (!tool.waitForStarted() || !bare.waitForStarted()) {
    std::fprintf(stderr, "could not start the programs\n");
    return 1;
  }
  QThread::sleep(3);  // past start-up: only idle time is measured
  const double tool_cpu0 = bench::cpu_seconds(tool.processId());
  const double bare_cpu0 = bench::cpu_seconds(bare.processId());
  QThread::sleep(seconds);
  const double tool_cpu = bench::cpu_seconds(tool.processId()) - tool_cpu0;
  const double bare_cpu = bench::cpu_seconds(bare.processId()) - bare_cpu0;
  const long tool_rss = bench::rss_kib(tool.processId());
  const long bare_rss = bench::rss_kib(bare.processId());
  for (QProcess* p : {&tool, &bare}) {
    p->kill();
    p->waitForFinished();
  }
  const double tool_pct = 100.0 * tool_cpu / seconds, bare_pct = 100.0 * bare_cpu / seconds;
  bench::row("idle CPU over the stretch (% of one core)", QString::number(tool_pct, 'f', 2),
             QString::number(bare_pct, 'f', 2), (tool_cpu + 0.01) / (bare_cpu + 0.01),
             "tool / bare Qt window (both +10 ms to avoid 0/0), lower is better");
  bench::row("resident memory when idle (MiB)", QString::number(tool_rss / 1024.0, 'f', 1),
             QString::number(bare_rss / 1024.0, 'f', 1), double(tool_rss) / bare_rss,
             "tool / bare Qt window, lower is better");
  return 0;
}
