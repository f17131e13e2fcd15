#include "device_panel.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "builders.h"
#include "theme.h"

namespace vek {

namespace {
thread_local device_service::DeviceService* g_live_devices = nullptr;
}

LiveDevicesScope::LiveDevicesScope(device_service::DeviceService* service)
    : previous_(g_live_devices) {
  g_live_devices = service;
}

LiveDevicesScope::~LiveDevicesScope() {
  g_live_devices = previous_;
}

device_service::DeviceService* LiveDevicesScope::current() {
  return g_live_devices;
}

DevicePanel::DevicePanel(QWidget* parent, bool multi)
    : TargetPanel(parent,
                  {TITLE, EMPTY_TEXT, QStringLiteral("0 devices connected"),
                   QStringLiteral("%1 device(s) connected")},
                  multi) {
  setObjectName(QStringLiteral("device_panel"));
  QPushButton* refresh_btn = ui::secondary_button(
      QStringLiteral(" Refresh"), QStringLiteral("refresh-cw"), 14, 28, theme::FONT_SM);
  refresh_btn->setObjectName(QStringLiteral("refresh_btn"));
  refresh_btn->setFixedWidth(88);
  connect(refresh_btn, &QPushButton::clicked, this, [this] { refresh(); });
  add_header_button(refresh_btn);

  if (device_service::DeviceService* live = LiveDevicesScope::current()) {
    // Empty until the service's first list: the window never waits for adb.
    show_rows({}, false);
    count_label()->clear();
    follow(live);
  } else {
    show_devices(adb::get_connected_devices(), true);
  }
}

void DevicePanel::refresh() {
  if (read_job_.running()) return;
  read_job_ = jobs::start(
      this, {}, [](jobs::Reporter&) { return adb::get_connected_devices(); },
      [this](const QList<adb::DeviceRecord>& found) { show_devices(found, true); });
}

void DevicePanel::follow(device_service::DeviceService* service) {
  disconnect(follow_);
  follow_ = {};
  if (!service) return;
  follow_ = connect(service, &device_service::DeviceService::devices_changed, this,
                    [this](const QList<adb::DeviceRecord>& all) { show_devices(all, false); });
  if (service->devices()) show_devices(*service->devices(), false);
}

void DevicePanel::relist() {
  // Before the first list there is nothing to show again; the exclusion applies on arrival.
  if (listed_) show_devices(all_, false);
}

void DevicePanel::show_devices(const QList<adb::DeviceRecord>& all, bool tick_all) {
  QList<adb::DeviceRecord> shown;
  for (const adb::DeviceRecord& d : all)
    if (!exclude_serial_ || d.serial != *exclude_serial_) shown.append(d);
  all_ = all;
  const bool first = !listed_;
  listed_ = true;
  // A live update that changes nothing redraws nothing.
  if (!tick_all && !first && shown == devices_) return;
  devices_ = shown;
  QList<Row> rows;
  for (const adb::DeviceRecord& d : devices_)
    rows.append({d.serial, adb::get_device_label(d), true});
  show_rows(rows, tick_all);
}

QList<adb::DeviceRecord> DevicePanel::get_selected() const {
  const QStringList ids = selected_ids();
  QList<adb::DeviceRecord> picked;
  for (const adb::DeviceRecord& d : devices_)
    if (ids.contains(adb::device_id(d))) picked.append(d);
  return picked;
}

}  // namespace vek
