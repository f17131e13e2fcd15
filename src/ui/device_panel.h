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

// The card in which a tablet page lists the tablets and the technician ticks targets.
class DevicePanel : public TargetPanel {
  Q_OBJECT
 public:
  static inline const QString TITLE = QStringLiteral("Connected Devices");
  static inline const QString EMPTY_TEXT =
      QStringLiteral("No devices found. Plug a tablet in over USB.");

  // multi: a check box per device; otherwise one shared choice (radio buttons). Inside a
  // LiveDevicesScope the panel follows that service; otherwise it reads the list once, here.
  explicit DevicePanel(QWidget* parent, bool multi = true);

  // The Refresh button's action: reads the devices again off the UI thread and, when the list
  // arrives, shows it with every row ticked (in single-choice mode the first row chosen). A
  // press while a read is under way does nothing.
  void refresh();

  // Follows each list `service` publishes (null: stop following), starting with its latest.
  void follow(device_service::DeviceService* service);

  // Shows `all` less the excluded serial. tick_all: every row ticked, as after Refresh;
  // otherwise ticks follow what the technician set.
  void show_devices(const QList<adb::DeviceRecord>& all, bool tick_all);
  // Shows the last list again under the current excluded serial; no adb.
  void relist();
  // A serial the list must not show (none: show all); applied at the next refresh, relist or
  // update.
  void set_exclude_serial(const std::optional<QString>& serial) { exclude_serial_ = serial; }

  // The ticked devices in list order, as a list of the caller's own.
  QList<adb::DeviceRecord> get_selected() const;

 private:
  friend struct test::Probe;

  std::optional<QString> exclude_serial_;
  // The ready devices shown, in adb's order.
  QList<adb::DeviceRecord> devices_;
  QList<adb::DeviceRecord> all_;  // the last list received, before the exclusion
  bool listed_ = false;           // a list has been shown
  jobs::Job read_job_;
  QMetaObject::Connection follow_;
};

}  // namespace vek
