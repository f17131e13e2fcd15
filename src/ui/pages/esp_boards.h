#pragma once

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <memory>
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
// How many board rows the panel keeps in view at the window's smallest size.
inline constexpr int BOARD_ROWS_IN_VIEW = 4;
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
  // The ticked boards, in panel order, each with its chip when detected.
  QList<jobs::BoardOnPort> ticked_boards() const;
  // The chip the firmware list is for, and the ticked boards of other chips.
  firmware::ListChip list_chip() const;
  std::optional<QString> chip() const { return list_chip().chip; }

  // What the page's jobs share: the boards written, the limit on writes at once (set to the
  // Bench card's "Boards at once" as each job starts).
  const std::shared_ptr<firmware::BoardMemory>& memory() const { return memory_; }
  std::shared_ptr<jobs::WriteSlots> write_slots(int at_once);

  // Adds the rows and chips of a detect pass, and of a flash, on `ports` to the page's sinks; a
  // flash detects the ports in `undetected` first.
  void detect_sinks(jobs::Sinks& sinks, const QStringList& ports);
  void flash_sinks(jobs::Sinks& sinks, const QStringList& ports, const QStringList& undetected);
  // The page's detect or flash has ended.
  void job_ended();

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
  // Ports whose board changed while a job held them, once no job holds them: new boards.
  void look_again();

  EspFlasherTab* page_;
  BoardPanel* panel_ = nullptr;
  QCheckBox* arrival_check_ = nullptr;
  QTimer* poll_timer_ = nullptr;
  firmware::BoardBench bench_;
  jobs::Job poll_job_;
  QStringList manual_ports_;    // the ports of the page's detect or flash
  QSet<QString> changed_busy_;  // ports whose board went or came while a job held them
  std::shared_ptr<firmware::BoardMemory> memory_ = std::make_shared<firmware::BoardMemory>();
  std::shared_ptr<jobs::WriteSlots> slots_ = std::make_shared<jobs::WriteSlots>(1);
  struct Arrival {
    QString port;
    jobs::Job job;
  };
  QList<Arrival> arrivals_;
};

}  // namespace vek
