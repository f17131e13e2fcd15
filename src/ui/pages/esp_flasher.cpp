/*
 * Finds the chip on a connected board, lists the firmware builds for it and writes the chosen one,
 * for one port or, when the boards-at-once setting is above 1, for several through boards_. The
 * usual path is start_detect, finish_detect, start_sync, show_list, then start_flash and
 * finish_flash. Slow work runs in jobs whose completions update the page. While a detect or flash
 * started here runs, busy_ is set: syncs don't start, a list that arrives waits in held_list_, and
 * the watchdog stays quiet. Both end in job_ended, which shows the waiting list and applies a
 * delayed mode change.
 */
#include "pages/esp_flasher.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "board_panel.h"
#include "builders.h"
#include "config.h"
#include "dialogs.h"
#include "firmware/catalogue.h"
#include "firmware/esptool.h"
#include "firmware/serial_ports.h"
#include "jobs/detect.h"
#include "jobs/flash.h"
#include "log_box.h"
#include "pages/esp_boards.h"
#include "preferences.h"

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
  QComboBox* menu = ui::option_menu(parent);
  menu->addItem(value);
  return menu;
}

// Gives a menu new values and shows `shown` (the first value when it is not among them).
void set_values(QComboBox* menu, const QStringList& values, const QString& shown = {}) {
  menu->clear();
  menu->addItems(values);
  // indexOf gives -1 for a missing value: with values A and B and shown C, A is chosen. Callers
  // that must tell the user about such a change have to compare for themselves, as show_list does.
  const int i = values.indexOf(shown);
  menu->setCurrentIndex(i >= 0 ? i : 0);
}

}  // namespace

// The widgets must exist before apply_mode or scan_ports touches them. The direct watchdog() call
// arms the single-shot timer for the first time; from then on each run arms the next.
EspFlasherTab::EspFlasherTab(QWidget* parent, LogBox* log) : QFrame(parent), log_(log) {
  setProperty("role", QStringLiteral("page"));
  build();
  if (preferences::boards_at_once() > 1)
    apply_mode();
  else
    scan_ports();  // the page for one board, as it always was
  watchdog_timer_ = new QTimer(this);
  watchdog_timer_->setObjectName(QStringLiteral("watchdog_timer"));
  watchdog_timer_->setSingleShot(true);
  connect(watchdog_timer_, &QTimer::timeout, this, &EspFlasherTab::watchdog);
  watchdog();
  if (!ESPTOOL_INSTALLED) {
    esptool_probe_ = jobs::start(
        this, {}, [](jobs::Reporter&) { return !firmware::esptool_program().isEmpty(); },
        [this](bool found) {
          // The flag is a global, so it is checked again when the answer arrives. The card is
          // looked up by name because build_left makes it only when the flag was false.
          if (!found || ESPTOOL_INSTALLED) return;
          ESPTOOL_INSTALLED = true;
          if (auto* card = findChild<QFrame*>(QStringLiteral("deps_card"))) card->hide();
        });
  }
}

void EspFlasherTab::showEvent(QShowEvent* event) {
  QFrame::showEvent(event);
  apply_mode();  // the Bench card may have changed while another page was shown
}

// Switches the page between one port and a panel of boards. While a job runs the switch is put
// off, not lost: job_ended calls this again, and so does the next showEvent.
void EspFlasherTab::apply_mode() {
  const bool many = preferences::boards_at_once() > 1;
  if (many == boards_mode_ || jobs_running()) return;  // a running job keeps its page
  // Set before the calls below, since show_list and current_chip read it to choose between chip_
  // and the ticked boards.
  boards_mode_ = many;
  // Made on the first switch and then kept, so the panel, the detected chips and the memory of
  // written boards outlast a return to one board.
  if (many && !boards_) boards_ = new EspBoards(this, boards_host_, boards_lay_);
  port_row_->setVisible(!many);
  status_card_->setVisible(!many);
  status_gap_->changeSize(0, many ? 0 : 8, QSizePolicy::Minimum, QSizePolicy::Fixed);
  // The boards' panel takes the column's spare height; the one-board column keeps it below.
  left_col_->setStretch(left_tail_, many ? 0 : 1);
  // A layout doesn't notice QSpacerItem::changeSize by itself; without this the old gap could
  // stay.
  left_col_->invalidate();
  boards_host_->setVisible(many);
  connect_btn_->setText(many ? CONNECT_MANY : CONNECT_ONE);
  reset_chip();
  set_status(NOT_CONNECTED, QStringLiteral("muted_strong"), QStringLiteral("hairline"));
  if (many) {
    boards_->watch(true);
  } else {
    if (boards_) boards_->watch(false);
    scan_ports();
  }
  // Shows the list already fetched for the new mode's chip, without a new fetch and without
  // repeating the empty-list messages in the log.
  if (found_) show_list(*found_, false);
}

