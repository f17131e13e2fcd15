/*
 * Turns each bench, the adb state plus its ready and not-ready tablets, into the rows of a tick
 * list. Benches come from a followed service's signal or, without one, from a read at
 * construction; Refresh adds a read in a job. These paths meet in show_bench, which stores the
 * bench, filters out the excluded tablet and redraws only when needed. Selection then maps the
 * ticked ids back to the device records kept from the last draw.
 */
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
// One pointer per thread, so a scope opened on one thread is not seen by panels built on another.
thread_local device_service::DeviceService* g_live_devices = nullptr;
}

LiveDevicesScope::LiveDevicesScope(device_service::DeviceService* service)
    : previous_(g_live_devices) {
  g_live_devices = service;
}

LiveDevicesScope::~LiveDevicesScope() {
  // Scopes nest like a stack: each puts back what it found, so they must end in the reverse order
  // of their making.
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
  refresh_btn->setToolTip(QStringLiteral("Refresh (F5)"));
  refresh_btn->setAccessibleDescription(QStringLiteral("Reads the list of tablets again"));
  connect(refresh_btn, &QPushButton::clicked, this, [this] { refresh(); });
  add_header_button(refresh_btn);

  if (device_service::DeviceService* live = LiveDevicesScope::current()) {
    // "Starting adb..." until the service's first list: the window never waits for adb.
    follow(live);
  } else {
    // Read on the calling thread, so construction waits for the result; refresh() does the same
    // read in a job.
    show_bench(adb::read_bench(), true);
  }
}

void DevicePanel::refresh() {
  if (read_job_.running()) return;
  read_job_ = jobs::start(
      this, {}, [](jobs::Reporter&) { return adb::read_bench(); },
      [this](const adb::Bench& bench) { show_bench(bench, true); });
}

void DevicePanel::follow(device_service::DeviceService* service) {
  // Dropped before connecting again, otherwise two services would both feed the list.
  disconnect(follow_);
  follow_ = {};
  if (!service) return;
  follow_ = connect(service, &device_service::DeviceService::bench_changed, this,
                    [this](const adb::Bench& bench) { show_bench(bench, false); });
  // The signal reports later changes only, so the service's present bench is shown by hand.
  show_bench(service->bench(), false);
}

void DevicePanel::relist() {
  // Before the first bench there is nothing to show again; the exclusion applies on arrival.
  if (listed_) show_bench(bench_, false);
}

void DevicePanel::show_devices(const QList<adb::DeviceRecord>& ready, bool tick_all) {
  // Starts from a copy of the last bench so that its not-ready tablets stay listed.
  adb::Bench bench = bench_;
  bench.adb = adb::AdbState::Running;
  bench.down_reason.clear();
  bench.missing = false;
  bench.ready = ready;
  show_bench(bench, tick_all);
}

void DevicePanel::show_bench(const adb::Bench& bench, bool tick_all) {
  // Rows are drawn afresh the first time, and after a message stood in their place.
  const bool redraw = tick_all || !listed_ || bench_.adb != adb::AdbState::Running;
  // Set only after redraw has been worked out, which needs the old values of listed_ and bench_.
  listed_ = true;
  if (bench.adb != adb::AdbState::Running) {
    // The tablets and ticks stay as they were, for when adb answers again.
    bench_.adb = bench.adb;
    // Only the adb fields are taken over; since bench_.adb is then not Running, the next running
    // bench redraws even if its rows equal shown_rows_, replacing the message.
    bench_.down_reason = bench.down_reason;
    bench_.missing = bench.missing;
    if (bench.adb == adb::AdbState::Starting)
      show_message(STARTING_TEXT, "muted");
    else
      show_message(bench.status_text(), "danger");
    return;
  }
  // Stored unfiltered, so relist() can bring a tablet back once its exclusion is lifted.
  bench_ = bench;
  const auto excluded = [this](const QString& id) { return exclude_ && id == *exclude_; };
  QList<adb::DeviceRecord> shown;
  QList<Row> rows;
  for (const adb::DeviceRecord& d : bench.ready) {
    if (excluded(adb::device_id(d))) continue;
    shown.append(d);
    rows.append({adb::device_id(d), adb::get_device_label(d), true});
  }
  // These get rows but no entry in devices_: with A and B ready, C not ready and B excluded, the
  // rows are A and C while devices_ holds A alone.
  for (const adb::NotReadyDevice& d : bench.not_ready) {
    const QString id = adb::device_id(d);
    if (excluded(id)) continue;
    rows.append({id, d.row_text, false});
  }
  // A live update that changes nothing redraws nothing (an open menu, a hovered row stay).
  if (!redraw && rows == shown_rows_) return;
  devices_ = shown;
  shown_rows_ = rows;
  show_rows(rows, tick_all);
}

// Walks devices_ rather than the ids, which gives list order and drops an id with no ready device
// shown.
QList<adb::DeviceRecord> DevicePanel::get_selected() const {
  const QStringList ids = selected_ids();
  QList<adb::DeviceRecord> picked;
  for (const adb::DeviceRecord& d : devices_)
    if (ids.contains(adb::device_id(d))) picked.append(d);
  return picked;
}

}  // namespace vek
