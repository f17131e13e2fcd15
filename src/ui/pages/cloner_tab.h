#pragma once

#include <QFrame>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "adb.h"
#include "cloner.h"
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

// Copies user apps from a master tablet into the app library on this PC, and installs apps
// from either on the ticked target tablets.
//
// Members are public so that tests can drive the page as a technician would; the ones with a
// leading underscore are the page's own machinery.
class ClonerTab : public QFrame {
  Q_OBJECT
 public:
  ClonerTab(QWidget* parent, LogBox* log);

  LogBox* log;

  // Page state (UI thread only).
  std::optional<adb::DeviceRecord> source;  // absent: the app library on this PC
  QList<cloner::CloneApp> apps;
  QHash<QString, bool> _app_vars;  // tick state by package
  QList<adb::DeviceRecord> _source_devices;
  bool _fetched = false;
  bool _fetch_failed = false;
  bool _busy = false;
  // Bumped at every source change, so that a fetch started for an earlier source is dropped.
  quint64 _source_epoch = 0;

  // Widgets.
  QComboBox* source_menu = nullptr;
  QPushButton* source_refresh_btn = nullptr;
  QPushButton* fetch_btn = nullptr;
  QLineEdit* search_box = nullptr;
  QListView* app_scroll = nullptr;  // the visible apps, one row each, from app_model
  AppListModel* app_model = nullptr;
  QLabel* app_message = nullptr;  // shown instead of the rows when there are none
  QLabel* app_count_label = nullptr;
  DevicePanel* target_panel = nullptr;
  QPushButton* clone_btn = nullptr;
  QProgressBar* progress = nullptr;
  QLabel* progress_label = nullptr;
  QPushButton* stop_btn = nullptr;

  // Source choice and app list. The refresh reads the devices off the UI thread; a press while
  // a read is under way does nothing.
  void _refresh_sources();
  void _on_source_changed(const QString& label);
  std::optional<adb::DeviceRecord> _resolve_source(const QString& label) const;
  void _render_apps();
  QList<cloner::CloneApp> _selected_apps() const;

  // Fetch.
  void _start_fetch();
  void _finish_fetch(const QList<cloner::CloneApp>& apps, bool failed = false);

  // Clone job. The worker side works only from its arguments.
  void _start_clone();
  void _on_pull_line(const QString& line, const QString& app_name);

 private:
  void _build();
  void _build_source(QVBoxLayout* column);
  void _build_apps(QVBoxLayout* column);
  void _build_targets(QVBoxLayout* column);
  void _end_fetch_ui();
  // Fills the source menu from `found` by the refresh's rules; tick_all as in DevicePanel.
  void _apply_sources(const QList<adb::DeviceRecord>& found, bool tick_all);
  void _show_progress(double fraction, const QString& message);

  jobs::Job sources_job_;
  jobs::Job fetch_job_;
  jobs::Job clone_job_;

  QStackedWidget* _app_area = nullptr;  // the rows or the message
};

}  // namespace vek
