#pragma once

// Page state that no widget shows, and the few steps a test cannot reach through the window in
// good time (a timer's tick, a result arriving mid-download). Widgets are found by name with
// child() instead.

#include <QList>
#include <QString>
#include <QWidget>
#include <optional>

#include "app.h"
#include "core_helpers.h"
#include "device_panel.h"
#include "pages/cloner_tab.h"
#include "pages/esp_boards.h"
#include "pages/esp_flasher.h"
#include "pages/installer_tab.h"
#include "pages/settings.h"

namespace vek::test {

struct Probe {
  // The window.
  // Every page, in NAV order, built now where it was not yet.
  static QList<QWidget*> tabs(App& app) {
    QList<QWidget*> out;
    for (int i = 0; i < app.tabs_.size(); ++i) out << app.page(i);
    return out;
  }
  // Whether the quiet update check was started (after the first paint).
  static bool checking(const App& app) { return app.checking_; }
  // The pages built so far, null where one is not yet.
  static const QList<QWidget*>& built(const App& app) { return app.tabs_; }
  static int current(const App& app) { return app.current_; }

  // A device panel.
  static const QList<adb::DeviceRecord>& devices(const DevicePanel& panel) {
    return panel.devices_;
  }
  // The tooltip of a row's state (a failure's or a skip's reason).
  static QString state_tip(const TargetPanel& panel, const QString& id) {
    return panel.states_.value(id).tooltip;
  }
  // As if the targets that left had left `ms` earlier.
  static void age_departures(TargetPanel& panel, qint64 ms) {
    for (qint64& since : panel.gone_) since -= ms;
  }
  // How many targets' states the panel keeps, shown or not.
  static qsizetype states_kept(const TargetPanel& panel) { return panel.states_.size(); }
  // Whether a Refresh read is under way.
  static bool reading(const DevicePanel& panel) { return panel.read_job_.running(); }

  // The App Installer.
  static const QString& apk_path(const InstallerTab& page) { return page.apk_path_; }

  // The App Cloner.
  static bool busy(const ClonerTab& page) { return page.busy_; }
  static const std::optional<adb::DeviceRecord>& source(const ClonerTab& page) {
    return page.source_;
  }
  static const QList<cloner::CloneApp>& apps(const ClonerTab& page) { return page.apps_; }
  static const QHash<QString, bool>& ticks(const ClonerTab& page) { return page.app_ticks_; }
  static QList<cloner::CloneApp> selected_apps(const ClonerTab& page) {
    return page.selected_apps();
  }

  // The ESP Flasher.
  static bool busy(const EspFlasherTab& page) { return page.busy_; }
  static const std::optional<QString>& port(const EspFlasherTab& page) { return page.port_; }
  static const std::optional<QString>& chip(const EspFlasherTab& page) { return page.chip_; }
  // One tick of the unplug watchdog, without waiting for its timer; its read of the ports (off
  // the UI thread) has landed when this returns.
  static void watchdog(EspFlasherTab& page) {
    page.watchdog();
    ports_read(page);
  }
  static void watchdog_tick(EspFlasherTab& page) { page.watchdog(); }
  // Waits until the port menu's read of the ports and the watchdog's have landed.
  static bool ports_read(EspFlasherTab& page) {
    return wait_until([&] { return !page.scan_job_.running() && !page.watch_job_.running(); },
                      5000);
  }
  static void reset_chip(EspFlasherTab& page) { page.reset_chip(); }
  // The part for several boards at once, once it was made; its read of the ports, now.
  static EspBoards* boards(const EspFlasherTab& page) { return page.boards_; }
  static void poll_ports(EspFlasherTab& page) { page.boards_->poll(); }
  // The Bench card's choice taken as when the page is shown again.
  static void apply_mode(EspFlasherTab& page) { page.apply_mode(); }

  // Settings: a check's result as it arrives from the worker.
  static void show_result(SettingsTab& page, const updater::Decision& decision) {
    page.show_result(decision);
  }
};

}  // namespace vek::test
