#pragma once

#include <QFrame>
#include <QList>
#include <QStringList>
#include <functional>

#include "adb.h"
#include "jobs/runner.h"

class QLabel;
class QPushButton;

namespace vek {

class DevicePanel;
class LogBox;
class StationBox;

// Makes the tablet app the device owner of the ticked tablets (kiosk mode).
class DeviceOwnerTab : public QFrame {
  Q_OBJECT
 public:
  // What a tablet must meet before dpm can succeed, as the danger box lists it.
  static inline const QStringList REQUIREMENTS{
      QStringLiteral("1. Remove ALL Google accounts from the tablet's settings."),
      QStringLiteral("2. Turn on USB debugging."),
      QStringLiteral("3. The Ombrel app must already be installed."),
  };

  static inline const QString HANDS_FREE_TEXT =
      QStringLiteral("Activate on each new tablet as it is plugged in");

  DeviceOwnerTab(QWidget* parent, LogBox* log);

 private:
  void build();
  QWidget* build_left();
  QWidget* build_right();
  // The button's action (UI thread).
  void start_activate();
  // Starts the job on `devices`; `done(tally)` after its results (UI thread).
  jobs::Job launch(const QList<adb::DeviceRecord>& devices, std::function<void()> done,
                   const std::function<void(jobs::Sinks&)>& more = {});
  // A job of the page began or ended, or the box changed.
  void work_changed();

  LogBox* log_;
  DevicePanel* device_panel_ = nullptr;
  QPushButton* activate_btn_ = nullptr;
  QPushButton* stop_btn_ = nullptr;
  QLabel* progress_label_ = nullptr;  // shown only for the hands-free bench
  StationBox* hands_free_ = nullptr;

  jobs::Job job_;
};

}  // namespace vek
