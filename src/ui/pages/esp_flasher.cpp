#include "pages/esp_flasher.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "config.h"
#include "dialogs.h"
#include "jobs/flash.h"
#include "widgets.h"

namespace vek {

using firmware::FirmwareEntry;
using firmware::FirmwareFile;

bool ESPTOOL_INSTALLED = !firmware::esptool_program().isEmpty();

namespace {

const QString INFO = QStringLiteral("info");
const QString WARN = QStringLiteral("warn");
const QString ERROR = QStringLiteral("error");
const QString DIM = QStringLiteral("dim");
const QString SUCCESS = QStringLiteral("success");

QComboBox* option_menu(const QString& value, QWidget* parent) {
  auto* menu = new QComboBox(parent);
  menu->setFont(theme::font(theme::FONT));
  menu->setFixedHeight(34);
  menu->addItem(value);
  return menu;
}

// Gives a menu new values and shows `shown` (the first value when it is not among them).
void set_values(QComboBox* menu, const QStringList& values, const QString& shown = {}) {
  menu->clear();
  menu->addItems(values);
  const int i = values.indexOf(shown);
  menu->setCurrentIndex(i >= 0 ? i : 0);
}

}  // namespace

EspFlasherTab::EspFlasherTab(QWidget* parent, LogBox* log) : QFrame(parent), log(log) {
  setProperty("role", QStringLiteral("page"));
  _build();
  _scan_ports();
  _watchdog_timer = new QTimer(this);
  _watchdog_timer->setSingleShot(true);
  connect(_watchdog_timer, &QTimer::timeout, this, &EspFlasherTab::_watchdog);
  _watchdog();
}

void EspFlasherTab::_build() {
  QHBoxLayout* content = ui::page_layout(
      this, QStringLiteral("ESP Firmware Flasher"),
      QStringLiteral("Detects the chip on the board and flashes the firmware built for it."));
  QVBoxLayout* left_col = ui::plain_column(content);
  QVBoxLayout* right_col = ui::plain_column(content);
  _build_left(left_col);
  _build_right(right_col);
}

void EspFlasherTab::_build_left(QVBoxLayout* col) {
  QWidget* host = col->parentWidget();
  if (!ESPTOOL_INSTALLED) {
    QFrame* card = ui::frame("danger", host);
    card->setObjectName(QStringLiteral("deps_card"));
    auto* lay = new QVBoxLayout(card);
    lay->setContentsMargins(14, 12, 14, 12);
    lay->setSpacing(4);
    lay->addWidget(
        ui::label(QStringLiteral("Dependencies missing"), theme::CARD_TITLE_FONT, "danger", card));
    QLabel* hint = ui::label(ESPTOOL_HINT, theme::MONO, "danger_text", card);
    hint->setObjectName(QStringLiteral("deps_hint"));
    lay->addWidget(hint);
    col->addWidget(card);
    col->addSpacing(14);
  }

  ui::section_label(col, QStringLiteral("STEP 1: Target USB port"));
  auto* port_row = new QHBoxLayout;
  port_row->setSpacing(8);
  port_menu = option_menu(firmware::PORT_PLACEHOLDER, host);
  port_menu->setObjectName(QStringLiteral("port_menu"));
  scan_btn = ui::secondary_button(QStringLiteral(" Scan"), QStringLiteral("refresh-cw"), 14, 34,
                                  theme::FONT_SM, host);
  scan_btn->setObjectName(QStringLiteral("scan_btn"));
  scan_btn->setFixedWidth(88);
  port_row->addWidget(port_menu, 1);
  port_row->addWidget(scan_btn);
  col->addLayout(port_row);
  col->addSpacing(8);

  connect_btn = ui::secondary_button(QStringLiteral("  Connect and detect chip"),
                                     QStringLiteral("cpu"), 16, 38, theme::FONT, host);
  connect_btn->setObjectName(QStringLiteral("connect_btn"));
  col->addWidget(connect_btn);
  col->addSpacing(8);

  status_card = ui::frame("card", host);
  status_card->setObjectName(QStringLiteral("status_card"));
  auto* status_lay = new QVBoxLayout(status_card);
  status_lay->setContentsMargins(14, 12, 14, 12);
  status_label = ui::label(NOT_CONNECTED, theme::FONT, "muted_strong", status_card);
  status_label->setObjectName(QStringLiteral("status_label"));
  status_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  status_label->setWordWrap(true);
  status_lay->addWidget(status_label);
  col->addWidget(status_card);
  col->addSpacing(16);

  ui::section_label(col, QStringLiteral("STEP 2: Compatible firmware"));
  cloud_label =
      ui::label(QStringLiteral("Firmware list: waiting to sync."), theme::FONT_SM, "muted", host);
  cloud_label->setObjectName(QStringLiteral("cloud_label"));
  cloud_label->setWordWrap(true);
  col->addWidget(cloud_label);
  col->addSpacing(6);
  auto* fw_row = new QHBoxLayout;
  fw_row->setSpacing(8);
  fw_menu = option_menu(firmware::FIRMWARE_PLACEHOLDER, host);
  fw_menu->setObjectName(QStringLiteral("fw_menu"));
  fw_menu->setEnabled(false);
  sync_btn = ui::secondary_button(QStringLiteral(" Sync"), QStringLiteral("download-cloud"), 14, 34,
                                  theme::FONT_SM, host);
  sync_btn->setObjectName(QStringLiteral("sync_btn"));
  sync_btn->setFixedWidth(88);
  fw_row->addWidget(fw_menu, 1);
  fw_row->addWidget(sync_btn);
  col->addLayout(fw_row);
  col->addStretch(1);

  connect(scan_btn, &QPushButton::clicked, this, &EspFlasherTab::_scan_ports);
  connect(connect_btn, &QPushButton::clicked, this, &EspFlasherTab::_start_detect);
  connect(sync_btn, &QPushButton::clicked, this, &EspFlasherTab::_start_sync);
}

void EspFlasherTab::_build_right(QVBoxLayout* col) {
  QWidget* host = col->parentWidget();
  ui::section_label(col, QStringLiteral("STEP 3: Flash the board"));
  col->addWidget(ui::note_box(NOTE_TEXT, host));
  col->addSpacing(12);

  erase_var = new QCheckBox(QStringLiteral("Full chip erase before flash (recommended)"), host);
  erase_var->setObjectName(QStringLiteral("erase_var"));
  erase_var->setFont(theme::font(theme::FONT));
  erase_var->setChecked(true);
  col->addWidget(erase_var);
  col->addSpacing(12);

  flash_btn = ui::primary_button(QStringLiteral("  Download and flash firmware"),
                                 QStringLiteral("zap"), 18, 46, host);
  flash_btn->setObjectName(QStringLiteral("flash_btn"));
  flash_btn->setEnabled(false);
  col->addWidget(flash_btn);
  col->addSpacing(12);

  progress = ui::progress_bar(host);
  progress->setObjectName(QStringLiteral("progress"));
  col->addWidget(progress);
  col->addSpacing(4);
  progress_label = ui::label(QStringLiteral("System ready."), theme::FONT_SM, "muted", host);
  progress_label->setObjectName(QStringLiteral("progress_label"));
  col->addWidget(progress_label);
  col->addStretch(1);

  connect(flash_btn, &QPushButton::clicked, this, &EspFlasherTab::_start_flash);
}

// ---- Ports and the watchdog ----------------------------------------------------------------

void EspFlasherTab::_scan_ports() {
  const QStringList labels = firmware::port_labels(firmware::list_ports());
  set_values(port_menu, labels, port_menu->currentText());
}

void EspFlasherTab::_watchdog() {
  if (port && !_busy && !firmware::port_present(firmware::list_ports(), *port)) {
    log->log(QStringLiteral("Device disconnected: the USB cable was unplugged."), WARN);
    _set_status(QStringLiteral("Status: device disconnected."), QStringLiteral("danger"),
                QStringLiteral("danger"));
    _reset_chip();
    _scan_ports();
  }
  _watchdog_timer->start(WATCHDOG_MS);
}

void EspFlasherTab::_set_status(const QString& text, const QString& tone, const QString& border) {
  status_label->setText(text);
  status_label->setProperty("tone", tone);
  ui::repolish(status_label);
  status_card->setProperty("border", border);
  ui::repolish(status_card);
}

void EspFlasherTab::_reset_chip() {
  chip.reset();
  port.reset();
  set_values(fw_menu, {firmware::FIRMWARE_PLACEHOLDER});
  fw_menu->setEnabled(false);
  flash_btn->setEnabled(false);
}

// ---- Detect --------------------------------------------------------------------------------

void EspFlasherTab::_start_detect() {
  if (_busy) return;
  const auto device = firmware::clean_port(port_menu->currentText());
  if (!device) {
    dialogs::warning(this, QStringLiteral("No port selected"),
                     QStringLiteral("Pick the board's COM port from the list first."));
    return;
  }
  if (!ESPTOOL_INSTALLED) {
    dialogs::error(this, QStringLiteral("Dependencies missing"), ESPTOOL_MISSING_TEXT);
    return;
  }
  _busy = true;
  connect_btn->setEnabled(false);
  flash_btn->setEnabled(false);
  _set_status(QStringLiteral("Connecting to %1...").arg(*device), QStringLiteral("warning"),
              QStringLiteral("warning"));
  log->log(QStringLiteral("\nConnecting to %1. If the board has a BOOT button, hold it now.")
               .arg(*device),
           INFO);
  struct Detected {
    std::optional<QString> chip;
    QString reason;
  };
  jobs::Sinks sinks = log->job_sinks();
  detect_job_ = jobs::start(
      this, std::move(sinks),
      [port = *device](jobs::Reporter& r) {
        const auto [code, text] = firmware::run_esptool(firmware::detect_args(port));
        for (const QString& line : text.split(QLatin1Char('\n'))) {
          const QString trimmed = line.trimmed();
          if (!trimmed.isEmpty()) r.log(QStringLiteral("    ") + trimmed, DIM);
        }
        return Detected{code == 0 ? firmware::detect_chip(text) : std::nullopt,
                        firmware::connect_failure_message(text)};
      },
      [this, port = *device](const Detected& d) { _finish_detect(port, d.chip, d.reason); });
}

void EspFlasherTab::_finish_detect(const QString& port, const std::optional<QString>& chip,
                                   const QString& reason) {
  _busy = false;
  connect_btn->setEnabled(true);
  if (!chip) {
    _set_status(QStringLiteral("Status: failed to connect.\n") + reason, QStringLiteral("danger"),
                QStringLiteral("danger"));
    log->log(QStringLiteral("  Could not connect: ") + reason, ERROR);
    log->log(CONNECT_HELP, ERROR);
    _reset_chip();
    return;
  }
  this->port = port;
  this->chip = chip;
  _set_status(QStringLiteral("Detected chip: %1 on %2").arg(*chip, port), QStringLiteral("success"),
              QStringLiteral("success"));
  log->log(QStringLiteral("Detected %1 on %2.").arg(*chip, port), SUCCESS);
  log->log(QStringLiteral("The chip is still in download mode, so BOOT need not be held again."),
           DIM);
  _start_sync();
}

// ---- Sync ----------------------------------------------------------------------------------

void EspFlasherTab::_start_sync() {
  if (_busy) return;
  cloud_label->setText(QStringLiteral("Firmware list: syncing..."));
  sync_job_ = jobs::start(
      this, {},
      [url = config::FIRMWARE_MANIFEST_URL()](jobs::Reporter&) {
        return firmware::fetch_firmware(url);
      },
      [this](const QList<FirmwareEntry>& found) { _finish_sync(found); });
}

void EspFlasherTab::_finish_sync(const QList<FirmwareEntry>& found) {
  if (_busy) return;  // a job runs: its board and menus stay as they are
  if (found.isEmpty()) {
    cloud_label->setText(
        QStringLiteral("Firmware list: none published, or the manifest is unreachable."));
    log->log(QStringLiteral("No firmware is published yet."), WARN);
  }
  entries = firmware::filter_by_chip(found, chip.value_or(QString()));
  if (!chip) {
    set_values(fw_menu, {firmware::FIRMWARE_PLACEHOLDER});
    fw_menu->setEnabled(false);
    flash_btn->setEnabled(false);
    if (!found.isEmpty())
      cloud_label->setText(QStringLiteral("Firmware list: %1 folder(s). Connect a chip to filter.")
                               .arg(found.size()));
    return;
  }
  if (entries.isEmpty()) {
    const QString message = firmware::no_firmware_message(*chip);
    cloud_label->setText(message);
    set_values(fw_menu, {QStringLiteral("No %1 firmware").arg(*chip)});
    fw_menu->setEnabled(false);
    flash_btn->setEnabled(false);
    log->log(message, WARN);
    return;
  }
  cloud_label->setText(
      QStringLiteral("Firmware list: %1 build(s) for %2.").arg(entries.size()).arg(*chip));
  QStringList folders;
  for (const FirmwareEntry& e : entries) folders << e.folder;
  set_values(fw_menu, folders);
  fw_menu->setEnabled(true);
  flash_btn->setEnabled(true);
}

std::optional<FirmwareEntry> EspFlasherTab::_selected_entry() const {
  const QString shown = fw_menu->currentText();
  for (const FirmwareEntry& e : entries)
    if (e.folder == shown) return e;
  return std::nullopt;
}

// ---- Flash job -----------------------------------------------------------------------------

void EspFlasherTab::_start_flash() {
  if (_busy) return;
  const auto entry = _selected_entry();
  if (!entry || !chip || !port) {
    dialogs::warning(this, QStringLiteral("Not ready"),
                     QStringLiteral("Connect a board and pick a firmware build first."));
    return;
  }
  _busy = true;
  flash_btn->setEnabled(false);
  connect_btn->setEnabled(false);
  ui::set_fraction(progress, 0.0);
  jobs::FlashInput input{*entry, *chip, *port, erase_var->isChecked()};
  jobs::Sinks sinks = log->job_sinks(QStringLiteral("flash"));
  sinks.progress = [this](double fraction, const QString& message) {
    _show_progress(fraction, message);
  };
  job_ = jobs::start(
      this, std::move(sinks), [input](jobs::Reporter& r) { return jobs::flash_board(input, r); },
      [this](const jobs::FlashResult& result) {
        ui::set_fraction(progress, result.ok ? 1.0 : 0.0);
        progress_label->setText(result.label);
        flash_btn->setEnabled(true);
        connect_btn->setEnabled(true);
        _busy = false;
        if (result.ok)
          dialogs::info(this, QStringLiteral("Flash complete"),
                        QStringLiteral("The firmware is on the board. You can unplug it, or press "
                                       "EN/RST to start it now."));
      });
}

void EspFlasherTab::_on_flash_line(const QString& line) {
  if (const auto p = jobs::write_progress(line)) _show_progress(p->fraction, p->label);
}

void EspFlasherTab::_show_progress(double fraction, const QString& message) {
  ui::set_fraction(progress, fraction);
  progress_label->setText(message);
}

}  // namespace vek
