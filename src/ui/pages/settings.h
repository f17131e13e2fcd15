#pragma once

#include <QFrame>
#include <QList>

#include "jobs/runner.h"
#include "result.h"
#include "updater.h"

class QComboBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QShowEvent;
class QTimer;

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

 protected:
  // Reads today's records again, so that the count is the day's as the page is shown.
  void showEvent(QShowEvent* event) override;

 private:
  friend struct test::Probe;

  void build();
  QFrame* build_bench();
  // `label` and a menu of `choices` showing `current`, in row `row` of `grid`; a choice is
  // saved with `save`, and a save that fails is logged.
  QComboBox* at_once_row(QGridLayout* grid, int row, const QString& label,
                         const QList<int>& choices, int current, Status (*save)(int),
                         QWidget* parent);
  // Empties the caches off the UI thread; refused while a job uses them.
  void clear_cache();
  void check_update();
  // Shows what a check found and offers the update (UI thread).
  void show_result(const updater::Decision& decision);
  void set_status(const QString& text, const char* tone, const QString& tip = {});
  void open_records();
  // Reads today's record file off the UI thread and shows its count (a read under way is not
  // doubled: one more follows it).
  void count_today();

  LogBox* log_;
  QPushButton* clear_btn_ = nullptr;
  QPushButton* update_btn_ = nullptr;
  QLabel* status_ = nullptr;
  QComboBox* at_once_menu_ = nullptr;  // tablets at once
  QComboBox* boards_menu_ = nullptr;   // boards at once
  QPushButton* records_btn_ = nullptr;
  QLabel* today_label_ = nullptr;
  QTimer* recount_ = nullptr;  // gathers the rows of a job into one read
  bool count_again_ = false;
  jobs::Job count_job_;
  jobs::Job check_job_;
  jobs::Job clear_job_;
};

}  // namespace vek
