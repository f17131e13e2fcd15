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

#include "builders.h"
#include "config.h"
#include "dialogs.h"
#include "firmware/catalogue.h"
#include "firmware/esptool.h"
#include "firmware/serial_ports.h"
#include "jobs/flash.h"
#include "log_box.h"

namespace vek {

using firmware::FirmwareEntry;
using firmware::FirmwareFile;

// Decided at load without starting a program; a Python that has esptool as a module is asked
// after the window is up (see the constructor), so start-up never waits for it.
bool ESPTOOL_INSTALLED = firmware::esptool_found_quickly();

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

EspFlasherTab::EspFlasherTab(QWidget* parent, LogBox* log) : QFrame(parent), log_(log) {
  setProperty("role", QStringLiteral("page"));
  build();
  scan_ports();
  watchdog_timer_ = new QTimer(this);
  watchdog_timer_->setObjectName(QStringLiteral("watchdog_timer"));
  watchdog_timer_->setSingleShot(true);
  connect(watchdog_timer_, &QTimer::timeout, this, &EspFlasherTab::watchdog);
  watchdog();
  if (!ESPTOOL_INSTALLED) {
    esptool_probe_ = jobs::start(
        this, {}, [](jobs::Reporter&) { return !firmware::esptool_program().isEmpty(); },
        [this](bool found) {
          if (!found || ESPTOOL_INSTALLED) return;
          ESPTOOL_INSTALLED = true;
          if (auto* card = findChild<QFrame*>(QStringLiteral("deps_card"))) card->hide();
        });
  }
}

void EspFlasherTab::build() {
  QHBoxLayout* content = ui::page_layout(
      this, QStringLiteral("ESP Firmware Flasher"),
      QStringLiteral("Detects the chip on the board and flashes the firmware built for it."));
  QVBoxLayout* left_col = ui::plain_column(content);
  QVBoxLayout* right_col = ui::plain_column(content);
  build_left(left_col);
  build_right(right_col);
}

void EspFlasherTab::build_left(QVBoxLayout* col) {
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
  port_menu_ = option_menu(firmware::PORT_PLACEHOLDER, host);
  port_menu_->setObjectName(QStringLiteral("port_menu"));
  scan_btn_ = ui::secondary_button(QStringLiteral(" Scan"), QStringLiteral("refresh-cw"), 14, 34,
                                   theme::FONT_SM, host);
  scan_btn_->setObjectName(QStringLiteral("scan_btn"));
  scan_btn_->setFixedWidth(88);
  port_row->addWidget(port_menu_, 1);
  port_row->addWidget(scan_btn_);
  col->addLayout(port_row);
  col->addSpacing(8);

  connect_btn_ = ui::secondary_button(QStringLiteral("  Connect and detect chip"),
                                      QStringLiteral("cpu"), 16, 38, theme::FONT, host);
  connect_btn_->setObjectName(QStringLiteral("connect_btn"));
  col->addWidget(connect_btn_);
  col->addSpacing(8);

  status_card_ = ui::frame("card", host);
  status_card_->setObjectName(QStringLiteral("status_card"));
  auto* status_lay = new QVBoxLayout(status_card_);
  status_lay->setContentsMargins(14, 12, 14, 12);
  status_label_ = ui::label(NOT_CONNECTED, theme::FONT, "muted_strong", status_card_);
  status_label_->setObjectName(QStringLiteral("status_label"));
  status_label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  status_label_->setWordWrap(true);
  status_lay->addWidget(status_label_);
  col->addWidget(status_card_);
  col->addSpacing(16);

  ui::section_label(col, QStringLiteral("STEP 2: Compatible firmware"));
  cloud_label_ =
      ui::label(QStringLiteral("Firmware list: waiting to sync."), theme::FONT_SM, "muted", host);
  cloud_label_->setObjectName(QStringLiteral("cloud_label"));
  cloud_label_->setWordWrap(true);
  col->addWidget(cloud_label_);
  col->addSpacing(6);
  auto* fw_row = new QHBoxLayout;
  fw_row->setSpacing(8);
  fw_menu_ = option_menu(firmware::FIRMWARE_PLACEHOLDER, host);
  fw_menu_->setObjectName(QStringLiteral("fw_menu"));
  fw_menu_->setEnabled(false);
  sync_btn_ = ui::secondary_button(QStringLiteral(" Sync"), QStringLiteral("download-cloud"), 14,
                                   34, theme::FONT_SM, host);
  sync_btn_->setObjectName(QStringLiteral("sync_btn"));
  sync_btn_->setFixedWidth(88);
  fw_row->addWidget(fw_menu_, 1);
  fw_row->addWidget(sync_btn_);
  col->addLayout(fw_row);
  col->addStretch(1);

  connect(scan_btn_, &QPushButton::clicked, this, &EspFlasherTab::scan_ports);
  connect(connect_btn_, &QPushButton::clicked, this, &EspFlasherTab::start_detect);
  connect(sync_btn_, &QPushButton::clicked, this, &EspFlasherTab::start_sync);
}

void EspFlasherTab::build_right(QVBoxLayout* col) {
  QWidget* host = col->parentWidget();
  ui::section_label(col, QStringLiteral("STEP 3: Flash the board"));
  col->addWidget(ui::note_box(NOTE_TEXT, host));
  col->addSpacing(12);

  erase_check_ = new QCheckBox(QStringLiteral("Full chip erase before flash (recommended)"), host);
  erase_check_->setObjectName(QStringLiteral("erase_check"));
  erase_check_->setFont(theme::font(theme::FONT));
  erase_check_->setChecked(true);
  col->addWidget(erase_check_);
  col->addSpacing(12);

  flash_btn_ = ui::primary_button(QStringLiteral("  Download and flash firmware"),
                                  QStringLiteral("zap"), 18, 46, host);
  flash_btn_->setObjectName(QStringLiteral("flash_btn"));
  flash_btn_->setEnabled(false);
  col->addWidget(flash_btn_);
  col->addSpacing(12);

  progress_ = ui::progress_bar(host);
  progress_->setObjectName(QStringLiteral("progress"));
  col->addWidget(progress_);
  col->addSpacing(4);
  progress_label_ = ui::label(QStringLiteral("System ready."), theme::FONT_SM, "muted", host);
  progress_label_->setObjectName(QStringLiteral("progress_label"));
  col->addWidget(progress_label_);
  col->addStretch(1);

  connect(flash_btn_, &QPushButton::clicked, this, &EspFlasherTab::start_flash);
}

// ---- Ports and the watchdog ----------------------------------------------------------------

void EspFlasherTab::scan_ports() {
  const QStringList labels = firmware::port_labels(firmware::list_ports());
  set_values(port_menu_, labels, port_menu_->currentText());
}

void EspFlasherTab::watchdog() {
  if (port_ && !busy_ && !firmware::port_present(firmware::list_ports(), *port_)) {
    log_->log(QStringLiteral("Device disconnected: the USB cable was unplugged."), WARN);
    set_status(QStringLiteral("Status: device disconnected."), QStringLiteral("danger"),
               QStringLiteral("danger"));
    reset_chip();
    scan_ports();
  }
  watchdog_timer_->start(WATCHDOG_MS);
}

void EspFlasherTab::set_status(const QString& text, const QString& tone, const QString& border) {
  status_label_->setText(text);
  status_label_->setProperty("tone", tone);
  ui::repolish(status_label_);
  status_card_->setProperty("border", border);
  ui::repolish(status_card_);
}

void EspFlasherTab::reset_chip() {
  chip_.reset();
  port_.reset();
  set_values(fw_menu_, {firmware::FIRMWARE_PLACEHOLDER});
  fw_menu_->setEnabled(false);
  flash_btn_->setEnabled(false);
}

// ---- Detect --------------------------------------------------------------------------------

void EspFlasherTab::start_detect() {
  if (busy_) return;
  const auto device = firmware::clean_port(port_menu_->currentText());
  if (!device) {
    dialogs::warning(this, QStringLiteral("No port selected"),
                     QStringLiteral("Pick the board's COM port from the list first."));
    return;
  }
  if (!ESPTOOL_INSTALLED) {
    dialogs::error(this, QStringLiteral("Dependencies missing"), ESPTOOL_MISSING_TEXT);
    return;
  }
  busy_ = true;
  connect_btn_->setEnabled(false);
  flash_btn_->setEnabled(false);
  set_status(QStringLiteral("Connecting to %1...").arg(*device), QStringLiteral("warning"),
             QStringLiteral("warning"));
  log_->log(QStringLiteral("\nConnecting to %1. If the board has a BOOT button, hold it now.")
                .arg(*device),
            INFO);
  struct Detected {
    std::optional<QString> chip;
    QString reason;
  };
  jobs::Sinks sinks = log_->job_sinks();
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
      [this, port = *device](const Detected& d) { finish_detect(port, d.chip, d.reason); });
}