void EspFlasherTab::build() {
  QHBoxLayout* content = ui::page_layout(
      this, QStringLiteral("ESP Firmware Flasher"),
      QStringLiteral("Detects the chip on the board and flashes the firmware built for it."));
  // The board on the left; the build and the write on the right.
  QVBoxLayout* left_col = ui::page_column(content);
  QVBoxLayout* right_col = ui::page_column(content);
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
    QLabel* title =
        ui::label(QStringLiteral("Dependencies missing"), theme::CARD_TITLE_FONT, "danger", card);
    title->setWordWrap(true);
    lay->addWidget(title);
    QLabel* hint = ui::label(ESPTOOL_HINT, theme::MONO, "danger_text", card);
    hint->setObjectName(QStringLiteral("deps_hint"));
    hint->setWordWrap(true);
    lay->addWidget(hint);
    col->addWidget(card);
    col->addSpacing(12);
  }

  QLabel* port_step = ui::section_label(col, QStringLiteral("STEP 1: Target USB port"));
  port_row_ = new QWidget(host);
  port_row_->setObjectName(QStringLiteral("port_row"));
  auto* port_row = new QHBoxLayout(port_row_);
  port_row->setContentsMargins(0, 0, 0, 0);
  port_row->setSpacing(8);
  port_menu_ = option_menu(firmware::PORT_PLACEHOLDER, host);
  port_menu_->setObjectName(QStringLiteral("port_menu"));
  scan_btn_ = ui::secondary_button(QStringLiteral(" Scan"), QStringLiteral("refresh-cw"), 14, 34,
                                   theme::FONT_SM, host);
  scan_btn_->setObjectName(QStringLiteral("scan_btn"));
  scan_btn_->setFixedWidth(88);
  scan_btn_->setToolTip(QStringLiteral("Scan (F5)"));
  scan_btn_->setAccessibleDescription(QStringLiteral("Reads the list of serial ports again"));
  port_menu_->setAccessibleName(QStringLiteral("Target USB port"));
  port_step->setBuddy(port_menu_);  // screen readers on Linux name a menu by its label
  port_row->addWidget(port_menu_, 1);
  port_row->addWidget(scan_btn_);
  col->addWidget(port_row_);
  // The boards' panel takes the port row's place when several boards are worked on at once.
  boards_host_ = new QWidget(host);
  boards_host_->setObjectName(QStringLiteral("boards_host"));
  boards_lay_ = new QVBoxLayout(boards_host_);
  boards_lay_->setContentsMargins(0, 0, 0, 0);
  boards_lay_->setSpacing(6);
  boards_host_->hide();
  col->addWidget(boards_host_, 1);
  col->addSpacing(8);

  connect_btn_ =
      ui::secondary_button(CONNECT_ONE, QStringLiteral("cpu"), 16, 38, theme::FONT, host);
  connect_btn_->setObjectName(QStringLiteral("connect_btn"));
  col->addWidget(connect_btn_);
  // Gone with the card when the boards' panel shows: the panel needs the room.
  status_gap_ = new QSpacerItem(0, 8, QSizePolicy::Minimum, QSizePolicy::Fixed);
  col->addSpacerItem(status_gap_);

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
  col->addStretch(1);
  left_col_ = col;
  // apply_mode sets the stretch by this index, so it holds only while nothing is added to or
  // removed from the column above it. The dependency card is hidden, not removed, and so does not
  // shift it.
  left_tail_ = col->count() - 1;  // the stretch above

  connect(scan_btn_, &QPushButton::clicked, this, &EspFlasherTab::scan_ports);
  connect(connect_btn_, &QPushButton::clicked, this, &EspFlasherTab::start_detect);
}

