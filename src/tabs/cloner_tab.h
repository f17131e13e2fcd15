/*
 * Declares the App Cloner page, a frame that keeps the log it is given.
 */
#pragma once

#include <QFrame>

namespace vek {

class LogBox;

class ClonerTab : public QFrame {
  Q_OBJECT
 public:
  ClonerTab(QWidget* parent, LogBox* log);

  LogBox* log;

 private:
  void _build();
};

}  // namespace vek
