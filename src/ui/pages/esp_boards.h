#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

#include "firmware/boards.h"
#include "firmware/serial_ports.h"
#include "jobs/flash.h"
#include "jobs/runner.h"

class QCheckBox;
class QTimer;
class QVBoxLayout;
class QWidget;

namespace vek {

class BoardPanel;
class EspFlasherTab;
namespace test {
struct Probe;
}

inline const QString FLASH_ON_ARRIVAL_TEXT =
    QStringLiteral("Flash each new board as it is plugged in");
// How often the serial ports are read while the boards' panel is shown.
inline constexpr int PORT_POLL_MS = 1000;

// The ESP Flasher's part for several boards at once: the panel that follows the serial ports
// (read off the UI thread about once a second), each row's state, and the boards written as
// they are plugged in. The page starts the detect pass and the flash; this part gives them
// their boards and shows what they report.
class EspBoards : public QObject {
  Q_OBJECT
 public:
  EspBoards(EspFlasherTab* page, QWidget* host, QVBoxLayout* layout);

  // Follows the ports while `on`; reads them at once when turned on.
  void watch(bool on);
  // Reads the ports now, off the UI thread (a read under way is not doubled).
  void poll();

  // The ticked ports, in panel order.
  QStringList ticked() const;
  // The ticked boards with a chip, in panel order.
  QList<jobs::BoardOnPort> detected() const;
  // The chip the firmware list is for: the first detected board's in panel order.
  std::optional<QString> chip() const { return bench_.first_chip(); }

  // Adds the rows and chips of a detect pass, and of a flash, on `ports` to the page's sinks.
  void detect_sinks(jobs::Sinks& sinks, const QStringList& ports);
  void flash_sinks(jobs::Sinks& sinks, const QStringList& ports);
  // The page's detect or flash has ended.
  void job_ended() { manual_ports_.clear(); }

  bool arrivals_running() const;
  void stop_arrivals();

 private:
  friend struct test::Probe;

  void follow(const QList<firmware::PortRecord>& ports);
  void start_arrival(const QString& port);
  // A port that one of the page's jobs is working on: its row shows that job.
  bool in_use(const QString& port) const;
  void detect_row(const QString& port, jobs::Phase phase, const QString& reason);
  void detect_result(const jobs::Outcome& outcome);

  EspFlasherTab* page_;
  BoardPanel* panel_ = nullptr;
  QCheckBox* arrival_check_ = nullptr;
  QTimer* poll_timer_ = nullptr;
  firmware::BoardBench bench_;
  jobs::Job poll_job_;
  QStringList manual_ports_;  // the ports of the page's detect or flash
  struct Arrival {
    QString port;
    jobs::Job job;
  };
  QList<Arrival> arrivals_;
};

}  // namespace vek