void EspFlasherTab::build_right(QVBoxLayout* col) {
  QWidget* host = col->parentWidget();
  QLabel* firmware_step = ui::section_label(col, QStringLiteral("STEP 2: Compatible firmware"));
  cloud_label_ =
      ui::label(QStringLiteral("Firmware list: waiting to sync."), theme::FONT_SM, "muted", host);
  cloud_label_->setObjectName(QStringLiteral("cloud_label"));
  cloud_label_->setWordWrap(true);
  fw_menu_ = option_menu(firmware::FIRMWARE_PLACEHOLDER, host);
  fw_menu_->setObjectName(QStringLiteral("fw_menu"));
  fw_menu_->setEnabled(false);
  fw_menu_->setAccessibleName(QStringLiteral("Compatible firmware"));
  firmware_step->setBuddy(fw_menu_);
  sync_btn_ = ui::secondary_button(QStringLiteral(" Sync"), QStringLiteral("download-cloud"), 14,
                                   34, theme::FONT_SM, host);
  sync_btn_->setObjectName(QStringLiteral("sync_btn"));
  sync_btn_->setFixedWidth(88);
  sync_btn_->setAccessibleDescription(QStringLiteral("Reads the firmware list again"));
  // The list's state beside the button that reads it again; the menu below has the column's
  // whole width for a build's name.
  auto* sync_row = new QHBoxLayout;
  sync_row->setSpacing(8);
  sync_row->addWidget(cloud_label_, 1);
  sync_row->addWidget(sync_btn_, 0, Qt::AlignTop);
  col->addLayout(sync_row);
  col->addSpacing(6);
  col->addWidget(fw_menu_);
  col->addSpacing(14);

  ui::section_label(col, QStringLiteral("STEP 3: Flash the board"));
  erase_check_ =
      ui::wrapping_check_box(QStringLiteral("Full chip erase before flash (recommended)"), host);
  erase_check_->setObjectName(QStringLiteral("erase_check"));
  erase_check_->setChecked(true);
  col->addWidget(erase_check_);
  col->addSpacing(8);

  flash_btn_ = ui::primary_button(QStringLiteral("  Download and flash firmware"),
                                  QStringLiteral("zap"), 18, 46, host);
  flash_btn_->setObjectName(QStringLiteral("flash_btn"));
  flash_btn_->setEnabled(false);
  col->addWidget(flash_btn_);
  col->addSpacing(8);

  progress_ = ui::progress_bar(host);
  progress_->setObjectName(QStringLiteral("progress"));
  progress_label_ = ui::label(QStringLiteral("System ready."), theme::FONT_SM, "muted", host);
  progress_label_->setObjectName(QStringLiteral("progress_label"));
  progress_label_->setWordWrap(true);
  // Stop ends every job of the page: the write, the detect and the boards written on arrival.
  stop_btn_ = ui::stop_button(&job_, host);
  connect(stop_btn_, &QPushButton::clicked, this, &EspFlasherTab::stop_jobs);
  col->addLayout(ui::progress_row(progress_, progress_label_, stop_btn_));
  // Under the controls: at the window's smallest size the note is what scrolls.
  col->addSpacing(12);
  col->addWidget(ui::note_box(NOTE_TEXT, host));
  col->addStretch(1);

  connect(sync_btn_, &QPushButton::clicked, this, &EspFlasherTab::start_sync);
  connect(flash_btn_, &QPushButton::clicked, this, &EspFlasherTab::start_flash);
}

// ---- Ports and the watchdog ----------------------------------------------------------------

