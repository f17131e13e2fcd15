#pragma once

#include <QFrame>
#include <QList>
#include <QString>

#include "adb.h"
#include "jobs/runner.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace vek {

class DevicePanel;
class LogBox;

// Downloads the current tablet app once and installs it on every ticked tablet in turn.
class InstallerTab : public QFrame {
  Q_OBJECT
 public:
  static inline const QString IDLE_LABEL = QStringLiteral("Waiting to start...");

  InstallerTab(QWidget* parent, LogBox* log);

  LogBox* log;
  const QString apk_path;  // the cached APK in the APK cache
  QLabel* status_label = nullptr;
  DevicePanel* device_panel = nullptr;
  QPushButton* install_btn = nullptr;
  QProgressBar* progress = nullptr;
  QLabel* progress_label = nullptr;
  QPushButton* stop_btn = nullptr;

  // Sets the cache status line from the file on disk (UI thread).
  void _refresh_status();
  // The install button's action (UI thread).
  void _start_install();

 signals:
  // Each progress report as it reaches the bar and the label (UI thread).
  void progress_shown(double fraction, const QString& message);

 private:
  void _build();
  QWidget* _build_left();
  QWidget* _build_right();

  jobs::Job job_;
};

}  // namespace vek
