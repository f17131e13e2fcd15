#pragma once

#include <QList>
#include <QWidget>

#include "device_service.h"
#include "jobs/runner.h"
#include "updater.h"

class QPushButton;
class QStackedWidget;

namespace vek {

class LogBox;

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

  void _switch_tab(int index);
  // Shows the start-up update offer (UI thread); a decision without an offer is ignored.
  void _offer_update(const updater::Decision& decision);

  QList<QPushButton*> nav_buttons;
  QList<QWidget*> tabs;
  QStackedWidget* tab_container = nullptr;
  LogBox* global_log = nullptr;
  // The one watcher of the bench that every device panel and the App Cloner's source follow.
  device_service::DeviceService* live_devices = nullptr;
  int current = 0;

 private:
  jobs::Job update_check_;
  void _build_sidebar();
  void _build_content();
};

int main(int argc, char** argv);

}  // namespace vek
