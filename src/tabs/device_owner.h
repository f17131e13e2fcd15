/*
 * Declares the Device Owner page, which its constructor fills at once.
 */
#pragma once

#include <QFrame>

namespace vek {

class LogBox;

class DeviceOwnerTab : public QFrame {
  Q_OBJECT
 public:
  DeviceOwnerTab(QWidget* parent, LogBox* log);

  LogBox* log;

 private:
  void _build();
};

}  // namespace vek
