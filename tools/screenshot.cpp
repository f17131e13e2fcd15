// Renders the main window offscreen and saves one picture per page.
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <cstdlib>

#include "adb.h"
#include "app.h"
#include "paths.h"
#include "widgets.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home;  // a clean data folder, so the pictures show a fresh install
  qputenv("XDG_DATA_HOME", home.path().toUtf8());
  vek::paths::load();
  // Pictures of an empty bench: never start the machine's adb server for them.
  vek::adb::set_adb_location(home.filePath(QStringLiteral("no-adb/adb")));
  QApplication app(argc, argv);
  const QString out =
      argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/screenshots");
  QDir().mkpath(out);
  auto* window = new vek::App;
  window->resize(1060, 680);
  window->show();
  const char* names[] = {"installer", "cloner", "device_owner", "esp_flasher", "settings"};
  for (int i = 0; i < 5; ++i) {
    window->findChild<QPushButton*>(QStringLiteral("nav_%1").arg(i))->click();
    for (int k = 0; k < 20; ++k) {
      QCoreApplication::processEvents();
      QThread::msleep(10);
    }
    const QString file = QDir(out).filePath(QStringLiteral("%1.png").arg(names[i]));
    if (!window->grab().save(file)) {
      std::fprintf(stderr, "could not write %s\n", qPrintable(file));
      std::_Exit(1);
    }
    std::printf("%s\n", qPrintable(file));
  }
  std::fflush(stdout);
  home.remove();
  std::_Exit(0);
}