void EspFlasherTab::scan_ports() {
  // The system's list can take a while on some machines; the window never waits for it.
  if (scan_job_.running()) {
    // Requests made during a scan collapse into one: three presses leave rescan_ true, and a
    // single further scan follows.
    rescan_ = true;
    return;
  }
  scan_job_ = jobs::start(
      this, {}, [](jobs::Reporter&) { return firmware::list_ports(); },
      [this](const QList<firmware::PortRecord>& ports) {
        show_ports(ports);
        // Clears the flag before scanning again; left set, each scan would start the next without
        // end.
        if (std::exchange(rescan_, false)) scan_ports();
      });
}

void EspFlasherTab::show_ports(const QList<firmware::PortRecord>& ports) {
  set_values(port_menu_, firmware::port_labels(ports), port_menu_->currentText());
}

// Rearms itself before the early returns, so the check goes on even when there is nothing to
// watch. port_ is set only by a one-board detect, and apply_mode clears it on a switch, so this
// does nothing for the boards' panel.
void EspFlasherTab::watchdog() {
  watchdog_timer_->start(WATCHDOG_MS);
  if (!port_ || busy_ || watch_job_.running()) return;
  // Copied, because port_ may be reset or changed before the list comes back; the handler compares
  // the two.
  const QString watched = *port_;
  watch_job_ = jobs::start(
      this, {}, [](jobs::Reporter&) { return firmware::list_ports(); },
      [this, watched](const QList<firmware::PortRecord>& ports) {
        // A detect or a job that began meanwhile has its own say about the board.
        if (port_ != watched || busy_ || firmware::port_present(ports, watched)) return;
        log_->log(QStringLiteral("Device disconnected: the USB cable was unplugged."), WARN);
        set_status(QStringLiteral("Status: device disconnected."), QStringLiteral("danger"),
                   QStringLiteral("danger"));
        // This clears port_, so the same unplugging isn't reported again on the next run.
        reset_chip();
        show_ports(ports);
      });
}

// Qt does not restyle a widget when a dynamic property used by its style sheet changes;
// repolishing makes the new tone and border take effect.
void EspFlasherTab::set_status(const QString& text, const QString& tone, const QString& border) {
  status_label_->setText(text);
  status_label_->setProperty("tone", tone);
  ui::repolish(status_label_);
  status_card_->setProperty("border", border);
  ui::repolish(status_card_);
}

// note_choice must run first, while the menu still holds the build's name; the set_values below
// wipes it. The remembered name lets show_list choose the same build again after the next detect.
void EspFlasherTab::reset_chip() {
  note_choice();
  chip_.reset();
  port_.reset();
  set_values(fw_menu_, {firmware::FIRMWARE_PLACEHOLDER});
  fw_menu_->setEnabled(false);
  flash_btn_->setEnabled(false);
}

// ---- Detect --------------------------------------------------------------------------------

