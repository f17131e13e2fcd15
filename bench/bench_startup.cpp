// Start-up to the first painted window, the tool against a bare Qt window of the same size.
// Without arguments it runs both as child processes, interleaved, and prints the ratio.
#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>
#include <cstdlib>

#include "app.h"
#include "bench_common.h"
#include "paths.h"

namespace {

// Ends the process at the first paint of the watched window.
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

int child(const QString& mode, int argc, char** argv) {
  if (mode == QLatin1String("vek")) vek::paths::load();
  QApplication app(argc, argv);
  FirstPaint watch;
  QWidget* w = nullptr;
  if (mode == QLatin1String("vek")) {
    w = new vek::App;
  } else {
    w = new QWidget;
    w->resize(1060, 680);
  }
  w->installEventFilter(&watch);
  w->show();
  const bool idle = qEnvironmentVariableIsSet("BENCH_STAY_OPEN");
  if (idle) w->removeEventFilter(&watch);
  return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return child(QString::fromLatin1(argv[1]), argc, argv);
  QCoreApplication app(argc, argv);
  QTemporaryDir home;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_DATA_HOME", home.path());
  if (!env.contains("QT_QPA_PLATFORM") && !env.contains("DISPLAY"))
    env.insert("QT_QPA_PLATFORM", "offscreen");
  const int runs = qEnvironmentVariableIntValue("BENCH_RUNS") > 0
                       ? qEnvironmentVariableIntValue("BENCH_RUNS")
                       : 15;
  std::vector<double> vek_ms, bare_ms;
  auto once = [&](const char* mode) {
    QProcess p;
    p.setProcessEnvironment(env);
    QElapsedTimer t;
    t.start();
    p.start(QCoreApplication::applicationFilePath(), {mode});
    p.waitForFinished(60000);
    return t.nsecsElapsed() / 1e6;
  };
  once("vek");  // warm the file cache
  once("bare");
  for (int i = 0; i < runs; ++i) {
    vek_ms.push_back(once("vek"));
    bare_ms.push_back(once("bare"));
  }
  const double v = bench::median(vek_ms), b = bench::median(bare_ms);
  bench::row("start-up to first painted window (median ms)", QString::number(v, 'f', 1),
             QString::number(b, 'f', 1), v / b, "tool / bare Qt window, lower is better");
  return 0;
}
