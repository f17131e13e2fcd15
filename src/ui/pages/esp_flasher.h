#pragma once

#include <QFrame>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>

#include "firmware/catalogue.h"
#include "firmware/serial_ports.h"
#include "jobs/detect.h"
#include "jobs/runner.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QSpacerItem;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace vek {

class EspBoards;
class LogBox;
namespace test {
struct Probe;  // tests read state that no widget shows through it
}

// Whether esptool is available to the program; decided once, when this module is loaded.
// Tests set it.
extern bool ESPTOOL_INSTALLED;

inline const QString NOT_CONNECTED = QStringLiteral("Status: Not connected");
inline constexpr int WATCHDOG_MS = 1000;
using jobs::CONNECT_HELP;
// How to get esptool: pip brings pyserial, the serial-port library, with it.
inline const QString ESPTOOL_HINT =
    QStringLiteral("pip install esptool   (brings pyserial with it)");
inline const QString ESPTOOL_MISSING_TEXT = QStringLiteral(
    "esptool is not installed. Install it with \"pip install esptool\" (which also installs "
    "pyserial, the serial-port library), then restart the tool.");
inline const QString NOTE_TEXT = QStringLiteral(
    "This tool flashes ESP8266 boards only. Any other chip is\n"
    "detected and named, but no firmware is offered for it.\n"
    "\n"
    "Most ESP8266 boards need no button held. If yours has a BOOT\n"
    "button, hold it while you press Connect - the board stays in\n"
    "download mode afterwards, so you need not hold it again.");
inline const QString CONNECT_ONE = QStringLiteral("  Connect and detect chip");
inline const QString CONNECT_MANY = QStringLiteral("  Connect and detect chips");

// The ESP Flasher page: pick a port, detect the chip, see the builds for it, flash one. With
// "Boards at once" above 1, a panel of every port's board takes the port menu's place, and the
// detect and the write run on every ticked board (see EspBoards).
class EspFlasherTab : public QFrame {
  Q_OBJECT
 public:
  EspFlasherTab(QWidget* parent, LogBox* log);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  friend struct test::Probe;
  friend class EspBoards;

  void build();
  void build_left(QVBoxLayout* col);
  void build_right(QVBoxLayout* col);

  // Takes the Bench card's "Boards at once" (once no job of the page runs).
  void apply_mode();
  // Refills the port menu; the system's list is read off the UI thread.
  void scan_ports();
  void show_ports(const QList<firmware::PortRecord>& ports);
  void watchdog();
  void start_detect();
  void finish_detect(const jobs::DetectResult& result);
  void start_sync();
  void finish_sync(const QList<firmware::FirmwareEntry>& found);
  // Lists the builds of `found` for the chip of the moment. `said`: the sync's own words go to
  // the log. The build the technician chose stays shown while it is offered.
  void show_list(const QList<firmware::FirmwareEntry>& found, bool said);
  // Keeps the build the menu shows as the technician's choice, before the menu changes.
  void note_choice();
  // The chip the builds are listed for: the detected board's, or the one most ticked, detected
  // boards carry.
  std::optional<QString> current_chip() const;
  // A board's chip came or went (boards at once): the list follows when no job holds it.
  void chips_changed();
  // tone: muted_strong, warning, danger or success; border: hairline, warning, danger, success.
  void set_status(const QString& text, const QString& tone, const QString& border);
  void reset_chip();
  std::optional<firmware::FirmwareEntry> selected_entry() const;
  void start_flash();
  void start_boards_flash(const firmware::FirmwareEntry& entry);
  // The page as a write starts, and the sinks of a flash job on `ports`.
  jobs::Sinks begin_flash(const QStringList& ports);
  void finish_flash(bool ok, const QString& label);
  void show_progress(double fraction, const QString& message);
  // After any job of the page: Stop, a firmware list that came meanwhile, a new mode.
  void job_ended();
  bool jobs_running() const;
  void stop_jobs();

  LogBox* log_;

  // Page state, UI thread only. `port_` and `chip_` are the detected board's.
  std::optional<QString> port_;
  std::optional<QString> chip_;
  QList<firmware::FirmwareEntry> entries_;
  // Every build of the last list, and a list that arrived while a job ran (shown at its end).
  std::optional<QList<firmware::FirmwareEntry>> found_;
  std::optional<QList<firmware::FirmwareEntry>> held_list_;
  std::optional<QString> listed_chip_;   // the chip the builds shown are for
  QStringList listed_left_out_;          // the ticked boards of other chips, as last said
  std::optional<QString> chosen_build_;  // the build last shown in the menu, kept by choice
  bool left_loader_ = false;             // the detected board runs the firmware written on it since
  bool rescan_ = false;                  // a scan was asked while one ran
  bool busy_ = false;
  bool boards_mode_ = false;

  QWidget* port_row_ = nullptr;
  QComboBox* port_menu_ = nullptr;
  QPushButton* scan_btn_ = nullptr;
  QVBoxLayout* boards_lay_ = nullptr;
  QWidget* boards_host_ = nullptr;
  EspBoards* boards_ = nullptr;  // made when boards at once is first chosen
  QPushButton* connect_btn_ = nullptr;
  QFrame* status_card_ = nullptr;
  QSpacerItem* status_gap_ = nullptr;
  QVBoxLayout* left_col_ = nullptr;
  int left_tail_ = -1;  // the left column's closing stretch
  QLabel* status_label_ = nullptr;
  QLabel* cloud_label_ = nullptr;
  QComboBox* fw_menu_ = nullptr;
  QPushButton* sync_btn_ = nullptr;
  QCheckBox* erase_check_ = nullptr;
  QPushButton* flash_btn_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* progress_label_ = nullptr;
  QPushButton* stop_btn_ = nullptr;
  QTimer* watchdog_timer_ = nullptr;

  jobs::Job job_;
  jobs::Job detect_job_;
  jobs::Job sync_job_;
  jobs::Job esptool_probe_;
  jobs::Job scan_job_;
  jobs::Job watch_job_;
};

}  // namespace vek