void EspFlasherTab::finish_detect(const QString& port, const std::optional<QString>& chip,
                                  const QString& reason) {
  busy_ = false;
  connect_btn_->setEnabled(true);
  if (!chip) {
    set_status(QStringLiteral("Status: failed to connect.\n") + reason, QStringLiteral("danger"),
               QStringLiteral("danger"));
    log_->log(QStringLiteral("  Could not connect: ") + reason, ERROR);
    log_->log(CONNECT_HELP, ERROR);
    reset_chip();
    return;
  }
  port_ = port;
  chip_ = chip;
  set_status(QStringLiteral("Detected chip: %1 on %2").arg(*chip, port), QStringLiteral("success"),
             QStringLiteral("success"));
  log_->log(QStringLiteral("Detected %1 on %2.").arg(*chip, port), SUCCESS);
  log_->log(QStringLiteral("The chip is still in download mode, so BOOT need not be held again."),
            DIM);
  start_sync();
}

// ---- Sync ----------------------------------------------------------------------------------

void EspFlasherTab::start_sync() {
  if (busy_) return;
  cloud_label_->setText(QStringLiteral("Firmware list: syncing..."));
  sync_job_ = jobs::start(
      this, {},
      [url = config::firmware_manifest_url()](jobs::Reporter&) {
        return firmware::fetch_firmware(url);
      },
      [this](const QList<FirmwareEntry>& found) { finish_sync(found); });
}

