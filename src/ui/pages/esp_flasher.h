#pragma once

#include <QFrame>
#include <QList>
#include <QMap>
#include <QString>
#include <optional>

#include "firmware/catalogue.h"
#include "jobs/runner.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace vek {

class LogBox;
namespace test {
struct Probe;  // tests read state that no widget shows through it
}

// Whether esptool is available to the program; decided once, when this module is loaded.
// Tests set it.
extern bool ESPTOOL_INSTALLED;

inline const QString NOT_CONNECTED = QStringLiteral("Status: Not connected");
inline constexpr int WATCHDOG_MS = 1000;
inline const QString CONNECT_HELP = QStringLiteral(
    "Could not connect. Check that:\n"
    "  - the COM port above is the board, not another USB device\n"
    "  - the cable carries data, not charge only\n"
    "  - on a board with a BOOT button, hold it while you press Connect");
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

// The ESP Flasher page: pick a port, detect the chip, see the builds for it, flash one.
class EspFlasherTab : public QFrame {
  Q_OBJECT
 public:
  EspFlasherTab(QWidget* parent, LogBox* log);

 private:
  friend struct test::Probe;

  void build();
  void build_left(QVBoxLayout* col);
  void build_right(QVBoxLayout* col);

  void scan_ports();
  void watchdog();
  void start_detect();
  void finish_detect(const QString& port, const std::optional<QString>& chip,
                     const QString& reason);
  void start_sync();
  void finish_sync(const QList<firmware::FirmwareEntry>& found);
  // tone: muted_strong, warning, danger or success; border: hairline, warning, danger, success.
  void set_status(const QString& text, const QString& tone, const QString& border);
  void reset_chip();
  std::optional<firmware::FirmwareEntry> selected_entry() const;
  void start_flash();
  void show_progress(double fraction, const QString& message);

  LogBox* log_;

  // Page state, UI thread only. `port_` and `chip_` are the detected board's.
  std::optional<QString> port_;
  std::optional<QString> chip_;
  QList<firmware::FirmwareEntry> entries_;
  bool busy_ = false;

  QComboBox* port_menu_ = nullptr;
  QPushButton* scan_btn_ = nullptr;
  QPushButton* connect_btn_ = nullptr;
  QFrame* status_card_ = nullptr;
  QLabel* status_label_ = nullptr;
  QLabel* cloud_label_ = nullptr;
  QComboBox* fw_menu_ = nullptr;
  QPushButton* sync_btn_ = nullptr;
  QCheckBox* erase_check_ = nullptr;
  QPushButton* flash_btn_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* progress_label_ = nullptr;
  QTimer* watchdog_timer_ = nullptr;

  jobs::Job job_;
  jobs::Job detect_job_;
  jobs::Job sync_job_;
  jobs::Job esptool_probe_;
};

}  // namespace vek
