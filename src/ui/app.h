#pragma once

#include <QList>
#include <QWidget>

#include "device_service.h"
#include "jobs/runner.h"
#include "updater.h"

class QCloseEvent;
class QPushButton;
class QStackedWidget;

namespace vek {

class HandsFree;
class LogBox;
namespace test {
struct Probe;  // tests read state that no widget shows through it
}

// One row of the sidebar: icon, label and the page it raises.
struct NavRow {
  const char* icon;
  const char* label;
  QWidget* (*make)(QWidget* container, LogBox* log);
};

extern const QList<NavRow> NAV;

// The main window: sidebar, stacked pages and the shared process log.
class App : public QWidget {
  Q_OBJECT
 public:
  App();

 protected:
  // Asks first while jobs run; then stops them and lets them write their records.
  void closeEvent(QCloseEvent* event) override;

 private:
  friend struct test::Probe;

  void build_sidebar();
  void build_content();
  // Raises the page with that index and re-colours the navigation buttons.
  void switch_tab(int index);
  // Shows the start-up update offer (UI thread); a decision without an offer is ignored.
  void offer_update(const updater::Decision& decision);

  QList<QPushButton*> nav_buttons_;  // named nav_0, nav_1, ... in NAV order
  QList<QWidget*> tabs_;
  QStackedWidget* tab_container_ = nullptr;
  LogBox* global_log_ = nullptr;
  // The one watcher of the bench that every device panel and the App Cloner's source follow.
  device_service::DeviceService* live_devices_ = nullptr;
  HandsFree* hands_free_ = nullptr;  // prepares each new tablet while a page's box is ticked
  int current_ = 0;
  jobs::Job update_check_;
};

int main(int argc, char** argv);

}  // namespace vek
