#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

namespace vek::test {

// The one screen of an offscreen run: its size in logical pixels and its device pixel ratio.
struct ScreenSpec {
  int width = 1920;
  int height = 1080;
  double dpr = 1.0;
};

// The screen this program's windows are shown on: a plain desktop unless the program asks for
// another (UseScreen).
inline ScreenSpec& screen_spec() {
  static ScreenSpec spec;
  return spec;
}

// Declared at namespace scope in a test program, before main: its windows are shown on this
// screen instead.
struct UseScreen {
  UseScreen(int width, int height, double dpr) { screen_spec() = {width, height, dpr}; }
};

// Points an offscreen run (QT_QPA_PLATFORM unset or "offscreen") at a screen of `spec`, described
// in a file written into `folder`; any other platform is left as it is. Before the application.
inline void use_offscreen_screen(const ScreenSpec& spec, const QString& folder) {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  if (!platform.isEmpty() && platform != "offscreen") return;
  const QString path = QDir(folder).filePath(QStringLiteral("offscreen-screen.json"));
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return;
  file.write(QStringLiteral(R"({"screens": [{"name": "bench", "x": 0, "y": 0, "width": %1, )"
                            R"("height": %2, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": %3}]})")
                 .arg(spec.width)
                 .arg(spec.height)
                 .arg(spec.dpr)
                 .toUtf8());
  file.close();
  qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + path).toLocal8Bit());
}

}  // namespace vek::test
