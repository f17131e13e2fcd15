#pragma once

#include <QFrame>
#include <QList>
#include <QString>
#include <functional>

#include "adb.h"
#include "jobs/install.h"
#include "jobs/runner.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace vek {

class DevicePanel;
class LogBox;
class StationBox;
namespace test {
struct Probe;  // tests read state that no widget shows through it
}

// Downloads the current tablet app once and installs it on every ticked tablet in turn.
class InstallerTab : public QFrame {
  Q_OBJECT
 public:
  static inline const QString IDLE_LABEL = QStringLiteral("Waiting to start...");
  static inline const QString HANDS_FREE_TEXT =
      QStringLiteral("Install on each new tablet as it is plugged in");

  InstallerTab(QWidget* parent, LogBox* log);

 signals:
  // Each progress report as it reaches the bar and the label (UI thread).
  void progress_shown(double fraction, const QString& message);

 private:
  friend struct test::Probe;

  void build();
  QWidget* build_left();
  QWidget* build_right();
  // Sets the cache status line from the file on disk (UI thread).
  void refresh_status();
  // The install button's action (UI thread).
  void start_install();
  // Starts the install job on `devices`; `done` runs after its result (UI thread).
  jobs::Job launch(const QList<adb::DeviceRecord>& devices,
                   std::function<void(const jobs::InstallResult&)> done,
                   const std::function<void(jobs::Sinks&)>& more = {});
  // A job of the page ended: the Stop button and the label follow what still runs.
  void work_changed();

  LogBox* log_;
  const QString apk_path_;  // the cached APK in the APK cache
  QLabel* status_label_ = nullptr;
  DevicePanel* device_panel_ = nullptr;
  QPushButton* install_btn_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* progress_label_ = nullptr;
  QPushButton* stop_btn_ = nullptr;
  StationBox* hands_free_ = nullptr;

  jobs::Job job_;
};

}  // namespace vek
