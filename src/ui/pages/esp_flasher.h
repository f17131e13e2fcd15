#pragma once

#include <QFrame>
#include <QList>
#include <QMap>
#include <QString>
#include <optional>

#include "firmware.h"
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

  LogBox* log;

  // Page state, UI thread only. `port` and `chip` are the detected board's.
  std::optional<QString> port;
  std::optional<QString> chip;
  QList<firmware::FirmwareEntry> entries;
  bool _busy = false;

  QComboBox* port_menu = nullptr;
  QPushButton* scan_btn = nullptr;
  QPushButton* connect_btn = nullptr;
  QFrame* status_card = nullptr;
  QLabel* status_label = nullptr;
  QLabel* cloud_label = nullptr;
  QComboBox* fw_menu = nullptr;
  QPushButton* sync_btn = nullptr;
  QCheckBox* erase_var = nullptr;
  QPushButton* flash_btn = nullptr;
  QProgressBar* progress = nullptr;
  QLabel* progress_label = nullptr;
  QTimer* _watchdog_timer = nullptr;

  // The page's steps; public so that tests can drive them where timing is not the point.
  void _scan_ports();
  void _watchdog();
  void _start_detect();
  void _finish_detect(const QString& port, const std::optional<QString>& chip,
                      const QString& reason);
  void _start_sync();
  void _finish_sync(const QList<firmware::FirmwareEntry>& found);
  // tone: muted_strong, warning, danger or success; border: hairline, warning, danger, success.
  void _set_status(const QString& text, const QString& tone, const QString& border);
  void _reset_chip();
  std::optional<firmware::FirmwareEntry> _selected_entry() const;
  void _start_flash();

  void _on_flash_line(const QString& line);

 private:
  void _build();
  void _build_left(QVBoxLayout* col);
  void _build_right(QVBoxLayout* col);

  void _show_progress(double fraction, const QString& message);

  jobs::Job job_;
  jobs::Job detect_job_;
  jobs::Job sync_job_;
};

}  // namespace vek
