#pragma once

#include <QFrame>
#include <QList>
#include <QString>
#include <optional>

#include "adb.h"
#include "device_service.h"
#include "jobs/runner.h"
#include "target_panel.h"

namespace vek {

namespace test {
struct Probe;  // tests read state that no widget shows through it
}

// While one of these lives, device panels and pages built on this thread follow `service`
// instead of reading the device list themselves. The window holds one while it builds its
// pages; a page built without one reads the list once and changes only on Refresh.
class LiveDevicesScope {
 public:
  explicit LiveDevicesScope(device_service::DeviceService* service);
  ~LiveDevicesScope();
  LiveDevicesScope(const LiveDevicesScope&) = delete;
  LiveDevicesScope& operator=(const LiveDevicesScope&) = delete;

  // The service of the innermost scope, or null.
  static device_service::DeviceService* current();

 private:
  device_service::DeviceService* previous_;
};

// The card in which a tablet page lists the tablets and the technician ticks targets: the
// ready ones, then those not ready yet (waiting for "Allow USB debugging", offline, ...)
// without a tick, or what keeps adb from listing any.
class DevicePanel : public TargetPanel {
  Q_OBJECT
 public:
  static inline const QString TITLE = QStringLiteral("Connected Devices");
  static inline const QString EMPTY_TEXT =
      QStringLiteral("No devices found. Plug a tablet in over USB.");
  static inline const QString STARTING_TEXT = QStringLiteral("Starting adb...");

  // multi: a check box per device; otherwise one shared choice (radio buttons). Inside a
  // LiveDevicesScope the panel follows that service; otherwise it reads the list once, here.
  explicit DevicePanel(QWidget* parent, bool multi = true);

  // The Refresh button's action: reads the devices again off the UI thread and, when the list
  // arrives, shows it with every row ticked (in single-choice mode the first row chosen). A
  // press while a read is under way does nothing.
  void refresh();

  // Follows each bench `service` publishes (null: stop following), starting with its latest.
  void follow(device_service::DeviceService* service);

  // Shows a bench: "Starting adb..." before adb's first list, "adb is not running: {reason}"
  // while adb is down (adb::NOT_FOUND_TEXT when there is no adb; what was ticked is kept for
  // when it is back), else its tablets. tick_all:
  // every ready row ticked, as after Refresh; otherwise ticks follow what the technician set.
  void show_bench(const adb::Bench& bench, bool tick_all = false);
  // Shows these ready tablets (and the not-ready ones of the last bench), adb running.
  void show_devices(const QList<adb::DeviceRecord>& ready, bool tick_all);
  // Shows the last bench again under the current exclusion; no adb.
  void relist();
  // A tablet (its adb::device_id) the list must not show (none: show all); applied at the next
  // refresh, relist or update.
  void set_exclude(const std::optional<QString>& id) { exclude_ = id; }

  // The ticked ready devices in list order, as a list of the caller's own; while adb is down,
  // those that were ticked when it went.
  QList<adb::DeviceRecord> get_selected() const;
  // What the panel says while adb is down (the reason a job started meanwhile gives each
  // tablet), else empty.
  QString adb_down() const { return bench_.status_text(); }

 private:
  friend struct test::Probe;

  std::optional<QString> exclude_;
  adb::Bench bench_;  // the last bench received, before the exclusion
  // The ready devices shown, in adb's order.
  QList<adb::DeviceRecord> devices_;
  QList<Row> shown_rows_;  // the rows last drawn, to redraw nothing when nothing changed
  bool listed_ = false;    // a bench has been shown
  jobs::Job read_job_;
  QMetaObject::Connection follow_;
};

}  // namespace vek
