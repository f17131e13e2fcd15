#pragma once

#include <QFrame>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "adb.h"
#include "cloner.h"
#include "jobs/clone.h"
#include "jobs/runner.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace vek {

class AppListModel;
class DevicePanel;
class LogBox;
class StationBox;
namespace test {
struct Probe;  // tests read state that no widget shows through it
}

inline const QString LOCAL_CACHE_LABEL = QStringLiteral("Local Cache (Saved Apps)");
inline const QString FETCH_LABEL = QStringLiteral("  Fetch Apps from Source");
inline const QString FETCHING_LABEL = QStringLiteral("  Fetching apps, please wait...");
inline const QString IDLE_LABEL = QStringLiteral("Ready to clone.");
inline const QString EMPTY_LOCAL = QStringLiteral("No cached apps found on this PC.");
inline const QString EMPTY_DEVICE = QStringLiteral("No third-party apps found on that device.");
inline const QString FETCH_FAILED =
    QStringLiteral("Could not read apps from that device. See the process log.");
inline const QString NOT_FETCHED = QStringLiteral("Choose a source above, then fetch its apps.");
inline const QString NO_MATCH = QStringLiteral("No app matches that search.");
inline const QString CLONE_LABEL = QStringLiteral("  Install Selected Apps Now");
inline const QString CLONE_HANDS_FREE_TEXT =
    QStringLiteral("Clone the ticked apps to each new tablet as it is plugged in");
inline const QString DISCONNECTED_SUFFIX = QStringLiteral(" (disconnected)");
// How many target rows the page keeps in view at the window's smallest size.
inline constexpr int TARGET_ROWS_IN_VIEW = 3;

// Copies user apps from a master tablet into the app library on this PC, and installs apps
// from either on the ticked target tablets.
class ClonerTab : public QFrame {
  Q_OBJECT
 public:
  ClonerTab(QWidget* parent, LogBox* log);

 private:
  friend struct test::Probe;

  void build();
  void build_source(QVBoxLayout* column);
  void build_apps(QVBoxLayout* column);
  void build_targets(QVBoxLayout* column);

  // Source choice and app list. The refresh reads the devices off the UI thread; a press while
  // a read is under way does nothing.
  void refresh_sources();
  // Fills the source menu from `found` by the refresh's rules; tick_all as in DevicePanel.
  // Fills the source menu and the target panel from a bench. The chosen master stays chosen
  // while it is away (its entry says so), with its list and ticks.
  void apply_bench(const adb::Bench& bench, bool tick_all);
  // The technician chose another source in the menu.
  void on_source_changed(const QString& label);
  std::optional<adb::DeviceRecord> resolve_source(const QString& label) const;
  // The menu entry of the chosen source.
  QString source_label() const;
  void render_apps();
  QList<cloner::CloneApp> selected_apps() const;

  // Fetch.
  void start_fetch();
  void finish_fetch(const QList<cloner::CloneApp>& apps, bool failed = false);
  void end_fetch_ui();

  // Clone job. The worker side works only from its arguments.
  void start_clone();
  void show_progress(double fraction, const QString& message);
  // Starts the clone job of `apps` on `targets`; `done` runs after its results (UI thread).
  jobs::Job launch(const QList<cloner::CloneApp>& apps, const QList<adb::DeviceRecord>& targets,
                   std::function<void(const jobs::CloneResult&)> done,
                   const std::function<void(jobs::Sinks&)>& more = {});
  // A job of the page ended, or the box changed: Stop and the label follow what still runs.
  void work_changed();
  // The hands-free bench's part of the page, under the target panel.
  void build_hands_free(QVBoxLayout* column);

  LogBox* log_;

  // Page state (UI thread only).
  std::optional<adb::DeviceRecord> source_;  // absent: the app library on this PC
  QList<cloner::CloneApp> apps_;
  QHash<QString, bool> app_ticks_;  // tick state by package
  QList<adb::DeviceRecord> source_devices_;
  bool source_present_ = true;  // the chosen master is listed
  bool fetched_ = false;
  bool fetch_failed_ = false;
  bool busy_ = false;
  // Bumped at every source change, so that a fetch started for an earlier source is dropped.
  quint64 source_epoch_ = 0;

  // Widgets.
  QComboBox* source_menu_ = nullptr;
  QPushButton* source_refresh_btn_ = nullptr;
  QPushButton* fetch_btn_ = nullptr;
  QLineEdit* search_box_ = nullptr;
  QListView* app_scroll_ = nullptr;  // the visible apps, one row each, from app_model_
  AppListModel* app_model_ = nullptr;
  QStackedWidget* app_area_ = nullptr;  // the rows or the message
  QLabel* app_message_ = nullptr;       // shown instead of the rows when there are none
  QLabel* app_count_label_ = nullptr;
  DevicePanel* target_panel_ = nullptr;
  QPushButton* clone_btn_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* progress_label_ = nullptr;
  QPushButton* stop_btn_ = nullptr;
  StationBox* hands_free_ = nullptr;

  jobs::Job sources_job_;
  jobs::Job fetch_job_;
  jobs::Job clone_job_;
};

}  // namespace vek