void EspFlasherTab::finish_sync(const QList<FirmwareEntry>& found) {
  if (busy_) return;  // a job runs: its board and menus stay as they are
  if (found.isEmpty()) {
    cloud_label_->setText(
        QStringLiteral("Firmware list: none published, or the manifest is unreachable."));
    log_->log(QStringLiteral("No firmware is published yet."), WARN);
  }
  entries_ = firmware::filter_by_chip(found, chip_.value_or(QString()));
  if (!chip_) {
    set_values(fw_menu_, {firmware::FIRMWARE_PLACEHOLDER});
    fw_menu_->setEnabled(false);
    flash_btn_->setEnabled(false);
    if (!found.isEmpty())
      cloud_label_->setText(QStringLiteral("Firmware list: %1 folder(s). Connect a chip to filter.")
                                .arg(found.size()));
    return;
  }
  if (entries_.isEmpty()) {
    const QString message = firmware::no_firmware_message(*chip_);
    cloud_label_->setText(message);
    set_values(fw_menu_, {QStringLiteral("No %1 firmware").arg(*chip_)});
    fw_menu_->setEnabled(false);
    flash_btn_->setEnabled(false);
    log_->log(message, WARN);
    return;
  }
  cloud_label_->setText(
      QStringLiteral("Firmware list: %1 build(s) for %2.").arg(entries_.size()).arg(*chip_));
  QStringList folders;
  for (const FirmwareEntry& e : entries_) folders << e.folder;
  set_values(fw_menu_, folders);
  fw_menu_->setEnabled(true);
  flash_btn_->setEnabled(true);
}

std::optional<FirmwareEntry> EspFlasherTab::selected_entry() const {
  const QString shown = fw_menu_->currentText();
  for (const FirmwareEntry& e : entries_)
    if (e.folder == shown) return e;
  return std::nullopt;
}

// ---- Flash job -----------------------------------------------------------------------------

void EspFlasherTab::start_flash() {
  if (busy_) return;
  const auto entry = selected_entry();
  if (!entry || !chip_ || !port_) {
    dialogs::warning(this, QStringLiteral("Not ready"),
                     QStringLiteral("Connect a board and pick a firmware build first."));
    return;
  }
  busy_ = true;
  flash_btn_->setEnabled(false);
  connect_btn_->setEnabled(false);
  ui::set_fraction(progress_, 0.0);
  jobs::FlashInput input{*entry, *chip_, *port_, erase_check_->isChecked()};
  jobs::Sinks sinks = log_->job_sinks(QStringLiteral("flash"));
  sinks.progress = [this](double fraction, const QString& message) {
    show_progress(fraction, message);
  };
  job_ = jobs::start(
      this, std::move(sinks), [input](jobs::Reporter& r) { return jobs::flash_board(input, r); },
      [this](const jobs::FlashResult& result) {
        ui::set_fraction(progress_, result.ok ? 1.0 : 0.0);
        progress_label_->setText(result.label);
        flash_btn_->setEnabled(true);
        connect_btn_->setEnabled(true);
        busy_ = false;
        if (result.ok)
          dialogs::info(this, QStringLiteral("Flash complete"),
                        QStringLiteral("The firmware is on the board. You can unplug it, or press "
                                       "EN/RST to start it now."));
      });
}

void EspFlasherTab::show_progress(double fraction, const QString& message) {
  ui::set_fraction(progress_, fraction);
  progress_label_->setText(message);
}

}  // namespace vek
