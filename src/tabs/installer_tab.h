/*
 * Declares the App Installer page, which holds a pointer to its log.
 */
#pragma once

#include <QFrame>

namespace vek {

class LogBox;

class InstallerTab : public QFrame {
  Q_OBJECT
 public:
  InstallerTab(QWidget* parent, LogBox* log);

  LogBox* log;

 private:
  void _build();
};

}  // namespace vek
