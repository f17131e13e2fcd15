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

DevicePanel::DevicePanel(QWidget* parent, bool multi) : QFrame(parent), multi(multi) {
  setProperty("role", QStringLiteral("card"));
  setAttribute(Qt::WA_StyledBackground, true);
  setObjectName(QStringLiteral("device_panel"));

  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(12, 12, 12, 4);
  header->addWidget(ui::label(TITLE, theme::FONT_LG));
  header->addStretch();
  QPushButton* refresh_btn = ui::secondary_button(
      QStringLiteral(" Refresh"), QStringLiteral("refresh-cw"), 14, 28, theme::FONT_SM);
  refresh_btn->setObjectName(QStringLiteral("refresh_btn"));
  refresh_btn->setFixedWidth(88);
  connect(refresh_btn, &QPushButton::clicked, this, [this] { refresh(); });
  header->addWidget(refresh_btn);
  lay->addLayout(header);

  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_ = new QWidget;
  list_layout_ = new QVBoxLayout(list_);
  list_layout_->setContentsMargins(4, 0, 4, 0);
  list_layout_->setSpacing(4);
  list_layout_->addStretch();
  scroll->setWidget(list_);
  auto* list_box = new QVBoxLayout;
  list_box->setContentsMargins(8, 4, 8, 4);
  list_box->addWidget(scroll);
  lay->addLayout(list_box, 1);

  status_label_ = ui::label(QString(), theme::FONT_SM, "muted");
  status_label_->setObjectName(QStringLiteral("status_label"));
  status_label_->setAlignment(Qt::AlignHCenter);
  auto* status_box = new QVBoxLayout;
  status_box->setContentsMargins(12, 0, 12, 10);
  status_box->addWidget(status_label_);
  lay->addLayout(status_box);

  if (device_service::DeviceService* live = LiveDevicesScope::current()) {
    // Empty until the service's first list: the window never waits for adb.
    show_empty();
    follow(live);
  } else {
    show_devices(adb::get_connected_devices(), true);
  }
}

void DevicePanel::clear_rows() {
  for (QAbstractButton* row : rows_) delete row;
  rows_.clear();
  delete empty_;
  empty_ = nullptr;
  delete choice_;
  choice_ = nullptr;
  devices_.clear();
}

void DevicePanel::show_empty() {
  auto* box = new QWidget;
  auto* box_lay = new QVBoxLayout(box);
  box_lay->setContentsMargins(0, 20, 0, 20);
  QLabel* text = ui::label(EMPTY_TEXT, theme::FONT_SM, "muted");
  text->setObjectName(QStringLiteral("empty_label"));
  text->setAlignment(Qt::AlignHCenter);
  text->setWordWrap(true);
  box_lay->addWidget(text);
  list_layout_->insertWidget(0, box);
  empty_ = box;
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
  if (listed_) show_devices(all_, true);
}

void DevicePanel::show_devices(const QList<adb::DeviceRecord>& all, bool tick_all) {
  QList<adb::DeviceRecord> shown;
  for (const adb::DeviceRecord& d : all)
    if (!exclude_serial_ || d.serial != *exclude_serial_) shown.append(d);

  // Which rows come ticked. A live update keeps every tick the technician set; rows are
  // matched by serial, in order, so that two tablets with one serial keep a tick each.
  QList<bool> ticks;
  if (tick_all || !listed_) {
    for (qsizetype i = 0; i < shown.size(); ++i) ticks.append(multi || i == 0);
  } else {
    if (shown == devices_) {
      all_ = all;
      return;  // nothing to redraw, and nothing the technician set is touched
    }
    QHash<QString, QList<bool>> before;
    for (qsizetype i = 0; i < devices_.size() && i < rows_.size(); ++i)
      before[devices_[i].serial].append(rows_[i]->isChecked());
    bool chosen = false;
    for (const adb::DeviceRecord& d : shown) {
      QList<bool>& old = before[d.serial];
      const bool tick = old.isEmpty() ? multi : old.takeFirst();
      ticks.append(multi ? tick : tick && !chosen);
      chosen = chosen || ticks.last();
    }
    if (!multi && !chosen && !ticks.isEmpty()) ticks[0] = true;  // the choice left the bench
  }

  all_ = all;
  listed_ = true;
  clear_rows();
  devices_ = shown;
  if (devices_.isEmpty()) {
    show_empty();
    status_label_->setText(QStringLiteral("0 devices connected"));
    return;
  }

  if (!multi) choice_ = new QButtonGroup(this);
  for (qsizetype i = 0; i < devices_.size(); ++i) {
    // A label is plain text here: '&' would otherwise turn into a keyboard accelerator.
    QString text = adb::get_device_label(devices_[i]);
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    QAbstractButton* row = multi ? static_cast<QAbstractButton*>(new QCheckBox(text))
                                 : static_cast<QAbstractButton*>(new QRadioButton(text));
    row->setFont(theme::font(theme::FONT));
    row->setCursor(Qt::PointingHandCursor);
    row->setContentsMargins(0, 2, 0, 2);
    if (choice_) choice_->addButton(row);
    row->setChecked(ticks[i]);
    list_layout_->insertWidget(static_cast<int>(rows_.size()), row);
    rows_.append(row);
  }
  status_label_->setText(QStringLiteral("%1 device(s) connected").arg(devices_.size()));
}

QList<adb::DeviceRecord> DevicePanel::get_selected() const {
  QList<adb::DeviceRecord> picked;
  for (qsizetype i = 0; i < rows_.size() && i < devices_.size(); ++i)
    if (rows_[i]->isChecked()) picked.append(devices_[i]);
  return picked;
}

}  // namespace vek
