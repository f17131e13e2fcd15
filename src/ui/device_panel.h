#pragma once

#include <QFrame>
#include <QList>
#include <QString>
#include <optional>

#include "adb.h"
#include "device_service.h"
#include "jobs/runner.h"

class QAbstractButton;
class QButtonGroup;
class QLabel;
class QVBoxLayout;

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

// The card in which a tablet page lists the ready devices and the technician ticks targets.
class DevicePanel : public QFrame {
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
  // otherwise rows already listed keep their tick and new ones come ticked.
  void show_devices(const QList<adb::DeviceRecord>& all, bool tick_all);
  // Shows the last list again under the current excluded serial, every row ticked; no adb.
  void relist();
  // A serial the list must not show (none: show all); applied at the next refresh, relist or
  // update.
  void set_exclude_serial(const std::optional<QString>& serial) { exclude_serial_ = serial; }

  // The ticked devices in list order, as a list of the caller's own.
  QList<adb::DeviceRecord> get_selected() const;

  const bool multi;

 private:
  friend struct test::Probe;

  void clear_rows();
  void show_empty();  // the empty-list text in the list

  std::optional<QString> exclude_serial_;
  // The devices shown, in adb's order.
  QList<adb::DeviceRecord> devices_;
  QWidget* list_ = nullptr;
  QVBoxLayout* list_layout_ = nullptr;
  QLabel* status_label_ = nullptr;
  QButtonGroup* choice_ = nullptr;
  // One button per shown device, parallel to `devices_`: two tablets that report the same
  // serial still keep a tick each.
  QList<QAbstractButton*> rows_;
  QWidget* empty_ = nullptr;
  QList<adb::DeviceRecord> all_;  // the last list received, before the exclusion
  bool listed_ = false;           // a list has been shown
  jobs::Job read_job_;
  QMetaObject::Connection follow_;
};

}  // namespace vek
