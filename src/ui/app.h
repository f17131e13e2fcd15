#pragma once

#include <QList>
#include <QWidget>

#include "device_service.h"
#include "jobs/runner.h"
#include "updater.h"

class QCloseEvent;
class QPaintEvent;
class QShowEvent;
class QPushButton;
class QSplitter;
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

// The window's sizes: the first start's, the least a screen that can holds it to, and the
// process log's (the console under the page) until the technician drags it.
inline constexpr int DEFAULT_WIDTH = 1060;
inline constexpr int DEFAULT_HEIGHT = 680;
inline constexpr int MIN_WIDTH = 880;
inline constexpr int MIN_HEIGHT = 600;
inline constexpr int DEFAULT_LOG_HEIGHT = 190;
inline constexpr int MIN_LOG_HEIGHT = 100;
inline constexpr int MIN_PAGE_HEIGHT = 160;
inline constexpr int CONSOLE_BOTTOM = 20;  // below the console, to the window's edge

// The device watcher starts with the window's first paint, or this long after the window was
// made if it has not painted by then.
inline constexpr int WATCH_AT_LATEST_MS = 1000;

// The main window: sidebar, stacked pages and the shared process log. The first paint shows
// the sidebar, the log and the App Installer; the other pages are built right after it, one per
// turn of the event loop, or at once when one is asked for first.
class App : public QWidget {
  Q_OBJECT
 public:
  App();

  // The page with that index in NAV order, built now if it was not yet; null out of range.
  // Everything that reaches a page from the window is wired here, right after it is built, so
  // a page built late is the same as one built early.
  QWidget* page(int index);

  // An end asked from outside (a signal, the session's end): what closing the window and
  // answering Yes does, without the question; then the event loop ends. Once only.
  void end_from_outside();

 protected:
  // Asks first while jobs run; then stops them and lets them write their records.
  void closeEvent(QCloseEvent* event) override;
  // The window's first paint starts the quiet update check and building the pages not shown.
  void paintEvent(QPaintEvent* event) override;
  // Tab and Shift+Tab follow reading order over what is shown.
  bool focusNextPrevChild(bool next) override;
  // Once the window's frame is known, the window is fitted to its screen frame and all.
  void showEvent(QShowEvent* event) override;

 private:
  friend struct test::Probe;

  void build_sidebar();
  void build_content();
  // What the window does once it is on screen: the device watcher, the quiet update check, then
  // the other pages.
  void after_first_paint();
  // Builds the first page not built yet and comes back on the next turn until all are.
  void build_rest();
  // Ctrl+1..Ctrl+5, F5, Esc and Ctrl+L; none is taken from a text field that has focus.
  void build_keys();
  // Presses the first shown, enabled button of one of these names on the page shown.
  void press_on_page(const QStringList& names);
  // The size, place and page of the last run when a screen still shows that place; else the
  // default size, centred, on the first page.
  void restore_place();
  void save_place() const;
  // The process log's height (the console's, without its margin below).
  void set_log_height(int height);
  // Until the technician sizes the log, its usual height, less in a window lower than usual.
  void fit_log();
  // Raises the page with that index and re-colours the navigation buttons.
  void switch_tab(int index);
  // Shows the start-up update offer (UI thread); a decision without an offer is ignored.
  void offer_update(const updater::Decision& decision);

  QList<QPushButton*> nav_buttons_;  // named nav_0, nav_1, ... in NAV order
  QList<QWidget*> tabs_;             // in NAV order; null until built
  bool painted_ = false;
  bool shown_ = false;
  bool log_sized_ = false;  // the technician's log height (dragged, or kept from the last run)
  bool checking_ = false;   // the quiet update check was started
  QStackedWidget* tab_container_ = nullptr;
  QSplitter* splitter_ = nullptr;  // between the page and the process log
  LogBox* global_log_ = nullptr;
  // The one watcher of the bench that every device panel and the App Cloner's source follow.
  device_service::DeviceService* live_devices_ = nullptr;
  HandsFree* hands_free_ = nullptr;  // prepares each new tablet while a page's box is ticked
  int current_ = 0;
  bool ending_ = false;  // end_from_outside has begun: a close is accepted without a question
  jobs::Job update_check_;
};

int main(int argc, char** argv);

}  // namespace vek
