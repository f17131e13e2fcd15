// The peer of the start-up benchmark: a bare Qt window of the tool's size, in a program that
// links none of the tool, so that nothing of the tool's own start-up is counted on its side.
#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

namespace {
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
}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  FirstPaint watch;
  QWidget w;
  w.resize(1060, 680);
  w.installEventFilter(&watch);
  w.show();
  return app.exec();
}
