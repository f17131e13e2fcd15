// The peer of the start-up and idle benchmarks: a bare Qt window of the tool's size, in a
// program that links none of the tool, so that nothing of the tool's own start-up or memory is
// counted on its side. It ends at its first paint unless BENCH_STAY_OPEN is set.
#include <QApplication>
#include <QWidget>

#include "bench_common.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  bench::FirstPaint watch;
  QWidget w;
  w.resize(1060, 680);
  if (!qEnvironmentVariableIsSet("BENCH_STAY_OPEN")) w.installEventFilter(&watch);
  w.show();
  return app.exec();
}
