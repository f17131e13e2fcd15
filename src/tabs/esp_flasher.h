/*
 * Declares the ESP Flasher page, built on a plain Qt frame.
 */
#pragma once

#include <QFrame>

namespace vek {

class LogBox;

class EspFlasherTab : public QFrame {
  Q_OBJECT
 public:
  EspFlasherTab(QWidget* parent, LogBox* log);

  LogBox* log;

 private:
  void _build();
};

}  // namespace vek
