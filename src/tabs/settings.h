/*
 * Declares the Settings page, a frame constructed with a parent and a log.
 */
#pragma once

#include <QFrame>

namespace vek {

class LogBox;

class SettingsTab : public QFrame {
  Q_OBJECT
 public:
  SettingsTab(QWidget* parent, LogBox* log);

  LogBox* log;

 private:
  void _build();
};

}  // namespace vek
