#pragma once

#include <QFrame>

#include "jobs/runner.h"
#include "updater.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace vek {

class LogBox;

// Maintenance (empty the caches, check for a newer build), the bench's choices, and About.
class SettingsTab : public QFrame {
  Q_OBJECT
 public:
  SettingsTab(QWidget* parent, LogBox* log);

  LogBox* log;
  QPushButton* clear_btn = nullptr;
  QPushButton* update_btn = nullptr;
  QLabel* status = nullptr;
  QComboBox* at_once_menu = nullptr;
  QPushButton* records_btn = nullptr;

  void _clear_cache();
  void _check_update();
  void _show_result(const updater::Decision& decision);

 private:
  jobs::Job check_job_;
  void _build();
  QFrame* _build_bench();
  void _open_records();
  void _set_status(const QString& text, const char* tone);
};

}  // namespace vek