void EspFlasherTab::start_detect() {
  // Collects the ports, one from the menu or the ticked ones, and makes every check before busy_
  // is set, so that the returns above that point leave the page as it was. After it, only
  // finish_detect frees the page.
  if (busy_) return;
  QStringList ports;
  if (boards_mode_) {
    ports = boards_->ticked();
    if (ports.isEmpty()) {
      dialogs::warning(this, QStringLiteral("No boards"),
                       QStringLiteral("Select at least one board."));
      return;
    }
  } else if (const auto device = firmware::clean_port(port_menu_->currentText())) {
    ports << *device;
  } else {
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
  if (!boards_mode_)
    set_status(QStringLiteral("Connecting to %1...").arg(ports[0]), QStringLiteral("warning"),
               QStringLiteral("warning"));
  jobs::Sinks sinks = log_->job_sinks();
  sinks.ask_before_close = true;
  sinks.claim = ports;
  // Also marks the ports as held by the page, so no arrival flash starts on them until job_ended.
  if (boards_mode_) boards_->detect_sinks(sinks, ports);
  // boards_ exists only after the first switch to several boards, so the one-board detect gets no
  // memory.
  const jobs::DetectInput input{ports, boards_mode_ ? preferences::boards_at_once() : 1, false,
                                boards_mode_ ? boards_->memory() : nullptr};
  detect_job_ = jobs::start(
      this, std::move(sinks), [input](jobs::Reporter& r) { return jobs::detect_boards(input, r); },
      [this](const jobs::DetectResult& result) { finish_detect(result); });
  ui::offer_stop(stop_btn_);
}

void EspFlasherTab::finish_detect(const jobs::DetectResult& result) {
  // Cleared before anything else: start_sync and chips_changed return at once while busy_ is set.
  busy_ = false;
  connect_btn_->setEnabled(true);
  if (boards_mode_) {
    boards_->job_ended();
    flash_btn_->setEnabled(!entries_.isEmpty());
    const bool found_one = std::any_of(result.boards.begin(), result.boards.end(),
                                       [](const jobs::DetectedBoard& b) { return b.chip; });
    // A list that arrived during the detect is waiting in held_list_; job_ended shows it, so
    // fetching again is needless.
    if (found_one && !held_list_)
      start_sync();
    else
      chips_changed();
    job_ended();
    return;
  }
  const jobs::DetectedBoard board = result.boards.value(0);
  if (board.status == jobs::Outcome::Status::Ok && board.chip) {
    port_ = board.port;
    chip_ = board.chip;
    left_loader_ = false;  // the detect left the chip in its loader
    set_status(QStringLiteral("Detected chip: %1 on %2").arg(*board.chip, board.port),
               QStringLiteral("success"), QStringLiteral("success"));
    if (!held_list_) start_sync();
  } else if (board.status == jobs::Outcome::Status::Failed) {
    set_status(QStringLiteral("Status: failed to connect.\n") + board.reason,
               QStringLiteral("danger"), QStringLiteral("danger"));
    reset_chip();
  } else {  // stopped
    set_status(NOT_CONNECTED, QStringLiteral("muted_strong"), QStringLiteral("hairline"));
    reset_chip();
  }
  job_ended();
}

// ---- Sync ----------------------------------------------------------------------------------

void EspFlasherTab::start_sync() {
  if (busy_) return;
  cloud_label_->setText(QStringLiteral("Firmware list: syncing..."));
  sync_job_ = jobs::start(
      this, {},
      [url = config::firmware_manifest_url()](jobs::Reporter& r) {
        return firmware::fetch_firmware(url, r.stop_flag());
      },
      [this](const QList<FirmwareEntry>& found) { finish_sync(found); });
}

void EspFlasherTab::finish_sync(const QList<FirmwareEntry>& found) {
  // A job runs: its board and menus stay as they are until it ends, and the list waits.
  if (busy_) {
    held_list_ = found;
    return;
  }
  show_list(found, true);
}

// The placeholder and the no-firmware text are shown in a disabled menu, so the test keeps them
// from being stored as the user's choice.
void EspFlasherTab::note_choice() {
  if (fw_menu_->isEnabled() && !entries_.isEmpty()) chosen_build_ = fw_menu_->currentText();
}

// Refilters the list for the current chip and refills the menu. said is true for a list just
// fetched and false for a redraw, which keeps the messages about missing firmware from being
// logged on every change of ticks.
void EspFlasherTab::show_list(const QList<FirmwareEntry>& found, bool said) {
  note_choice();
  found_ = found;
  const std::optional<QString> chip = current_chip();
  // Recorded before the early returns below, so that chips_changed has the right chip to compare
  // with even when no build is offered.
  listed_chip_ = chip;
  if (boards_mode_) {
    // The ticked boards of other chips are named, once each time they change.
    const QStringList left_out = boards_->list_chip().left_out;
    if (chip && !left_out.isEmpty() && left_out != listed_left_out_)
      log_->log(QStringLiteral("Builds listed for the %1. Left out: %2.")
                    .arg(*chip, left_out.join(QStringLiteral(", "))),
                WARN);
    listed_left_out_ = left_out;
  }
  if (found.isEmpty()) {
    cloud_label_->setText(
        QStringLiteral("Firmware list: none published, or the manifest is unreachable."));
    if (said) log_->log(QStringLiteral("No firmware is published yet."), WARN);
  }
  entries_ = firmware::filter_by_chip(found, chip.value_or(QString()));
  if (!chip) {
    set_values(fw_menu_, {firmware::FIRMWARE_PLACEHOLDER});
    fw_menu_->setEnabled(false);
    flash_btn_->setEnabled(false);
    // With an empty list the text set above has to stay; a count of 0 folders would overwrite it.
    if (!found.isEmpty())
      cloud_label_->setText(QStringLiteral("Firmware list: %1 folder(s). Connect a chip to filter.")
                                .arg(found.size()));
    return;
  }
  if (entries_.isEmpty()) {
    const QString message = firmware::no_firmware_message(*chip);
    cloud_label_->setText(message);
    set_values(fw_menu_, {QStringLiteral("No %1 firmware").arg(*chip)});
    fw_menu_->setEnabled(false);
    flash_btn_->setEnabled(false);
    if (said) log_->log(message, WARN);
    return;
  }
  cloud_label_->setText(
      QStringLiteral("Firmware list: %1 build(s) for %2.").arg(entries_.size()).arg(*chip));
  QStringList folders;
  for (const FirmwareEntry& e : entries_) folders << e.folder;
  set_values(fw_menu_, folders, chosen_build_.value_or(QString()));
  // Example: motor was chosen and the new list holds pump and valve. set_values falls back to
  // pump, and the log names both, because a different build would otherwise be written unnoticed.
  if (chosen_build_ && !folders.contains(*chosen_build_))
    log_->log(QStringLiteral("%1 is no longer offered; %2 is chosen.")
                  .arg(*chosen_build_, fw_menu_->currentText()),
              WARN);
  // The fallback becomes the remembered choice, so the warning comes once.
  chosen_build_ = fw_menu_->currentText();
  fw_menu_->setEnabled(true);
  flash_btn_->setEnabled(true);
}

std::optional<QString> EspFlasherTab::current_chip() const {
  return boards_mode_ ? boards_->chip() : chip_;
}

void EspFlasherTab::chips_changed() {
  if (busy_ || !found_) return;  // the job's end shows the list again
  // The boards' panel calls this after every port read it follows, so the menu is rebuilt only
  // when the chip or the left-out boards differ from what is listed.
  if (current_chip() != listed_chip_ ||
      (boards_mode_ && boards_->list_chip().left_out != listed_left_out_))
    show_list(*found_, false);
}

std::optional<FirmwareEntry> EspFlasherTab::selected_entry() const {
  // Goes by the text in the menu, so text that is no folder's name, as with the placeholder, gives
  // nothing. If two entries shared a folder name, the first would be taken.
  const QString shown = fw_menu_->currentText();
  for (const FirmwareEntry& e : entries_)
    if (e.folder == shown) return e;
  return std::nullopt;
}

// ---- Flash job -----------------------------------------------------------------------------

void EspFlasherTab::start_flash() {
  if (busy_) return;
  const auto entry = selected_entry();
  if (boards_mode_ && entry) {
    start_boards_flash(*entry);
    return;
  }
  if (!entry || !chip_ || !port_) {
    dialogs::warning(this, QStringLiteral("Not ready"),
                     QStringLiteral("Connect a board and pick a firmware build first."));
    return;
  }
  // Values are copied out of the page, so the worker never reads a widget and later changes to the
  // menu or erase box don't reach this write.
  jobs::FlashInput input{*entry, *chip_, *port_, erase_check_->isChecked(), left_loader_};
  jobs::Sinks sinks = begin_flash({*port_});
  job_ = jobs::start(
      this, std::move(sinks), [input](jobs::Reporter& r) { return jobs::flash_board(input, r); },
      [this](const jobs::FlashResult& result) {
        // Written, the chip runs its firmware: a next write resets it into its loader first.
        if (result.ok) left_loader_ = true;
        finish_flash(result.ok, result.label);
        if (result.ok)
          dialogs::info(this, QStringLiteral("Flash complete"),
                        QStringLiteral("The firmware is on the board. You can unplug it, or press "
                                       "EN/RST to start it now."));
      });
  ui::offer_stop(stop_btn_);
}

void EspFlasherTab::start_boards_flash(const FirmwareEntry& entry) {
  const int at_once = preferences::boards_at_once();
  jobs::BoardsInput input{entry,   boards_->ticked_boards(), erase_check_->isChecked(),
                          at_once, boards_->memory(),        boards_->write_slots(at_once)};
  // Asks which ports this input would lead to writing; none means a warning while the page is
  // still unlocked.
  const QStringList ports = jobs::ports_written(input);
  if (ports.isEmpty()) {
    dialogs::warning(this, QStringLiteral("Not ready"),
                     QStringLiteral("Connect a board and pick a firmware build first."));
    return;
  }
  QStringList undetected;
  for (const jobs::BoardOnPort& b : input.boards)
    if (b.chip.isEmpty()) undetected << b.port;
  jobs::Sinks sinks = begin_flash(ports);
  boards_->flash_sinks(sinks, ports, undetected);
  job_ = jobs::start(
      this, std::move(sinks), [input](jobs::Reporter& r) { return jobs::flash_boards(input, r); },
      [this](const jobs::BoardsResult& result) {
        // Releases the ports before the page is freed, so look_again can take up boards that were
        // swapped during the flash.
        boards_->job_ended();
        // Success needs every board: 4 of 4 fills the bar, 3 of 4 sets it back to 0, and 0 of 0 is
        // no success either.
        finish_flash(result.total > 0 && result.flashed == result.total, result.label);
      });
  ui::offer_stop(stop_btn_);
}

// Locks the page and prepares the sinks both kinds of flash share. Call it only when the job is
// certain to start: the unlocking is left to finish_flash, which runs from the job's completion.
jobs::Sinks EspFlasherTab::begin_flash(const QStringList& ports) {
  busy_ = true;
  flash_btn_->setEnabled(false);
  connect_btn_->setEnabled(false);
  ui::set_fraction(progress_, 0.0);
  jobs::Sinks sinks = log_->job_sinks(QStringLiteral("flash"));
  sinks.ask_before_close = true;
  sinks.uses_cache = true;
  sinks.claim = ports;  // an automatic flash never writes one of these boards meanwhile
  sinks.progress = [this](double fraction, const QString& message) {
    show_progress(fraction, message);
  };
  return sinks;
}

// The button is enabled before job_ended, which may show a waiting list and disable it again when
// that list has no build for the chip. busy_ has to be false by then, or the waiting list would
// stay held.
void EspFlasherTab::finish_flash(bool ok, const QString& label) {
  ui::set_fraction(progress_, ok ? 1.0 : 0.0);
  progress_label_->setText(label);
  flash_btn_->setEnabled(true);
  connect_btn_->setEnabled(true);
  busy_ = false;
  job_ended();
}

void EspFlasherTab::show_progress(double fraction, const QString& message) {
  ui::set_fraction(progress_, fraction);
  progress_label_->setText(message);
}

// ---- Jobs ----------------------------------------------------------------------------------

bool EspFlasherTab::jobs_running() const {
  // Port scans, syncs, the watchdog's read and the esptool probe are left out: they neither keep
  // Stop visible nor put off a mode change.
  return job_.running() || detect_job_.running() || (boards_ && boards_->arrivals_running());
}

void EspFlasherTab::stop_jobs() {
  job_.stop();
  detect_job_.stop();
  if (boards_) boards_->stop_arrivals();
}

void EspFlasherTab::job_ended() {
  if (held_list_ && !busy_) {
    // Copied out before the reset, because show_list takes a reference and the reset destroys the
    // held list.
    const QList<FirmwareEntry> found = *held_list_;
    held_list_.reset();
    show_list(found, true);
  }
  // A job's handle says it is over by the time its completion runs.
  if (jobs_running()) return;
  // Reached only when the last job is over, so one ending while an arrival flash still runs leaves
  // Stop and the mode alone.
  stop_btn_->hide();
  apply_mode();
}

}  // namespace vek
