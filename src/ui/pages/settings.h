#pragma once

#include <QFrame>

#include "jobs/runner.h"
#include "updater.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace vek {

class LogBox;
namespace test {
struct Probe;  // tests read state that no widget shows through it
}

// Maintenance (empty the caches, check for a newer build), the bench's choices, and About.
class SettingsTab : public QFrame {
  Q_OBJECT
 public:
  SettingsTab(QWidget* parent, LogBox* log);

 private:
  friend struct test::Probe;

  void build();
  QFrame* build_bench();
  // Empties the caches off the UI thread; refused while a job uses them.
  void clear_cache();
  void check_update();
  // Shows what a check found and offers the update (UI thread).
  void show_result(const updater::Decision& decision);
  void set_status(const QString& text, const char* tone);
  void open_records();

  LogBox* log_;
  QPushButton* clear_btn_ = nullptr;
  QPushButton* update_btn_ = nullptr;
  QLabel* status_ = nullptr;
  QComboBox* at_once_menu_ = nullptr;
  QPushButton* records_btn_ = nullptr;
  jobs::Job check_job_;
  jobs::Job clear_job_;
};

}  // namespace vek
