#pragma once

#include <QFrame>
#include <QList>
#include <QStringList>

#include "adb.h"
#include "jobs/runner.h"

class QPushButton;

namespace vek {

class DevicePanel;
class LogBox;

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

  DeviceOwnerTab(QWidget* parent, LogBox* log);

 private:
  void build();
  QWidget* build_left();
  QWidget* build_right();
  // The button's action (UI thread).
  void start_activate();

  LogBox* log_;
  DevicePanel* device_panel_ = nullptr;
  QPushButton* activate_btn_ = nullptr;
  QPushButton* stop_btn_ = nullptr;

  jobs::Job job_;
};

}  // namespace vek
